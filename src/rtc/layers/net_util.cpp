#include "rtc/layers/net_util.h"

#include <cctype>
#include <cstdio>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace orvanta::rtc {

std::string Ipv4Text(uint32_t ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
  return buf;
}

std::string Endpoint4::IpText() const { return Ipv4Text(ip); }

std::string Endpoint4::ToString() const { return IpText() + ":" + std::to_string(port); }

std::optional<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t ip = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    uint32_t v = 0;
    // Each part takes at most three digits. In 1234.0.0.1 the fourth digit is left where a dot
    // must stand, so the text fails.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 3) {
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    size_t len = i - start;
    // An empty part, a value over 255 or a leading zero as in 01 fails; a lone 0 is accepted.
    if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    ip = (ip << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Any text after the fourth part, as in 1.2.3.4.5, fails.
  if (i != text.size()) return std::nullopt;
  return ip;
}

bool IsMdnsName(std::string_view host) {
  // One trailing root dot is dropped. The suffix compare ignores case, and the bare word local is
  // too short to match.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kSuffix = ".local";
  if (host.size() < kSuffix.size()) return false;
  std::string_view tail = host.substr(host.size() - kSuffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kSuffix[i]) return false;
  }
  return true;
}

std::optional<ServerUrl> ParseServerUrl(std::string_view url) {
  ServerUrl out;
  if (url.starts_with("stun:")) {
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    out.turn = true;
    url.remove_prefix(5);
  } else if (url.starts_with("turns:")) {
    out.turn = out.tls = true;
    out.port = 5349;
    url.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  // A query is allowed only on TURN URLs, and it must name the one transport each scheme supports:
  // udp for turn:, tcp for turns:.
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    url = url.substr(0, q);
    if (!out.turn) return std::nullopt;
    if (query != (out.tls ? "transport=tcp" : "transport=udp")) return std::nullopt;
  }
  // A leading bracket marks an IPv6 literal.
  if (url.empty() || url.front() == '[') return std::nullopt;
  std::string_view host = url;
  // Only the first colon splits host from port, so a second colon lands in the port text and fails
  // the digit check.
  if (size_t colon = url.find(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    std::string_view port = url.substr(colon + 1);
    // Allowing at most five digits keeps p from overflowing; 99999 then fails the range check.
    // Without a port, the 3478 from ServerUrl, or 5349 for turns:, stays.
    if (port.empty() || port.size() > 5) return std::nullopt;
    uint32_t p = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      p = p * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    out.port = static_cast<uint16_t>(p);
  }
  if (host.empty() || host.size() > 253 || IsMdnsName(host)) return std::nullopt;
  for (char ch : host) {
    // Only letters, digits, hyphens and dots pass, which also rejects spaces, @ and /.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return std::nullopt;
  }
  out.host = std::string(host);
  return out;
}

#ifdef _WIN32

std::vector<InterfaceAddress> LocalIpv4Addresses(bool include_loopback) {
  std::vector<InterfaceAddress> out;
  // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, so the next attempt
  // allocates that much. After four tries the list is given up and returned empty.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
      uint32_t ip = ntohl(sin->sin_addr.s_addr);
      bool lo = loopback || (ip >> 24) == 127;
      if (lo && !include_loopback) continue;
      out.push_back({a->AdapterName != nullptr ? a->AdapterName : "", ip, lo});
    }
  }
  return out;
}

#else

std::vector<InterfaceAddress> LocalIpv4Addresses(bool include_loopback) {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list; only on success is there a list that needs freeing.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries with no address or a non-IPv4 family are skipped.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    uint32_t ip = ntohl(sin->sin_addr.s_addr);
    bool lo = (it->ifa_flags & IFF_LOOPBACK) != 0 || (ip >> 24) == 127;
    if (lo && !include_loopback) continue;
    out.push_back({it->ifa_name != nullptr ? it->ifa_name : "", ip, lo});
  }
  freeifaddrs(list);
  return out;
}

#endif

}  // namespace orvanta::rtc
