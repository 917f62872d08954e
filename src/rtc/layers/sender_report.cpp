/*
 * Tracks the packet count, the payload-octet count and the last RTP timestamp under a mutex as
 * OnSent is called. Build turns them into an RTCP sender report followed by an SDES CNAME chunk.
 */
#include "rtc/layers/sender_report.h"

#include "rtc/layers/rtcp.h"

namespace orvanta::rtc {

uint64_t NtpTime(WallTime t) {
  constexpr uint64_t kUnixToNtp = 2'208'988'800;  // seconds from 1900 to 1970
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto seconds = static_cast<uint64_t>(since_epoch / 1'000'000'000);
  const auto nanos = static_cast<uint64_t>(since_epoch % 1'000'000'000);
  // Nanoseconds become a 32-bit binary fraction: 500 ms gives 500000000 × 2^32 / 10^9 =
  // 0x80000000.
  const uint64_t fraction = (nanos << 32) / 1'000'000'000;
  return (seconds + kUnixToNtp) << 32 | fraction;
}

SenderReport::SenderReport(Clock& clock, uint32_t ssrc, std::string cname)
    : clock_(clock), ssrc_(ssrc), cname_(std::move(cname)) {}

void SenderReport::OnSent(const RtpHeader& header) {
  const MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  sent_ = true;
  ++packets_;
  octets_ += static_cast<uint32_t>(header.payload_size);
  last_timestamp_ = header.timestamp;
  last_sent_ = now;
}

std::vector<uint8_t> SenderReport::Build() {
  const WallTime wall = clock_.Now();
  const MonoTime now = clock_.Monotonic();
  RtcpSenderReport sr;
  {
    std::lock_guard lock(mu_);
    // Without a sent packet there is no timestamp to extrapolate, so an empty vector comes back.
    if (!sent_) return {};
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sent_).count();
    // Microseconds are turned into 90 kHz ticks: 500000 µs × 90000 / 10^6 = 45000. A zero or
    // negative interval adds no ticks.
    const auto ticks = elapsed > 0 ? static_cast<uint64_t>(elapsed) * kClockRate / 1'000'000 : 0;
    sr = {ssrc_, NtpTime(wall), static_cast<uint32_t>(last_timestamp_ + ticks), packets_, octets_, {}};
  }
  std::vector<uint8_t> out;
  AppendSenderReport(out, sr);
  AppendSdesCname(out, ssrc_, cname_);
  return out;
}

}  // namespace orvanta::rtc
