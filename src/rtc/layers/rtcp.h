#pragma once
// RTCP packets: parsing of what the console sends, writing of what we send.
//
// The peer connection unprotects every incoming RTCP datagram (srtp_session.h), parses it
// with ParseRtcp and acts on the result: generic NACKs for our SSRC go to the NACK
// history (nack_history.h) and are answered there; PLI and FIR are handed to the video
// sender's read_rtcp; sender and receiver reports, SDES, BYE, XR and REMB are parsed so
// that the whole compound packet is checked, and otherwise ignored. Both compound packets
// and reduced-size ones (a lone feedback message) are accepted. A datagram with any
// malformed length is refused whole. Packet types we do not know (APP, transport-wide
// feedback, ...) are skipped over by their length.
//
// AppendSenderReport and AppendSdesCname write the two parts of the compound packet that
// the sender report (sender_report.h) sends about once a second.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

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

// Whether a datagram that the first byte marks as RTP or RTCP (RFC 7983) is RTCP, by its
// packet type (RFC 5761: 192 to 223).
bool IsRtcp(std::span<const uint8_t> datagram);

// Parses a compound or reduced-size RTCP packet (after SRTCP unprotection). Unknown packet
// types and feedback formats are left out of the result.
Result<std::vector<RtcpPacket>> ParseRtcp(std::span<const uint8_t> data);

// Appends a sender report without report blocks.
void AppendSenderReport(std::vector<uint8_t>& out, const RtcpSenderReport& sr);
// Appends an SDES packet with one chunk holding the CNAME item (at most 255 bytes of it).
void AppendSdesCname(std::vector<uint8_t>& out, uint32_t ssrc, const std::string& cname);

}  // namespace orvanta::rtc
