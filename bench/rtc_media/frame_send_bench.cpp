// Sending a key frame of a busy 1080p screen: 256 RTP packets of 1,200 bytes (300 KB)
// through the video track's sender (payload type and SSRC rewritten, SRTP, kept for NACKs)
// to an I/O thread that sends them on a non-blocking UDP socket to a loopback port, as the
// peer connection does. Time per frame, from the first write to the last packet taken by
// the system; the program prints it per packet.
//
// One by one (the reference): each packet written alone, handed to the I/O thread alone
// and sent with a system call of its own. Batched: the frame written in the bursts that
// the pace lets go together after a quiet spell (32 KiB, 27 packets), each burst handed
// over once and sent with one sendmmsg (DatagramBatch). SRTP protection alone of the same
// packets is measured beside them, for the share of the sending.
//
// The same frame through the agent's paced track as it sends it (at the starting rate,
// after a quiet spell, on the system's clock, so a frame takes about 0.35 s): the
// processor time of the whole process per frame, with a sink that writes each packet
// alone (as before batches) against the track's batches. Past the 27 packets of the
// allowance the pace lets most packets go alone, so this shows what batching saves on a
// real key frame.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <time.h>

#include "agent/media/paced_track.h"
#include "bench/common/time_keeper.h"
#include "bench/rtc_media/bench_session.h"
#include "rtc/layers/rtp_test_packets.h"
#include "rtc/layers/srtp_session.h"
#include "rtc/layers/udp_batch.h"
#include "rtc/layers/video_sender.h"

using namespace orvanta::rtc;
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr size_t kPackets = 256;
constexpr size_t kPayload = 1188;
constexpr size_t kBurst = 27;  // full packets in the pace's allowance of 32 KiB

const std::vector<std::vector<uint8_t>>& Frame() {
  static const auto frame = [] {
    std::vector<std::vector<uint8_t>> f;
    for (size_t i = 0; i < kPackets; ++i) {
      f.push_back(testing::MakeRtp(0, uint16_t(i), 90000, 0, i + 1 == kPackets,
                                   std::vector<uint8_t>(kPayload, uint8_t(i * 31))));
    }
    return f;
  }();
  return frame;
}

// The sending end: an I/O thread with the socket, counting what it has handed to the system.
class Link {
 public:
  Link() : sink_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)), out_(io_) {
    boost::system::error_code ec;
    out_.open(udp::v4(), ec);
    out_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    out_.non_blocking(true, ec);
    sink_.non_blocking(true, ec);
    sink_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    to_ = {sink_.local_endpoint().address().to_v4().to_uint(), sink_.local_endpoint().port()};
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Link() {
    work_.reset();
    thread_.join();
  }

  // What the connection does with a hand-over: one turn of the I/O loop sends it together.
  void Send(std::vector<std::vector<uint8_t>> packets) {
    asio::post(io_, [this, packets = std::move(packets)] {
      for (const auto& p : packets) batch_.Add(to_, p);
      batch_.SendOn(out_);
      std::lock_guard lock(mu_);
      sent_ += packets.size();
      if (sent_ >= wanted_) cv_.notify_all();
    });
  }
  void WaitSent(size_t n) {
    std::unique_lock lock(mu_);
    wanted_ = n;
    cv_.wait(lock, [&] { return sent_ >= n; });
  }
  // Empties the receiving socket (outside the timed part).
  void Drain() {
    std::vector<uint8_t> buf(2048);
    boost::system::error_code ec;
    while (!ec) sink_.receive(asio::buffer(buf), 0, ec);
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  udp::socket sink_, out_;
  Endpoint4 to_;
  DatagramBatch batch_;  // I/O thread
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t sent_ = 0, wanted_ = 0;
};

void SendFrame(benchmark::State& state, size_t burst) {
  auto session = orvanta::bench::MakeSrtpSession(state);
  if (!session) return;
  Link link;
  VideoSender sender({96, 0x12345678, "bench", "orvanta", "screen"}, orvanta::SystemClock());
  sender.Start(std::move(session), [&](std::vector<std::vector<uint8_t>> p) { link.Send(std::move(p)); });
  auto frame = Frame();
  const std::vector<std::span<const uint8_t>> packets(frame.begin(), frame.end());
  size_t total = 0;
  uint16_t sequence = 0;
  for (auto _ : state) {
    for (auto& p : frame) {  // SRTP refuses a sequence number it has protected before
      p[2] = static_cast<uint8_t>(sequence >> 8);
      p[3] = static_cast<uint8_t>(sequence++);
    }
    for (size_t i = 0; i < packets.size(); i += burst) {
      const auto part = std::span(packets).subspan(i, std::min(burst, packets.size() - i));
      orvanta::Error err = burst == 1 ? sender.write(part[0]) : sender.write_batch(part);
      if (err) {
        state.SkipWithError(err.text().c_str());
        return;
      }
    }
    total += packets.size();
    link.WaitSent(total);
    state.PauseTiming();
    link.Drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}

void BM_FrameOneByOne(benchmark::State& state) { SendFrame(state, 1); }
BENCHMARK(BM_FrameOneByOne)->Unit(benchmark::kMicrosecond);

void BM_FrameBatched(benchmark::State& state) { SendFrame(state, kBurst); }
BENCHMARK(BM_FrameBatched)->Unit(benchmark::kMicrosecond);

void BM_FrameProtectOnly(benchmark::State& state) {
  auto session = orvanta::bench::MakeSrtpSession(state);
  if (!session) return;
  std::vector<uint8_t> packet;
  packet.reserve(kPayload + 12 + SrtpSession::kMaxTrailer);
  uint16_t sequence = 0;
  for (auto _ : state) {
    for (const auto& p : Frame()) {
      packet.assign(p.begin(), p.end());
      packet[2] = static_cast<uint8_t>(sequence >> 8);
      packet[3] = static_cast<uint8_t>(sequence++);
      if (auto err = session->ProtectRtp(packet)) {
        state.SkipWithError(err.text().c_str());
        return;
      }
      benchmark::DoNotOptimize(packet.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}
BENCHMARK(BM_FrameProtectOnly)->Unit(benchmark::kMicrosecond);

// The track's sink: the video sender, written packet by packet or by the batch.
class SenderSink final : public orvanta::agent::RtpSink {
 public:
  SenderSink(VideoSender& s, bool batches) : s_(s), batches_(batches) {}
  orvanta::Error WriteRTP(std::span<const uint8_t> packet) override { return s_.write(packet); }
  orvanta::Error WriteRTPBatch(std::span<const std::span<const uint8_t>> packets) override {
    return batches_ ? s_.write_batch(packets) : RtpSink::WriteRTPBatch(packets);
  }

 private:
  VideoSender& s_;
  const bool batches_;
};

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void PacedFrame(benchmark::State& state, bool batches) {
  auto session = orvanta::bench::MakeSrtpSession(state);
  if (!session) return;
  Link link;
  VideoSender sender({96, 0x12345678, "bench", "orvanta", "screen"}, orvanta::SystemClock());
  sender.Start(std::move(session), [&](std::vector<std::vector<uint8_t>> p) { link.Send(std::move(p)); });
  const std::vector<uint8_t> frame(kPackets * (kPayload - orvanta::agent::kVp8DescriptorSize), 0x5a);
  size_t total = 0;
  uint16_t sequence = 0;  // SRTP refuses a sequence number it has protected before
  for (auto _ : state) {
    // A new track: as after a quiet spell.
    orvanta::agent::PacedTrack track(std::make_shared<SenderSink>(sender, batches), orvanta::SystemClock(),
                                     {.sequence = sequence, .timestamp = 0, .picture_id = 0});
    sequence = static_cast<uint16_t>(sequence + kPackets);
    const double start = CpuSeconds();
    if (auto err = track.WriteSample(frame, std::chrono::milliseconds(33))) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    total += kPackets;
    link.WaitSent(total);
    state.SetIterationTime(CpuSeconds() - start);
    link.Drain();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}

void BM_PacedFrameOneByOne(benchmark::State& state) { PacedFrame(state, false); }
BENCHMARK(BM_PacedFrameOneByOne)->UseManualTime()->Iterations(2)->Unit(benchmark::kMicrosecond);

void BM_PacedFrameBatched(benchmark::State& state) { PacedFrame(state, true); }
BENCHMARK(BM_PacedFrameBatched)->UseManualTime()->Iterations(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeKeeper times;
  orvanta::bench::Run(argc, argv, times);
  const double each = times.ns("BM_FrameOneByOne"), batched = times.ns("BM_FrameBatched"),
               protect = times.ns("BM_FrameProtectOnly");
  if (each > 0 && batched > 0 && protect > 0) {
    std::printf("\nkey frame of %zu packets, per packet (medians): one by one %.2f us, batched %.2f us, "
                "SRTP protection alone %.2f us\n",
                kPackets, each / kPackets / 1e3, batched / kPackets / 1e3, protect / kPackets / 1e3);
  }
  const double paced_each = times.ns("BM_PacedFrameOneByOne"), paced_batched = times.ns("BM_PacedFrameBatched");
  if (paced_each > 0 && paced_batched > 0) {
    std::printf("paced key frame, processor time per packet (medians): one by one %.2f us, batched %.2f us\n",
                paced_each / kPackets / 1e3, paced_batched / kPackets / 1e3);
  }
  times.PrintRatio("frame sent batched", "BM_FrameBatched", "BM_FrameOneByOne", "one system call per packet");
  times.PrintRatio("paced frame sent batched (processor time)", "BM_PacedFrameBatched", "BM_PacedFrameOneByOne",
                   "one system call per packet");
  times.PrintRatio("frame sent one by one", "BM_FrameOneByOne", "BM_FrameProtectOnly", "SRTP protection alone");
  times.PrintRatio("frame sent batched", "BM_FrameBatched", "BM_FrameProtectOnly", "SRTP protection alone");
  benchmark::Shutdown();
  return 0;
}
