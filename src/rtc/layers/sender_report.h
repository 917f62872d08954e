#pragma once
// The sender report of the video track: counts what the track sent and writes the RTCP
// compound packet of a sender report and an SDES CNAME.
//
// The peer connection calls OnSent for every RTP packet the track sends (not for
// retransmissions) with the packet's header, and about once a second Build, whose result
// it protects with SrtpSession::ProtectRtcp and sends on the selected pair. Nothing is
// built before the first packet was sent. The report's NTP time is the clock's wall time;
// its RTP timestamp is that of the last packet sent, advanced by the 90 kHz clock for the
// time since it was sent, so that the console can line up the two. Calls may come from
// different threads.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rtc/layers/rtp.h"

namespace orvanta::rtc {

// The 64-bit NTP form of a wall time: seconds since 1900 and a binary fraction.
uint64_t NtpTime(WallTime t);

class SenderReport {
 public:
  static constexpr uint32_t kClockRate = 90000;

  SenderReport(Clock& clock, uint32_t ssrc, std::string cname);

  // Counts one packet and its payload octets (header and padding excluded).
  void OnSent(const RtpHeader& header);
  // The compound packet (SR, SDES) to send now; empty before the first packet.
  std::vector<uint8_t> Build();

 private:
  Clock& clock_;
  const uint32_t ssrc_;
  const std::string cname_;
  std::mutex mu_;
  bool sent_ = false;
  uint32_t packets_ = 0, octets_ = 0, last_timestamp_ = 0;
  MonoTime last_sent_{};
};

}  // namespace orvanta::rtc
