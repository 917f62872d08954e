/*
 * Splits a dialled address into scheme, host, port and target, refusing anything that could steer
 * the request elsewhere, and builds the Host header from the result. ParseUrl works left to right:
 * the scheme and its default port, then the fragment is dropped, the authority is split from the
 * target, the host is checked as a bracketed IPv6 literal or as name or IPv4 characters, and then
 * the port digits and target characters are checked. Every refusal goes through one helper, so
 * each message starts alike.
 */
#include "net/url.h"

#include <boost/asio/ip/address.hpp>

#include "base/quote.h"

namespace orvanta::net {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Characters allowed in path and query; anything else (blanks, controls, non-ASCII)
// would change the request line and is refused.
bool TargetChar(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

std::string Url::HostHeader() const {
  std::string h;
  // Only a host taken from brackets can hold a colon, since HostChar refuses one, so a colon marks
  // IPv6: "::1" on port 4433 gives "[::1]:4433".
  if (host.find(':') != std::string::npos) {
    h.append("[").append(host).append("]");
  } else {
    h = host;
  }
  if (!default_port) h.append(":").append(std::to_string(port));
  return h;
}

Result<Url> ParseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail("ongeldige url " + Quote(text) + ": " + std::string(why)); };
  Url url;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("geen schema");
  url.scheme = ToLower(text.substr(0, sep));
  if (url.scheme == "wss" || url.scheme == "https") {
    url.port = 443;
  } else if (url.scheme == "ws") {
    url.port = 80;
  } else {
    return bad("schema niet ondersteund");
  }
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut before the authority is split, so a "#" never reaches the target or the
  // port.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Any "@" in the authority is refused, not just one before the host.
  if (authority.find('@') != std::string_view::npos) return bad("gebruikersgegevens niet toegestaan");

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("host ongeldig");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("host ongeldig");
      port = after.substr(1);
      if (port.empty()) return bad("poort ongeldig");
    }
    // No zone ("%eth0", "%25eth0", "%0"): which card a zone names, if any, depends on the
    // machine, and a name that none bears would read as no zone at all.
    if (host.find('%') != std::string_view::npos) return bad("host ongeldig");
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return bad("host ongeldig");
    url.ip_literal = true;
  } else {
    // The split is at the last colon; an extra colon then stays in the host and fails HostChar.
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return bad("poort ongeldig");
    }
    for (char c : host) {
      if (!HostChar(c)) return bad("host ongeldig");
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(host), ec);
    url.ip_literal = !ec;
  }
  // The 253-character bound holds for both branches, after brackets are stripped.
  if (host.empty() || host.size() > 253) return bad("host ongeldig");
  url.host = ToLower(host);

  if (!port.empty()) {
    // More than five digits is refused before summing, so value cannot overflow: "65536" sums and
    // then fails the range check.
    if (port.size() > 5) return bad("poort ongeldig");
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("poort ongeldig");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return bad("poort ongeldig");
    url.default_port = value == url.port;
    url.port = static_cast<uint16_t>(value);
  }

  for (char c : target) {
    if (!TargetChar(c)) return bad("pad ongeldig");
  }
  // An empty target becomes "/", and "?q" becomes "/?q".
  if (target.empty() || target.front() == '?') url.target.push_back('/');
  url.target.append(target);
  return url;
}

}  // namespace orvanta::net
