#include "rtc/layers/video_sender.h"

#include <gtest/gtest.h>

#include <future>

#include "rtc/layers/rtp.h"
#include "rtc/layers/rtp_bytes.h"
#include "rtc/layers/rtp_test_packets.h"

namespace orvanta::rtc {
namespace {

constexpr uint32_t kOurs = 0x11223344, kConsole = 0xcccc;

SrtpKeys Keys() {
  SrtpKeys k;
  for (uint8_t i = 0; i < 16; ++i) {
    k.local_key.push_back(i);
    k.remote_key.push_back(uint8_t(100 + i));
  }
  for (uint8_t i = 0; i < 14; ++i) {
    k.local_salt.push_back(uint8_t(50 + i));
    k.remote_salt.push_back(uint8_t(150 + i));
  }
  return k;
}

// RTCP header for `words` 32-bit words after it.
std::vector<uint8_t> Rtcp(uint8_t count, uint8_t type, std::vector<uint32_t> words) {
  std::vector<uint8_t> out = {uint8_t(0x80 | count), type};
  Append16(out, uint16_t(words.size()));
  for (auto w : words) Append32(out, w);
  return out;
}

// A sender connected to a capture list, and the console's side of the SRTP session.
struct SenderFixture {
  FakeClock clock;
  VideoSender sender{{120, kOurs, "cname-1", "orvanta", "screen"}, clock};
  std::unique_ptr<SrtpSession> console;
  std::vector<std::vector<uint8_t>> sent, resent;  // queued for the I/O thread; sent at once
  std::vector<size_t> batches;                      // packets in each hand-over to the connection

  void Start() {
    auto ours = SrtpSession::Create(Keys());
    auto k = Keys();
    auto theirs = SrtpSession::Create({k.remote_key, k.remote_salt, k.local_key, k.local_salt});
    ASSERT_TRUE(ours && theirs);
    console = std::move(*theirs);
    sender.Start(std::move(*ours), [this](std::vector<std::vector<uint8_t>> batch) {
      batches.push_back(batch.size());
      for (auto& p : batch) sent.push_back(std::move(p));
    });
  }
  // Feedback as the console sends it: compound, after a receiver report, and protected.
  void Feedback(std::vector<uint8_t> packets) {
    auto data = Rtcp(0, 201, {kConsole});
    data.insert(data.end(), packets.begin(), packets.end());
    data.reserve(data.size() + SrtpSession::kMaxTrailer);
    ASSERT_FALSE(console->ProtectRtcp(data));
    Handle(data);
  }
  void Handle(std::span<const uint8_t> datagram) {
    sender.HandleRtcp(datagram, [this](std::span<const uint8_t> p) { resent.emplace_back(p.begin(), p.end()); });
  }
};

TEST(VideoSenderTest, WritesRewrittenProtectedPackets) {
  SenderFixture f;
  const auto plain = testing::MakeRtp(0, 7000, 123456, 0, true, std::vector<uint8_t>(1188, 9));
  EXPECT_TRUE(f.sender.write(plain));  // not connected yet
  f.Start();
  EXPECT_TRUE(f.sender.write(std::vector<uint8_t>{0x40, 0, 0, 0}));  // not RTP
  ASSERT_TRUE(f.sent.empty());

  ASSERT_FALSE(f.sender.write(plain));
  ASSERT_EQ(f.sent.size(), 1u);
  auto packet = f.sent[0];
  ASSERT_FALSE(f.console->UnprotectRtp(packet));
  auto header = ParseRtp(packet);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->payload_type, 120);
  EXPECT_EQ(header->ssrc, kOurs);
  EXPECT_EQ(header->sequence, 7000);
  EXPECT_EQ(header->timestamp, 123456u);
  EXPECT_TRUE(header->marker);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 12, packet.end()), std::vector<uint8_t>(plain.begin() + 12, plain.end()));
}

// A batch reaches the connection in one hand-over, in order, each packet rewritten and
// protected as write does it; a packet that is not RTP is left out and its error
// returned, the others still go, and each is kept for NACKs.
TEST(VideoSenderTest, BatchKeepsOrderAndContent) {
  SenderFixture f;
  std::vector<std::vector<uint8_t>> plain;
  for (uint16_t i = 0; i < 40; ++i) {
    plain.push_back(testing::MakeRtp(0, uint16_t(65520 + i), 777, 0, i == 39, std::vector<uint8_t>(1188, uint8_t(i))));
  }
  plain[5] = {0x40, 0, 0, 0};  // not RTP
  std::vector<std::span<const uint8_t>> batch(plain.begin(), plain.end());
  EXPECT_TRUE(f.sender.write_batch(batch));  // not connected yet: nothing goes
  f.Start();
  ASSERT_TRUE(f.sent.empty());

  Error err = f.sender.write_batch(batch);
  ASSERT_TRUE(err);
  EXPECT_EQ(f.batches, std::vector<size_t>{39});
  ASSERT_EQ(f.sent.size(), 39u);
  const auto first = f.sent;
  for (size_t i = 0, j = 0; i < plain.size(); ++i) {
    if (i == 5) continue;
    SCOPED_TRACE(i);
    auto packet = f.sent[j++];
    ASSERT_FALSE(f.console->UnprotectRtp(packet));
    auto header = ParseRtp(packet);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->payload_type, 120);
    EXPECT_EQ(header->ssrc, kOurs);
    EXPECT_EQ(header->sequence, uint16_t(65520 + i));
    EXPECT_EQ(header->marker, i == 39);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 12, packet.end()),
              std::vector<uint8_t>(plain[i].begin() + 12, plain[i].end()));
  }
  // 65520 + 39 = 23 after the wrap: answered from the history as first sent.
  f.Feedback(Rtcp(1, 205, {kConsole, kOurs, 0x00170000}));
  ASSERT_EQ(f.resent.size(), 1u);
  EXPECT_EQ(f.resent[0], first.back());
}

TEST(VideoSenderTest, AnswersNacksWithThePacketsAsSent) {
  SenderFixture f;
  f.Start();
  for (uint16_t seq = 65534; seq != 2; ++seq) {
    ASSERT_FALSE(f.sender.write(testing::MakeRtp(0, seq, 0, 0, false, {1, 2, 3})));
  }
  const auto first = f.sent;  // 65534, 65535, 0, 1
  f.sent.clear();

  // Lost 65535 and 1 (bitmask bit 1 after 65535), and 5 which was never sent: sent again
  // at once, not behind the queue of new packets.
  f.Feedback(Rtcp(1, 205, {kConsole, kOurs, 0xffff0002, 0x00050000}));
  EXPECT_TRUE(f.sent.empty());
  ASSERT_EQ(f.resent.size(), 2u);
  EXPECT_EQ(f.resent[0], first[1]);
  EXPECT_EQ(f.resent[1], first[3]);

  // A NACK about another stream, and a datagram that fails authentication, send nothing.
  f.resent.clear();
  f.Feedback(Rtcp(1, 205, {kConsole, 0x999, 0xffff0000}));
  auto forged = Rtcp(1, 205, {kConsole, kOurs, 0xffff0000});
  forged.resize(forged.size() + 14);
  f.Handle(forged);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.resent.empty());
}

TEST(VideoSenderTest, DeliversPliAndFirForItsStreamUntilClosed) {
  SenderFixture f;
  f.Start();
  f.Feedback(Rtcp(1, 206, {kConsole, 0x999}));  // PLI for another stream
  f.Feedback(Rtcp(1, 206, {kConsole, kOurs}));
  f.Feedback(Rtcp(4, 206, {kConsole, 0, kOurs, 0x03000000}));
  auto got = f.sender.read_rtcp();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(std::get<RtcpPli>((*got)[0]).media_ssrc, kOurs);
  EXPECT_EQ(std::get<RtcpFir>((*got)[1]).entries.at(0).sequence, 3);

  auto reader = std::async(std::launch::async, [&] { return f.sender.read_rtcp(); });
  f.sender.Close();
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(f.sender.read_rtcp());
  EXPECT_TRUE(f.sender.write(testing::MakeRtp(0, 1, 0, 0, false, {1})));
  EXPECT_TRUE(f.sender.Report().empty());
}

TEST(VideoSenderTest, ReportCarriesCountsAndCname) {
  SenderFixture f;
  f.Start();
  EXPECT_TRUE(f.sender.Report().empty());  // nothing sent yet
  ASSERT_FALSE(f.sender.write(testing::MakeRtp(0, 1, 9000, 0, true, std::vector<uint8_t>(100))));
  ASSERT_FALSE(f.sender.write(testing::MakeRtp(0, 2, 9000, 0, true, std::vector<uint8_t>(50))));
  auto report = f.sender.Report();
  ASSERT_FALSE(f.console->UnprotectRtcp(report));
  auto parsed = ParseRtcp(report);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  const auto& sr = std::get<RtcpSenderReport>((*parsed)[0]);
  EXPECT_EQ(sr.ssrc, kOurs);
  EXPECT_EQ(sr.packet_count, 2u);
  EXPECT_EQ(sr.octet_count, 150u);
  const auto& sdes = std::get<RtcpSdes>((*parsed)[1]);
  ASSERT_EQ(sdes.chunks.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].items.at(0).text, "cname-1");
}

}  // namespace
}  // namespace orvanta::rtc
