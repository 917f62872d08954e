#pragma once
// The VP8 encoder for screen pictures: libvpx tuned for low latency (one pass, no
// look-ahead, no dropped frames, constant bitrate, error resilient), key frames on
// request, presentation times in milliseconds that strictly increase.

#include <cstdint>
#include <memory>

#include "agent/capabilities.h"
#include "base/clock.h"

namespace orvanta::codec {

struct Vp8Settings {
  int w = 0;  // picture size, fixed for the encoder's life
  int h = 0;
  int kbps = 0;
  int threads = 1;   // 1..4
  int cpuUsed = 8;   // libvpx speed setting, -16..16
  int staticTh = 1;  // libvpx static threshold, 0..10000
};

// Presentation times of successive frames: milliseconds since the start, each greater
// than the one before; the first frame lasts 33 ms, every later one until the next.
class FrameTimes {
 public:
  explicit FrameTimes(MonoTime start) : start_(start) {}
  struct Stamp {
    int64_t pts;
    int64_t duration;
  };
  Stamp Next(MonoTime now);

 private:
  MonoTime start_;
  int64_t last_ = -1;
};

class Vp8Encoder final : public agent::Encoder {
 public:
  // Fails with "VP8-encoder niet te starten (code %d)": -2 no default configuration,
  // -3 initialisation refused. The clock gives the presentation times; it must outlive
  // the encoder.
  static Result<std::unique_ptr<Vp8Encoder>> Open(const Vp8Settings& s, Clock& clock = SystemClock());
  ~Vp8Encoder() override;

  // The frame must have the encoder's size. Fails with "encoderen mislukt (code %d)":
  // -1 the picture does not fit, -2 libvpx refused it. The data is a copy of all the
  // frame's packets (empty when the encoder produced nothing).
  Result<agent::EncodedFrame> Encode(const agent::Frame& frame, bool force_key) override;
  // Changes the target bitrate; the frame rate is not used. A refusal is ignored.
  void SetRate(int fps, int kbps) override;
  void Close() override;

  // The configuration that libvpx was given, for tests.
  int Threads() const;
  int TokenPartitions() const { return partitions_; }
  int64_t LastDuration() const { return lastDuration_; }
  int64_t LastPts() const { return lastPts_; }

 private:
  struct Impl;
  Vp8Encoder(std::unique_ptr<Impl> impl, Clock& clock);
  std::unique_ptr<Impl> impl_;
  Clock& clock_;
  FrameTimes times_;
  int partitions_ = 0;
  int64_t lastDuration_ = 0;
  int64_t lastPts_ = -1;
};

}  // namespace orvanta::codec
