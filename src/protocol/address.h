#pragma once
// Exact readers for hardware and IPv4 addresses (format checks written here, so that
// both builds read the same texts alike).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanta::protocol {

// out.size() decimal numbers joined by single full stops, each of 1 to max_digits digits
// without a leading zero (a lone 0 is allowed), and nothing else.
bool ParseDottedDecimal(std::string_view text, std::span<int> out, size_t max_digits);

using MAC = std::array<uint8_t, 6>;
using IPv4 = std::array<uint8_t, 4>;

// A 6-byte hardware address written as six pairs of hexadecimal digits (any case)
// separated by ":" or "-", or as three groups of four digits separated by ".".
std::optional<MAC> ParseMAC(std::string_view text);
// Six lower-case pairs joined by ":".
std::string FormatMAC(const MAC& mac);
// The canonical form, and neither all zero nor broadcast.
bool ValidMAC(std::string_view text);

// Dotted decimal: four numbers 0 to 255 without signs or leading zeros.
std::optional<IPv4> ParseIPv4(std::string_view text);
std::string FormatIPv4(const IPv4& ip);

}  // namespace orvanta::protocol
