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
#include <vector>

#include "base/error.h"
#include "rtc/rtcp_packet.h"

namespace orvanta::rtc {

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
