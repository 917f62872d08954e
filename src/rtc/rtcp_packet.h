#pragma once
// The RTCP messages as plain values: what the console's feedback is read as (a video
// track's read_rtcp) and what the stack parses and writes (layers/rtcp.h).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvanta::rtc {

struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
  friend bool operator==(const RtcpReportBlock&, const RtcpReportBlock&) = default;
};

struct RtcpSenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // seconds since 1900 in the high 32 bits, fraction in the low
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<RtcpReportBlock> reports;
  friend bool operator==(const RtcpSenderReport&, const RtcpSenderReport&) = default;
};

struct RtcpReceiverReport {
  uint32_t ssrc = 0;
  std::vector<RtcpReportBlock> reports;
};

struct RtcpSdes {
  struct Item {
    uint8_t type = 0;  // 1 is CNAME
    std::string text;
  };
  struct Chunk {
    uint32_t ssrc = 0;
    std::vector<Item> items;
  };
  std::vector<Chunk> chunks;
};

struct RtcpBye {
  std::vector<uint32_t> ssrcs;
  std::string reason;
};

// Extended reports: only the block types are kept.
struct RtcpXr {
  uint32_t ssrc = 0;
  std::vector<uint8_t> block_types;
};

// Receiver-estimated maximum bitrate (payload-specific feedback, "REMB").
struct RtcpRemb {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate = 0;  // bits per second
  std::vector<uint32_t> ssrcs;
};

// Generic NACK: the sequence numbers the receiver lacks, in the order the message lists
// them.
struct RtcpNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> lost;
};

struct RtcpPli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
};

struct RtcpFir {
  struct Entry {
    uint32_t ssrc = 0;
    uint8_t sequence = 0;
  };
  uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
};

using RtcpPacket =
    std::variant<RtcpSenderReport, RtcpReceiverReport, RtcpSdes, RtcpBye, RtcpXr, RtcpRemb, RtcpNack, RtcpPli, RtcpFir>;

}  // namespace orvanta::rtc
