#pragma once
// The payload of a "wol" message: hardware addresses of computers to wake.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace orvanta::protocol {

inline constexpr size_t kMaxWolMACs = 8;

struct Wol {
  std::vector<std::string> MACs;
  static constexpr std::array<std::string_view, 1> kRequired{"macs"};
  static constexpr auto JsonFields() { return json::Fields(json::Field<&Wol::MACs>("macs")); }
  // 1 to 8 addresses, each passing ValidMAC.
  orvanta::Error Validate() const;
};

}  // namespace orvanta::protocol
