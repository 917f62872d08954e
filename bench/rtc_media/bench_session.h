#pragma once
// The SRTP session that the media benchmarks protect with (fixed keys); none, and the
// benchmark skipped, on an error. Benchmarks only.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "rtc/layers/srtp_session.h"

namespace orvanta::bench {

inline std::unique_ptr<rtc::SrtpSession> MakeSrtpSession(benchmark::State& state) {
  rtc::SrtpKeys keys{std::vector<uint8_t>(16, 1), std::vector<uint8_t>(14, 2), std::vector<uint8_t>(16, 3),
                     std::vector<uint8_t>(14, 4)};
  auto session = rtc::SrtpSession::Create(keys);
  if (!session) {
    state.SkipWithError(session.error().text().c_str());
    return nullptr;
  }
  return std::move(*session);
}

}  // namespace orvanta::bench
