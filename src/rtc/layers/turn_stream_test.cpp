/*
 * Tests the stream reader against split, joined, padded, oversize and malformed input, and checks
 * StreamFrame's padding. Channel and Stun build the two message kinds. A table of cases feeds each
 * read to a fresh reader, then compares the sizes handed on, the combined result, the skip count,
 * and the bytes left buffered.
 */
#include "rtc/layers/turn_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/layers/stun.h"

namespace orvanta::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ChannelData on channel 0x4001 with n bytes of data, padded as a stream carries it.
Bytes Channel(size_t n, uint8_t fill = 0xAB) {
  Bytes data(n, fill);
  // Bytes 0 and 1 are the channel 0x4001, bytes 2 and 3 the data length big-endian; StreamFrame
  // then pads, so Channel(5) is 12 bytes on the stream.
  Bytes msg = {0x40, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  msg.insert(msg.end(), data.begin(), data.end());
  return StreamFrame(msg);
}

Bytes Stun() {
  // A STUN response with one XOR address attribute; the cases use only its encoded bytes and their
  // length.
  StunMessage m(stun::kAllocate, StunClass::Success, NewTransactionId());
  m.AddXorAddress(stun::kXorRelayedAddress, Endpoint4{0x7F000001, 49160});
  return m.Encode({}, true);
}

TEST(TurnStreamReader, SplitsTheStreamIntoMessages) {
  const Bytes stun = Stun();
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<size_t> sizes;  // of the messages handed on, without padding
    bool ok = true;
    size_t skipped = 0;
  };
  // A STUN message followed by Channel(5), which is 12 bytes on the stream; the reader hands on 9
  // of them for it.
  const Bytes two = Cat({stun, Channel(5)});
  // In "padding in the next read", the three bytes held back are the padding of Channel(5), so its
  // 9 bytes come only once they arrive. "oversize STUN passed over in pieces" declares length
  // 0xFFFC, so its total of 20 + 0xFFFC is over the bound. The second read is that total less the
  // 8 header bytes already given, so the next STUN message starts on a boundary. In "good message
  // before garbage", the 6 bytes before 0xFF are still handed on.
  const Case cases[] = {
      {"one STUN message", {stun}, {stun.size()}},
      {"STUN in two reads", {Bytes(stun.begin(), stun.begin() + 6), Bytes(stun.begin() + 6, stun.end())}, {stun.size()}},
      {"header split before the cookie", {Bytes(stun.begin(), stun.begin() + 5), Bytes(stun.begin() + 5, stun.end())},
       {stun.size()}},
      {"two messages in one read", {two}, {stun.size(), 9}},
      {"padding in the next read", {Bytes(two.begin(), two.end() - 3), Bytes(two.end() - 3, two.end()), Channel(4)},
       {stun.size(), 9, 8}},
      {"padding for every length", {Cat({Channel(0), Channel(1), Channel(2), Channel(3), Channel(4)})}, {4, 5, 6, 7, 8}},
      {"byte by byte", {}, {stun.size(), 9}},
      {"oversize ChannelData passed over", {Channel(20000), Channel(3)}, {7}, true, 1},
      {"oversize STUN passed over in pieces",
       {Bytes{0x00, 0x17, 0xFF, 0xFC, 0x21, 0x12, 0xA4, 0x42}, Bytes(20 + 0xFFFC - 8, 0), stun}, {stun.size()}, true, 1},
      {"reserved channel number", {Bytes{0x50, 0x00, 0x00, 0x00}}, {}, false},
      {"RTP-like first byte", {Bytes{0x80, 0x60, 0x00, 0x01}}, {}, false},
      {"STUN without the cookie", {Bytes{0x00, 0x01, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}}, {}, false},
      {"STUN length not a multiple of 4", {Bytes{0x00, 0x01, 0x00, 0x05, 0x21, 0x12, 0xA4, 0x42}}, {}, false},
      {"good message before garbage", {Cat({Channel(2), Bytes{0xFF, 0, 0, 0}})}, {6}, false},
  };
  for (const auto& c : cases) {
    TurnStreamReader reader;
    std::vector<size_t> got;
    std::vector<Bytes> reads = c.reads;
    if (reads.empty()) {
      // With no reads given, the case feeds `two` one byte per call, so every split point is
      // tried, inside the header and the padding included.
      for (uint8_t b : two) reads.push_back({b});
    }
    bool ok = true;
    for (const auto& r : reads) {
      // Feed is called before `&& ok`, so it runs for every read even after a false, and ok ends
      // false if any read returned false.
      ok = reader.Feed(r, [&](std::span<const uint8_t> m) { got.push_back(m.size()); }) && ok;
    }
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(got, c.sizes) << c.name;
    EXPECT_EQ(reader.skipped(), c.skipped) << c.name;
    if (c.ok) {
      // Nothing left buffered also shows that the padding of the last ChannelData was consumed.
      EXPECT_EQ(reader.buffered(), 0u) << c.name;
    } else {
      // A broken stream stays broken.
      EXPECT_FALSE(reader.Feed(stun, [](std::span<const uint8_t>) {})) << c.name;
    }
  }
}

TEST(TurnStreamReader, HandsOnTheBytesAsSent) {
  TurnStreamReader reader;
  const Bytes stun = Stun();
  std::vector<Bytes> got;
  // Channel(3) is 8 bytes on the stream. The reader hands on its 7 unpadded bytes, and the STUN
  // message must be found right after the padding.
  ASSERT_TRUE(reader.Feed(Cat({Channel(3, 0x11), stun}),
                          [&](std::span<const uint8_t> m) { got.emplace_back(m.begin(), m.end()); }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{0x40, 0x01, 0x00, 0x03, 0x11, 0x11, 0x11}));
  EXPECT_EQ(got[1], stun);
  // The bytes handed on must still parse as the STUN message that was sent.
  EXPECT_TRUE(StunMessage::Parse(got[1]));
}

TEST(TurnStreamReader, KeepsNoMoreThanTheBound) {
  // A peer announcing the longest STUN message and sending it slowly costs no more memory
  // than the bound.
  TurnStreamReader reader(64);
  // Declares length 0xFFFC, far above the 64-byte bound, so the reader starts skipping right after
  // these 8 header bytes.
  Bytes head = {0x00, 0x17, 0xFF, 0xFC, 0x21, 0x12, 0xA4, 0x42};
  ASSERT_TRUE(reader.Feed(head, [](std::span<const uint8_t>) {}));
  // 65 reads of 1000 bytes stay within the 65544 bytes still to skip, so each read is dropped and
  // nothing is buffered.
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(reader.Feed(Bytes(1000, 0), [](std::span<const uint8_t>) {}));
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(StreamFrame, PadsChannelDataOnly) {
  // One data byte makes 5 bytes, padded to 8 with zeros; an empty payload stays at 4; STUN is
  // never padded.
  EXPECT_EQ(StreamFrame(Bytes{0x40, 0x00, 0x00, 0x01, 0x17}), (Bytes{0x40, 0x00, 0x00, 0x01, 0x17, 0, 0, 0}));
  EXPECT_EQ(StreamFrame(Bytes{0x40, 0x00, 0x00, 0x00}).size(), 4u);
  const Bytes stun = Stun();
  EXPECT_EQ(StreamFrame(stun), stun);
}

}  // namespace
}  // namespace orvanta::rtc
