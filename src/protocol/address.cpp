/*
 * Reads and writes hardware and IPv4 addresses by hand. ParseMAC takes pairs joined by ":" or "-",
 * or dotted groups of four; ValidMAC accepts only text that FormatMAC reproduces exactly, minus
 * all-zero and broadcast. ParseIPv4 splits with ParseDottedDecimal at three digits per part and
 * then bounds each part to 255.
 */
#include "protocol/address.h"

#include <cstdio>

namespace orvanta::protocol {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must ensure at + 1 is inside s; for example, "aF" gives 0xaf.
bool HexByte(std::string_view s, size_t at, uint8_t& out) {
  const int hi = Hex(s[at]), lo = Hex(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

}  // namespace

std::optional<MAC> ParseMAC(std::string_view s) {
  MAC mac{};
  // 17 characters are six pairs plus five separators; the one at index 2 must then repeat at
  // indexes 5, 8, 11 and 14.
  if (s.size() == 17 && (s[2] == ':' || s[2] == '-')) {
    const char sep = s[2];
    for (size_t i = 0; i < 6; ++i) {
      if (i > 0 && s[i * 3 - 1] != sep) return std::nullopt;
      if (!HexByte(s, i * 3, mac[i])) return std::nullopt;
    }
    return mac;
  }
  // 14 characters are three groups of four plus two dots; "0011.2233.4455" gives
  // 00:11:22:33:44:55.
  if (s.size() == 14 && s[4] == '.' && s[9] == '.') {
    for (size_t g = 0; g < 3; ++g) {
      if (!HexByte(s, g * 5, mac[g * 2]) || !HexByte(s, g * 5 + 2, mac[g * 2 + 1])) return std::nullopt;
    }
    return mac;
  }
  return std::nullopt;
}

std::string FormatMAC(const MAC& m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

bool ValidMAC(std::string_view text) {
  const std::optional<MAC> mac = ParseMAC(text);
  // The round trip rejects capitals, dashes and dotted groups: "AA:BB:CC:DD:EE:FF" parses but
  // formats in lower case.
  if (!mac || FormatMAC(*mac) != text) return false;
  return text != "00:00:00:00:00:00" && text != "ff:ff:ff:ff:ff:ff";
}

bool ParseDottedDecimal(std::string_view s, std::span<int> out, size_t max_digits) {
  size_t i = 0;
  for (size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    int v = 0;
    // The digit cap stops the scan, so with a cap of 3 "1234" reads 123 and then fails on a '4'
    // that is neither a full stop nor the end.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < max_digits) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    const size_t n = i - start;
    if (n == 0 || (n > 1 && s[start] == '0')) return false;
    out[part] = v;
  }
  return i == s.size();
}

std::optional<IPv4> ParseIPv4(std::string_view s) {
  std::array<int, 4> v{};
  if (!ParseDottedDecimal(s, v, 3)) return std::nullopt;
  IPv4 ip{};
  for (size_t i = 0; i < 4; ++i) {
    if (v[i] > 255) return std::nullopt;
    ip[i] = static_cast<uint8_t>(v[i]);
  }
  return ip;
}

std::string FormatIPv4(const IPv4& ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

}  // namespace orvanta::protocol
