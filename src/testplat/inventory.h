#pragma once
// A fixed inventory for tests and the Linux build, handed out as the platform's
// InventoryPlatform capability. A test may make the collection fail or wait for its
// stop signal.

#include <mutex>

#include "agent/capabilities.h"

namespace orvanta::testplat {

// A small valid inventory: one disk, one volume, two users, one adapter, three
// programs.
protocol::Inventory SampleInventory();

class FixedInventory : public agent::InventoryPlatform {
 public:
  FixedInventory() : inv_(SampleInventory()) {}
  void Set(protocol::Inventory inv);
  // The next collections fail with err (none: succeed again).
  void Fail(Error err);
  // Collections wait until their stop signal fires, then fail.
  void Hang(bool on);
  int Calls();

  Result<Collected> Inventory(std::stop_token stop, Duration limit) override;

 private:
  std::mutex mu_;
  protocol::Inventory inv_;
  Error fail_;
  bool hang_ = false;
  int calls_ = 0;
};

}  // namespace orvanta::testplat
