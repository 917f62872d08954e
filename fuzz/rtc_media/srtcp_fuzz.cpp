// The console's SRTCP as the video track meets it: unprotected with the connection's
// keys, parsed, and acted on (NACKs answered from the packets sent, PLI and FIR queued).
// The input is a list of records: one byte of kind, two of length, then the bytes.
//   kind 0: plain RTCP, protected as the console would before it arrives;
//   kind 1: a datagram as it stands (forged, replayed or cut SRTCP);
//   kind 2: an RTP packet that the track writes (so NACKs find something);
//   kind 3: our sender report, which the console must be able to read.
// Every packet sent again must be one the track sent before, byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "rtc/layers/rtcp.h"
#include "rtc/layers/srtp_session.h"
#include "rtc/layers/video_sender.h"

using namespace orvanta;
using namespace orvanta::rtc;

namespace {

constexpr uint32_t kSsrc = 0x11223344;

SrtpKeys Keys(bool console) {
  SrtpKeys k{std::vector<uint8_t>(16, 0x11), std::vector<uint8_t>(14, 0x22), std::vector<uint8_t>(16, 0x33),
             std::vector<uint8_t>(14, 0x44)};
  if (console) k = {k.remote_key, k.remote_salt, k.local_key, k.local_salt};
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeClock clock;
  auto ours = SrtpSession::Create(Keys(false));
  auto console = SrtpSession::Create(Keys(true));
  if (!ours || !console) std::abort();
  VideoSender track({96, kSsrc, "fuzz", "stream", "track"}, clock);
  std::set<std::vector<uint8_t>> sent;
  track.Start(std::shared_ptr<SrtpSession>(std::move(*ours)), [&](std::vector<std::vector<uint8_t>> batch) {
    for (auto& p : batch) sent.insert(std::move(p));
  });
  // Only packets sent before go out again.
  auto resend = [&](std::span<const uint8_t> p) {
    if (!sent.count(std::vector<uint8_t>(p.begin(), p.end()))) std::abort();
  };
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    const uint8_t kind = in[0] & 3;
    const size_t n = std::min<size_t>(size_t(in[1]) << 8 | in[2], in.size() - 3);
    std::vector<uint8_t> bytes(in.begin() + 3, in.begin() + 3 + n);
    in = in.subspan(3 + n);
    switch (kind) {
      case 0:
        bytes.reserve(bytes.size() + SrtpSession::kMaxTrailer);
        if ((*console)->ProtectRtcp(bytes)) break;
        [[fallthrough]];
      case 1:
        track.HandleRtcp(bytes, resend);
        break;
      case 2:
        (void)track.write(bytes);
        break;
      case 3: {
        auto report = track.Report();
        if (report.empty()) break;
        if ((*console)->UnprotectRtcp(report)) std::abort();
        auto parsed = ParseRtcp(report);
        if (!parsed || parsed->empty() || !std::holds_alternative<RtcpSenderReport>(parsed->front())) std::abort();
        break;
      }
    }
    clock.Advance(std::chrono::milliseconds(20));
  }
  track.Close();
  if (track.read_rtcp()) std::abort();
  return 0;
}
