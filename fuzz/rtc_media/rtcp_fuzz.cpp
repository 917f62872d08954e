// Incoming RTCP as the console sends it, after SRTCP unprotection: the compound parser and
// the NACK answer built on its result. A parse that succeeds must have read only whole
// packets, so a report written back out parses to the same values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "rtc/layers/nack_history.h"
#include "rtc/layers/rtcp.h"

using namespace orvanta::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = ParseRtcp(std::span(data, size));
  if (!parsed) return 0;
  static NackHistory history({64, 1 << 16});
  static bool filled = false;
  if (!filled) {
    for (uint16_t seq = 0; seq < 64; ++seq) history.Add(seq, std::vector<uint8_t>(16, static_cast<uint8_t>(seq)));
    filled = true;
  }
  for (const auto& packet : *parsed) {
    if (const auto* nack = std::get_if<RtcpNack>(&packet)) {
      size_t sent = 0;
      const size_t n = history.Respond(*nack, nack->media_ssrc, [&](std::span<const uint8_t> p) {
        if (p.size() != 16) std::abort();
        ++sent;
      });
      if (n != sent || n > nack->lost.size()) std::abort();
    } else if (const auto* sr = std::get_if<RtcpSenderReport>(&packet)) {
      RtcpSenderReport bare = *sr;
      bare.reports.clear();
      std::vector<uint8_t> out;
      AppendSenderReport(out, bare);
      auto again = ParseRtcp(out);
      if (!again || again->size() != 1 || std::get<RtcpSenderReport>(again->front()) != bare) std::abort();
    }
  }
  return 0;
}
