/*
 * Hands out a fixed inventory as the platform's inventory capability. SampleInventory builds a
 * filled-in record, and FixedInventory returns a copy of its current record on each call. Set,
 * Fail and Hang change what later calls do, all under one mutex, and Inventory counts every call,
 * including those that fail or hang.
 */
#include "testplat/inventory.h"

#include <condition_variable>

namespace orvanta::testplat {

protocol::Inventory SampleInventory() {
  protocol::Inventory inv;
  inv.MachineID = std::string(43, 'A');
  inv.OS = {"Windows 11 Pro", "10.0.22631", "22631", "x86-64", "2024-01-02", "2026-12-14T08:00:00Z"};
  inv.Computer.Name = "PC-TEST";
  inv.Computer.Manufacturer = "Voorbeeld";
  inv.Computer.Cores = 4;
  inv.Computer.Threads = 8;
  // Sizes are built with shifts: 16 << 30 is 16 GiB, and the disk and volume sizes work the same
  // way.
  inv.Computer.RAM = uint64_t{16} << 30;
  inv.Computer.GPUs = std::vector<std::string>{"Testkaart"};
  inv.Disks = std::vector<protocol::InvDisk>{{"Schijf 1", uint64_t{512} << 30, "SSD"}};
  inv.Volumes = std::vector<protocol::InvVolume>{{"C:\\", "Systeem", "NTFS", uint64_t{500} << 30, uint64_t{200} << 30, "uit"}};
  inv.Users = std::vector<protocol::InvUser>{{"jan", "Jan Jansen", true, false, "2026-12-14"},
                                             {"gast", "", false, true, ""}};
  inv.LoggedOn = std::vector<std::string>{"jan"};
  protocol::InvNet net;
  net.Name = "Ethernet";
  net.MAC = "00-11-22-33-44-55";
  net.IPv4 = std::vector<std::string>{"192.168.1.10"};
  net.Gateway = std::vector<std::string>{"192.168.1.1"};
  inv.Adapters = std::vector<protocol::InvNet>{net};
  inv.Security.AV = std::vector<protocol::InvAV>{{"Testscanner", true, true}};
  inv.Security.Firewall = std::vector<protocol::InvFirewall>{{"Domain", true}};
  inv.Security.Updates = std::vector<protocol::InvUpdate>{{"KB5000001", "2024-02-01"}};
  inv.Health = {3600, -1, true, 2};
  inv.Software = std::vector<protocol::InvApp>{
      {"Editor", "1.0", "Voorbeeld", "20240101"}, {"Kantoor", "2.1", "", ""}, {"Zip", "9", "", ""}};
  inv.Errors = std::vector<std::string>{};
  return inv;
}

void FixedInventory::Set(protocol::Inventory inv) {
  std::lock_guard lock(mu_);
  inv_ = std::move(inv);
}

// Checked before the hang flag, so an injected error wins over Hang.
void FixedInventory::Fail(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

void FixedInventory::Hang(bool on) {
  std::lock_guard lock(mu_);
  hang_ = on;
}

int FixedInventory::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

// The time limit is not used; only the stop token ends a hanging call. The mutex is released
// before waiting, so Set, Fail and Calls still work while a call hangs.
Result<agent::InventoryPlatform::Collected> FixedInventory::Inventory(std::stop_token stop, Duration) {
  bool hang;
  {
    std::lock_guard lock(mu_);
    ++calls_;
    if (fail_) return std::unexpected(fail_);
    hang = hang_;
  }
  if (hang) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds and nothing else uses this local condition variable, so the wait
    // returns only when stop is requested.
    cv.wait(lock, stop, [] { return false; });
    return std::unexpected(Error("verzamelen afgebroken"));
  }
  std::lock_guard lock(mu_);
  Collected c;
  c.inventory = inv_;
  // Validate's result goes back with the data rather than as a failure, so a test can hand out an
  // invalid inventory through Set.
  c.error = inv_.Validate();
  return c;
}

}  // namespace orvanta::testplat
