/*
 * Encodes bytes as base64url without padding and decodes it strictly. Both directions use one
 * 64-character alphabet and a 256-entry reverse table built at compile time. AppendB64 sizes the
 * output exactly before writing, and EncodeB64 wraps it. DecodeB64Into runs a fast path over
 * groups of four characters, then a loop of one character at a time that skips line ends and
 * refuses anything else outside the alphabet, and then checks the sextets left over. DecodeB64
 * turns its false into an error.
 */
#include "base/base64url.h"

#include <array>

namespace orvanta {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both markers have the top two bits set, which no sextet value (0 to 63) has, so the fast path's
// & 0xC0 test catches either one.
constexpr uint8_t kSkip = 0xFE;
constexpr uint8_t kBad = 0xFF;

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = MakeTable();

}  // namespace

void AppendB64(std::string& out, std::span<const std::uint8_t> data) {
  const size_t n = data.size();
  const size_t start = out.size();
  // The length is exact: 4 characters per full group of 3 bytes, and r+1 characters for a
  // remainder of r bytes. For example, 5 bytes give 4 + 3 = 7 characters.
  out.resize(start + (n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1));
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One trailing byte fills 8 of 12 bits and so takes two characters; the low four bits of the
  // second are zero, as the decoder demands.
  if (n - i == 1) {
    const uint32_t v = uint32_t(data[i]) << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
}

std::string EncodeB64(std::span<const std::uint8_t> data) {
  std::string out;
  AppendB64(out, data);
  return out;
}

bool DecodeB64Into(std::string_view text, Bytes& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 2);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t i = 0;
  // Fast path: four characters at a time while none of them is special.
  while (i + 4 <= n) {
    const uint8_t a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
    // A skip or bad entry anywhere in the group sends this group and the rest to the slow loop,
    // which handles them one character at a time.
    if ((a | b | c | d) & 0xC0) break;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
    i += 4;
  }
  for (; i < n; ++i) {
    const uint8_t v = kTable[p[i]];
    if (v == kSkip) continue;
    if (v == kBad) return false;
    acc = acc << 6 | v;
    if (++have == 4) {
      out.push_back(uint8_t(acc >> 16));
      out.push_back(uint8_t(acc >> 8));
      out.push_back(uint8_t(acc));
      acc = 0;
      have = 0;
    }
  }
  // With 1 sextet left there are only 6 bits, less than a byte, so it is refused. With 2 there are
  // 12 bits: the low 4 must be zero and the top 8 are one byte. With 3 there are 18 bits: the low
  // 2 must be zero, giving two bytes. For example, "AB" leaves acc = 1, and 1 & 0xF is nonzero, so
  // it fails.
  switch (have) {
    case 0:
      return true;
    case 1:
      return false;
    case 2:
      if (acc & 0xF) return false;
      out.push_back(uint8_t(acc >> 4));
      return true;
    default:  // 3
      if (acc & 0x3) return false;
      out.push_back(uint8_t(acc >> 10));
      out.push_back(uint8_t(acc >> 2));
      return true;
  }
}

Result<Bytes> DecodeB64(std::string_view text) {
  Bytes out;
  if (!DecodeB64Into(text, out)) return Fail("geen geldige base64url zonder opvulling");
  return out;
}

}  // namespace orvanta
