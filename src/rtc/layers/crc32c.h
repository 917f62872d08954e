#pragma once
// CRC-32C (Castagnoli), the checksum of SCTP packets: with the processor's crc32
// instruction where it has one, by table otherwise.

#include <cstdint>
#include <span>

namespace orvanta::rtc {

// The standard CRC-32C of `data` (initial value and final xor all ones), continuing
// from `crc` when given the result of an earlier part.
uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc = 0);

// SCTP's checksum field (bytes 8 to 11, little-endian CRC-32C of the packet with the
// field zeroed): Seal writes it, Check tests it. Packets shorter than the common header
// fail the check.
void SealSctpChecksum(std::span<uint8_t> packet);
bool CheckSctpChecksum(std::span<const uint8_t> packet);

}  // namespace orvanta::rtc
