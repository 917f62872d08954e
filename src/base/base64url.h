#pragma once
// Base64url (the URL-safe alphabet A-Z a-z 0-9 - _) without "=" padding, decoded strictly.

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace orvanta {

std::string EncodeB64(std::span<const std::uint8_t> data);
inline std::string EncodeB64(std::string_view data) {
  return EncodeB64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
void AppendB64(std::string& out, std::span<const std::uint8_t> data);

// Refuses "=", characters outside the alphabet, a last group of one character and a last
// character whose unused low bits are not zero; carriage returns and line feeds are
// skipped. The error text is "geen geldige base64url zonder opvulling".
Result<Bytes> DecodeB64(std::string_view text);
// The same into `out` (replaced); false on refusal.
bool DecodeB64Into(std::string_view text, Bytes& out);

}  // namespace orvanta
