/*
 * Computes CRC-32C through one running-state function, Update, which uses the x86-64 crc32
 * instruction when the processor reports SSE4.2 and a byte table otherwise; Crc32c adds the
 * inversions, and the SCTP pair checksum a packet whose bytes 8 to 11 count as zero.
 */
#include "rtc/layers/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace orvanta::rtc {
namespace {

constexpr size_t kHeader = 12;  // SCTP common header; the checksum at 8..11

std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}

uint32_t ByTable(uint32_t state, const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = MakeTable();
  for (size_t i = 0; i < n; ++i) state = table[(state ^ p[i]) & 0xff] ^ (state >> 8);
  return state;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t ByInstruction(uint32_t state, const uint8_t* p, size_t n) {
  uint64_t s = state;
  // Eight bytes go through each instruction, read by memcpy because p need not be aligned; the
  // leftover 0 to 7 bytes go through one at a time.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    s = _mm_crc32_u64(s, word);
  }
  uint32_t s32 = uint32_t(s);
  for (; n > 0; --n, ++p) s32 = _mm_crc32_u8(s32, *p);
  return s32;
}

bool HasInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

// The running state (not inverted).
uint32_t Update(uint32_t state, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (HasInstruction()) return ByInstruction(state, p, n);
#endif
  return ByTable(state, p, n);
}

}  // namespace

// Inverting crc on entry turns an earlier result back into the running state, so parts chain; with
// the default 0 it starts from all ones.
uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc) {
  return ~Update(~crc, data.data(), data.size());
}

void SealSctpChecksum(std::span<uint8_t> packet) {
  if (packet.size() < kHeader) return;
  std::memset(packet.data() + 8, 0, 4);
  uint32_t crc = Crc32c(packet);
  const uint8_t le[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  std::memcpy(packet.data() + 8, le, 4);
}

bool CheckSctpChecksum(std::span<const uint8_t> packet) {
  if (packet.size() < kHeader) return false;
  static const uint8_t kZero[4] = {};
  // Four zeros are fed in place of the stored field instead of copying the packet, so the result
  // matches what Seal computed with the field cleared.
  uint32_t state = Update(~0u, packet.data(), 8);
  state = Update(state, kZero, 4);
  state = Update(state, packet.data() + kHeader, packet.size() - kHeader);
  uint32_t crc = ~state;
  const uint8_t* f = packet.data() + 8;
  return (uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24) == crc;
}

}  // namespace orvanta::rtc
