#pragma once
// Parsing of the wss://, ws:// and https:// addresses that the clients dial.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::net {

struct Url {
  std::string scheme;  // lower case: "wss", "ws" or "https"
  std::string host;    // without brackets for IPv6, lower case
  uint16_t port = 0;   // the scheme's default when the address names none
  std::string target;  // path and query, at least "/"
  bool ip_literal = false;
  bool default_port = true;

  // The Host header: host, with brackets for IPv6, and ":port" unless the default.
  std::string HostHeader() const;
};

// Accepts scheme://host[:port][/path][?query][#fragment] for the three schemes above.
// User information, an empty host and a port outside 1..65535 are refused; the fragment
// is dropped.
Result<Url> ParseUrl(std::string_view text);

}  // namespace orvanta::net
