#pragma once
// The hourly health summary of the unattended host mode, derived from an inventory.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "protocol/inventory.h"

namespace orvanta::protocol {

struct HealthVol {
  std::string Mount;
  uint64_t Size = 0;
  uint64_t Free = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&HealthVol::Mount>("mount"), json::Field<&HealthVol::Size>("size"),
                        json::Field<&HealthVol::Free>("free"));
  }
};

struct HealthAV {
  std::string Name;
  bool On = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&HealthAV::Name>("name"), json::Field<&HealthAV::On>("on"));
  }
};

struct HealthNet {
  std::string MAC;
  std::vector<std::string> IPv4;
  std::vector<std::string> GW;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&HealthNet::MAC>("mac"), json::Field<&HealthNet::IPv4>("ipv4"),
                        json::Field<&HealthNet::GW>("gw"));
  }
};

// Lists are always written, empty ones as [].
struct HostHealth {
  std::vector<HealthVol> Vols;
  std::vector<HealthAV> AV;
  std::vector<HealthNet> Nets;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&HostHealth::Vols>("vols"), json::Field<&HostHealth::AV>("av"),
                        json::Field<&HostHealth::Nets>("nets"));
  }
  orvanta::Error Validate() const;
};

inline constexpr uint64_t kMaxHealthVolume = uint64_t{1} << 60;

// The summary of an inventory; what does not fit is left out.
HostHealth HealthFromInventory(const Inventory& inv);

}  // namespace orvanta::protocol
