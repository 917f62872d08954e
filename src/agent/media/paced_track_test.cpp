#include "agent/media/paced_track.h"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>

#include "agent/media/testing/sim_clock.h"
#include "rtc/layers/rtp.h"
#include "rtc/testing/vp8_depacketizer.h"

namespace orvanta::agent {
namespace {

using std::chrono::nanoseconds;
using testing::SimClock;

constexpr size_t kData = kRtpMaxPacket - kRtpHeaderSize - kVp8DescriptorSize;  // VP8 bytes per packet

// Keeps every packet, the moment it was written and the size of each batch; fails the
// writes it is told to.
class RecordingSink final : public RtpSink {
 public:
  explicit RecordingSink(Clock& clock) : clock_(clock) {}
  Error WriteRTPBatch(std::span<const std::span<const uint8_t>> batch) override {
    {
      std::lock_guard lock(mu);
      batches.push_back(batch.size());
    }
    return RtpSink::WriteRTPBatch(batch);
  }
  Error WriteRTP(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu);
    packets.emplace_back(packet.begin(), packet.end());
    times.push_back(clock_.Monotonic());
    if (fail.contains(packets.size() - 1)) return Error("schrijven mislukt " + std::to_string(packets.size() - 1));
    return {};
  }
  std::mutex mu;
  std::vector<Bytes> packets;
  std::vector<MonoTime> times;
  std::vector<size_t> batches;
  std::set<size_t> fail;  // indexes of the writes that fail

 private:
  Clock& clock_;
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// The packetizer's frames come back whole through the test depacketizer, over sizes around
// the packet boundaries and a frame of many packets, across the wrap of the sequence number
// and of the picture id.
TEST(Vp8Packetizer, FramesSurviveAnIndependentDepacketizer) {
  Vp8Packetizer pk({.sequence = 65530, .timestamp = 0xfffffff0u, .picture_id = 0x7ffe});
  rtc::testing::Vp8Depacketizer depacketizer;
  const size_t sizes[] = {1, kData - 1, kData, kData + 1, 2 * kData, 150000, 3};
  uint16_t sequence = 65530;
  uint32_t timestamp = 0xfffffff0u;
  uint16_t picture_id = 0x7ffe;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const Bytes frame = Pattern(sizes[i], static_cast<uint8_t>(i));
    const auto packets = pk.Packetize(frame, 3000);
    ASSERT_EQ(packets.size(), (sizes[i] + kData - 1) / kData);
    std::optional<rtc::testing::Vp8Frame> got;
    for (size_t j = 0; j < packets.size(); ++j) {
      ASSERT_LE(packets[j].size(), kRtpMaxPacket);
      auto header = rtc::ParseRtp(packets[j]);
      ASSERT_TRUE(header) << header.error().text();
      EXPECT_EQ(header->sequence, sequence++);
      EXPECT_EQ(header->timestamp, timestamp);
      EXPECT_EQ(header->marker, j + 1 == packets.size());
      EXPECT_EQ(header->payload_type, 0);
      EXPECT_EQ(header->ssrc, 0u);
      auto d = rtc::testing::ParseVp8Descriptor(std::span(packets[j]).subspan(header->header_size));
      ASSERT_TRUE(d);
      EXPECT_EQ(d->start, j == 0);
      EXPECT_EQ(d->partition, 0);
      EXPECT_EQ(d->picture_id, picture_id);
      // Pushed last to first: the depacketizer must not rely on our order.
      auto pushed = depacketizer.Push(packets[packets.size() - 1 - j]);
      ASSERT_TRUE(pushed) << pushed.error().text();
      if (*pushed) got = std::move(*pushed);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, frame);
    EXPECT_EQ(got->timestamp, timestamp);
    timestamp += 3000;
    picture_id = (picture_id + 1) & 0x7fff;
  }
  EXPECT_EQ(pk.next_sequence(), sequence);
  EXPECT_EQ(depacketizer.dropped_frames(), 0u);
}

TEST(Vp8Packetizer, EmptyFrameGivesNoPacketsAndKeepsTheTimestamp) {
  Vp8Packetizer pk({.sequence = 1, .timestamp = 100, .picture_id = 0});
  EXPECT_TRUE(pk.Packetize({}, 3000).empty());
  EXPECT_EQ(pk.next_timestamp(), 100u);
  EXPECT_EQ(pk.next_sequence(), 1);
}

TEST(PacedTrack, PaceRateIsTwoAndAHalfTimesTheBitrateWithAFloor) {
  const struct {
    int kbps;
    double bps;
  } cases[] = {{200, 6'250'000}, {2500, 6'250'000}, {2501, 6'252'500}, {20000, 50'000'000}};
  SimClock clock;
  PacedTrack track(std::make_shared<RecordingSink>(clock), clock);
  EXPECT_EQ(track.bits_per_second(), 6'250'000);
  for (const auto& c : cases) {
    EXPECT_EQ(PaceBitsPerSec(c.kbps), c.bps) << c.kbps;
    track.SetRate(c.kbps);
    EXPECT_EQ(track.bits_per_second(), c.bps) << c.kbps;
  }
}

// At 6,250,000 bit/s a full packet counts 9,600 bits (1,536,000 ns): after a quiet spell
// 27 packets leave at once, and from the 28th each waits for the pace to catch up.
constexpr nanoseconds kPerPacket(1'536'000), kAllowance(41'943'040);

// When full packet i of a frame after a quiet spell falls due at 6,250,000 bit/s, from
// the frame's start (negative: at once).
nanoseconds DueAt(size_t i) { return kPerPacket * static_cast<int64_t>(i + 1) - kAllowance; }

TEST(PacedTrack, BurstOfThirtyTwoKibibytesThenThePace) {
  SimClock clock;
  auto sink = std::make_shared<RecordingSink>(clock);
  PacedTrack track(sink, clock, {});
  const MonoTime t0 = clock.Monotonic();
  ASSERT_FALSE(track.WriteSample(Pattern(40 * kData, 1), nanoseconds(33'333'333)));
  ASSERT_EQ(sink->times.size(), 40u);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(sink->times[i] - t0, std::max(DueAt(i), nanoseconds(0))) << i;
  // The burst leaves as one batch, each paced packet after it as a batch of its own.
  std::vector<size_t> batches(14, 1);
  batches[0] = 27;
  EXPECT_EQ(sink->batches, batches);
  // The next frame right away is paced from where the first left off.
  const MonoTime t1 = clock.Monotonic();
  ASSERT_FALSE(track.WriteSample(Pattern(kData, 2), nanoseconds(33'333'333)));
  EXPECT_EQ(sink->times.back() - t1, kPerPacket);
  // After a quiet second the allowance is there again.
  clock.Advance(std::chrono::seconds(1));
  const MonoTime t2 = clock.Monotonic();
  ASSERT_FALSE(track.WriteSample(Pattern(27 * kData, 3), nanoseconds(33'333'333)));
  EXPECT_EQ(sink->times.back(), t2);
  // A faster rate shortens the wait per packet.
  track.SetRate(20000);
  ASSERT_FALSE(track.WriteSample(Pattern(kData, 4), nanoseconds(33'333'333)));
  // (a full packet is 192,000 ns at 50 Mbit/s, the allowance 5,242,880 ns)
  EXPECT_EQ(sink->times.back() - t2, nanoseconds(27 * 1'536'000 + 192'000 - 5'242'880));
}

// A sleep that ends late (a busy machine) lets the packets that fell due meanwhile go
// together, none before its moment, and the pace goes on from where it was.
TEST(PacedTrack, PacketsDueAfterALateWakeLeaveTogether) {
  // Each sleep ends 5 ms (3.26 packets at 6,250,000 bit/s) after its deadline.
  class LateClock final : public Clock {
   public:
    WallTime Now() override { return sim.Now(); }
    MonoTime Monotonic() override { return sim.Monotonic(); }
    bool SleepFor(Duration d, std::stop_token stop) override {
      return sim.SleepFor(d + std::chrono::milliseconds(5), std::move(stop));
    }
    SimClock sim;
  } clock;
  auto sink = std::make_shared<RecordingSink>(clock);
  PacedTrack track(sink, clock, {});
  const MonoTime t0 = clock.Monotonic();
  ASSERT_FALSE(track.WriteSample(Pattern(50 * kData, 1), nanoseconds(33'333'333)));
  ASSERT_EQ(sink->times.size(), 50u);
  for (size_t i = 0; i < 50; ++i) EXPECT_GE(sink->times[i] - t0, DueAt(i)) << i;
  // 27 at once; each wake, 5 ms late, finds the woken packet and the three that fell due
  // meanwhile: the 23 after the burst go as 4 + 4 + 4 + 4 + 4 + 3.
  EXPECT_EQ(sink->batches, (std::vector<size_t>{27, 4, 4, 4, 4, 4, 3}));
}

// The 90 kHz ticks keep step with the durations: the remainder of a tick is carried.
TEST(PacedTrack, TicksCarryTheirRemainder) {
  SimClock clock;
  auto sink = std::make_shared<RecordingSink>(clock);
  PacedTrack track(sink, clock, {.sequence = 0, .timestamp = 1000, .picture_id = 0});
  for (int i = 0; i < 31; ++i) ASSERT_FALSE(track.WriteSample(Bytes{1, 2, 3}, nanoseconds(33'333'333)));
  ASSERT_FALSE(track.WriteSample(Bytes{4}, nanoseconds(0)));  // no time: the same timestamp
  ASSERT_FALSE(track.WriteSample(Bytes{5}, nanoseconds(5)));
  std::vector<uint32_t> ts;
  for (const Bytes& p : sink->packets) ts.push_back(rtc::ParseRtp(p)->timestamp);
  ASSERT_EQ(ts.size(), 33u);
  EXPECT_EQ(ts[1] - ts[0], 2999u);
  for (int i = 2; i <= 30; ++i) EXPECT_EQ(ts[i] - ts[i - 1], 3000u) << i;
  EXPECT_EQ(ts[30] - ts[0], 89'999u);  // thirty frames, 0.9991 of a tick left over
  EXPECT_EQ(ts[31], ts[30] + 3000);    // the 31st frame's ticks
  EXPECT_EQ(ts[32], ts[31]);           // the zero-length frame advanced nothing
}

TEST(PacedTrack, EveryPacketIsOfferedAndTheFirstErrorReturned) {
  SimClock clock;
  auto sink = std::make_shared<RecordingSink>(clock);
  sink->fail = {0, 2};
  PacedTrack track(sink, clock, {});
  Error err = track.WriteSample(Pattern(4 * kData, 1), nanoseconds(33'333'333));
  EXPECT_EQ(err.text(), "schrijven mislukt 0");
  EXPECT_EQ(sink->packets.size(), 4u);
  EXPECT_FALSE(track.WriteSample(Pattern(10, 1), nanoseconds(33'333'333)));
}

}  // namespace
}  // namespace orvanta::agent
