#pragma once
// The session's outgoing video: cuts each encoded VP8 frame into RTP packets (payload
// descriptor of RFC 7741 with a 15-bit picture id), stamps them on a 90 kHz clock and
// releases them no faster than a pacing rate, allowing a bounded burst.
//
// Part of the module ov::agent_media (src/agent/media/), which also holds the media loop
// and the meters. It knows nothing of the WebRTC stack: finished packets go to an RtpSink,
// which the session adapts to the peer connection's video track.
//
// Ownership: the session and the media loop share the track (std::shared_ptr). A media
// loop worker left behind by MediaLoop::Stop may still write to it after the peer
// connection closed; the sink then returns an error and the track touches nothing freed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "agent/rtp_sink.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace orvanta::agent {

// Largest RTP packet we send, header included.
inline constexpr size_t kRtpMaxPacket = 1200;
inline constexpr size_t kRtpHeaderSize = 12;
// The VP8 payload descriptor we write: X, I, and a 15-bit picture id.
inline constexpr size_t kVp8DescriptorSize = 4;
inline constexpr uint32_t kVideoClockRate = 90000;

// Cuts VP8 frames into RTP packets: payload type 0, SSRC 0, at most kRtpMaxPacket bytes,
// the marker bit on the last packet of a frame. The packets of one frame share one RTP
// timestamp and one picture id; sequence numbers run on across frames.
class Vp8Packetizer {
 public:
  struct Start {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint16_t picture_id = 0;  // 15 bits
  };
  // Random first sequence number, timestamp and picture id.
  static Start RandomStart();

  explicit Vp8Packetizer(Start start);

  // The packets of one frame, stamped with the current timestamp, which then advances
  // by ticks. An empty frame gives no packets and leaves the timestamp.
  std::vector<Bytes> Packetize(std::span<const uint8_t> frame, uint32_t ticks);

  uint16_t next_sequence() const { return sequence_; }
  uint32_t next_timestamp() const { return timestamp_; }

 private:
  uint16_t sequence_;
  uint32_t timestamp_;
  uint16_t picture_id_;
};

// The pacing rate for an encoder bitrate: 2.5 times kbps, never below 2.5 times
// 2500 kbit/s (6,250,000 bit/s).
double PaceBitsPerSec(int kbps);

class PacedTrack {
 public:
  static constexpr int kStartKbps = 2500;
  // How far the track may run ahead of the pacing rate: 262,144 bits (32 KiB).
  static constexpr double kAllowanceBits = 262144;

  // Writes to sink, waits and reads the time on clock (which must outlive the track).
  // The rate starts at PaceBitsPerSec(kStartKbps).
  PacedTrack(std::shared_ptr<RtpSink> sink, Clock& clock = SystemClock(),
             Vp8Packetizer::Start start = Vp8Packetizer::RandomStart());
  PacedTrack(const PacedTrack&) = delete;
  PacedTrack& operator=(const PacedTrack&) = delete;

  // The encoder's new bitrate; waits for a frame in progress.
  void SetRate(int kbps);

  // One encoded frame and the time it stands for. The duration becomes 90 kHz ticks,
  // the fraction of a tick carried to the next frame. Every packet is paced and offered
  // to the sink even when an earlier write failed; returns the first write error. The
  // packets that the pace lets go without a wait between them go to the sink as one
  // batch, handed over before the next wait (or at the end of the frame).
  Error WriteSample(std::span<const uint8_t> frame, Duration duration);

  // The current pacing rate in bits per second.
  double bits_per_second();

 private:
  // Under mu_: counts n bytes at the pacing rate and returns the moment from which the
  // packet may leave, and the time now.
  std::pair<MonoTime, MonoTime> Due(size_t n);

  const std::shared_ptr<RtpSink> sink_;
  Clock& clock_;
  std::mutex mu_;  // held for a rate change and across a whole frame, sleeps included
  Vp8Packetizer pk_;
  double remainder_ = 0;
  double bps_;
  std::optional<MonoTime> next_;
};

}  // namespace orvanta::agent
