/*
 * Checks the STUN codec against sample datagrams and against its own output. It covers parsing and
 * the attribute getters, short-term and long-term MESSAGE-INTEGRITY, byte-exact re-encoding, and
 * the method and class bits in the type field. It also covers refusal of malformed datagrams and
 * the comprehension-required range. Hex builds the fixed datagrams; each test either parses them
 * with StunMessage::Parse and reads the result back, or encodes a built message and parses that
 * output.
 */
#include "rtc/layers/stun.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvanta::rtc {
namespace {

// Turns whitespace-separated hex tokens into bytes; std::stoul throws on a token that is not hex,
// so a typo in a sample fails the test instead of yielding a shorter vector.
std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// The sample messages of the STUN test-vector document.
const std::vector<uint8_t> kRequest = Hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    " 80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    " 00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    " 00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    " 00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    " 80 28 00 04 e5 7a 3b cf");
const std::vector<uint8_t> kResponseV4 = Hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    " 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    " 00 20 00 08 00 01 a1 47 e1 12 a6 43"
    " 00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    " 80 28 00 04 c0 7d 4c 96");
const std::vector<uint8_t> kResponseV6 = Hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    " 80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    " 00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    " 00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    " 80 28 00 04 c8 fb 0b 4c");
const std::vector<uint8_t> kLongTerm = Hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    " 00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    " 00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    " 00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    " 00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");
constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Stun, SampleRequestReadsAndVerifies) {
  auto msg = StunMessage::Parse(kRequest);
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->method, stun::kBinding);
  EXPECT_EQ(msg->cls, StunClass::Request);
  EXPECT_EQ(msg->GetString(stun::kUsername), "evtj:h6vY");
  EXPECT_EQ(msg->GetString(stun::kSoftware), "STUN test client");
  EXPECT_EQ(msg->GetU32(stun::kPriority), 0x6e0001ffu);
  EXPECT_EQ(msg->GetU64(stun::kIceControlled), 0x932ff9b151263b36u);
  EXPECT_TRUE(msg->HasFingerprint());
  // The short-term key here is the password's bytes passed as they are.
  EXPECT_TRUE(msg->CheckIntegrity(AsBytes(kShortTermPassword)));
  // This key differs from the real password only in the case of its last letter.
  EXPECT_FALSE(msg->CheckIntegrity(AsBytes("VOkJxbRl1RmTxUk/WvJxBT")));
  EXPECT_TRUE(msg->UnknownRequired().empty());
}

TEST(Stun, SampleResponsesGiveTheMappedAddress) {
  auto v4 = StunMessage::Parse(kResponseV4);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->cls, StunClass::Success);
  EXPECT_TRUE(v4->CheckIntegrity(AsBytes(kShortTermPassword)));
  auto mapped = v4->GetXorAddress(stun::kXorMappedAddress);
  ASSERT_TRUE(mapped);
  // GetXorAddress removes the magic-cookie mask before ToString formats address and port.
  EXPECT_EQ(mapped->ToString(), "192.0.2.1:32853");

  // IPv6 is read and verified, but this stack has no use for the address.
  auto v6 = StunMessage::Parse(kResponseV6);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->CheckIntegrity(AsBytes(kShortTermPassword)));
  // Parse accepts the IPv6 response and its integrity holds, but GetXorAddress returns nullopt for
  // an IPv6 family.
  EXPECT_FALSE(v6->GetXorAddress(stun::kXorMappedAddress));
}

TEST(Stun, LongTermCredentialsReproduceTheSample) {
  auto msg = StunMessage::Parse(kLongTerm);
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->HasFingerprint());
  EXPECT_EQ(msg->GetString(stun::kRealm), "example.org");
  EXPECT_EQ(msg->GetString(stun::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  // The password after SASLprep.
  auto key = LongTermKey(*msg->GetString(stun::kUsername), "example.org", "TheMatrIX");
  EXPECT_TRUE(msg->CheckIntegrity(key));
  // Case matters: the lowercase password gives a different MD5 key, so the check fails.
  EXPECT_FALSE(msg->CheckIntegrity(LongTermKey(*msg->GetString(stun::kUsername), "example.org", "thematrix")));

  // Building the same request gives the same bytes (zero padding, integrity last).
  StunMessage again(stun::kBinding, StunClass::Request, msg->tid);
  again.AddString(stun::kUsername, *msg->GetString(stun::kUsername));
  again.AddString(stun::kNonce, "f//499k954d6OL34oL9FSTvy64sA");
  again.AddString(stun::kRealm, "example.org");
  EXPECT_EQ(again.Encode(key), kLongTerm);
}

TEST(Stun, BuiltMessagesRoundTrip) {
  struct Case {
    uint16_t method;
    StunClass cls;
    uint16_t wire_type;
  };
  // wire_type puts the class bits between the method bits: Allocate 0x003 as Error adds 0x010 and
  // 0x100, giving 0x0113; Send 0x006 as Indication adds only 0x010, giving 0x0016.
  for (const Case& c : {Case{stun::kBinding, StunClass::Request, 0x0001}, Case{stun::kBinding, StunClass::Success, 0x0101},
                        Case{stun::kAllocate, StunClass::Error, 0x0113}, Case{stun::kSend, StunClass::Indication, 0x0016},
                        Case{stun::kData, StunClass::Indication, 0x0017}, Case{stun::kCreatePermission, StunClass::Request, 0x0008}}) {
    StunMessage m(c.method, c.cls, TransactionId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // 0x0A4D0002 read byte by byte is 10, 77, 0, 2, which is the address the ToString check below
    // expects.
    m.AddXorAddress(stun::kXorPeerAddress, Endpoint4{0x0A4D0002, 50000});
    m.AddBytes(stun::kData_, AsBytes("abcde"));
    m.AddErrorCode(438, "Stale Nonce");
    m.AddEmpty(stun::kUseCandidate);
    // With both a key and fingerprint set, the output ends with MESSAGE-INTEGRITY then
    // FINGERPRINT, so the parse below exercises both.
    auto wire = m.Encode(AsBytes("key"), true);
    EXPECT_EQ((wire[0] << 8) | wire[1], c.wire_type);
    auto back = StunMessage::Parse(wire);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->method, c.method);
    EXPECT_EQ(back->cls, c.cls);
    EXPECT_EQ(back->GetXorAddress(stun::kXorPeerAddress)->ToString(), "10.77.0.2:50000");
    EXPECT_EQ(back->GetString(stun::kData_), "abcde");
    EXPECT_EQ(back->GetErrorCode()->code, 438);
    EXPECT_EQ(back->GetErrorCode()->reason, "Stale Nonce");
    EXPECT_TRUE(back->Has(stun::kUseCandidate));
    EXPECT_TRUE(back->CheckIntegrity(AsBytes("key")));
    EXPECT_FALSE(back->CheckIntegrity(AsBytes("other")));

    // Any changed byte before FINGERPRINT is caught.
    auto flipped = wire;
    // Byte 30 lies inside the XOR-PEER-ADDRESS value (20-byte header, 4-byte attribute header,
    // 8-byte value), so Parse refuses the datagram on the FINGERPRINT mismatch.
    flipped[30] ^= 0x01;
    EXPECT_FALSE(StunMessage::Parse(flipped));
  }
}

TEST(Stun, MalformedDatagramsAreRefused) {
  // A request whose only attribute is SOFTWARE "abc", padded to 4 bytes; its length field is 8 and
  // its attribute header takes bytes 20 to 23.
  auto good = [] {
    StunMessage m(stun::kBinding, StunClass::Request, TransactionId{});
    m.AddString(stun::kSoftware, "abc");
    return m.Encode();
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  // b[3] is the low byte of the message length: adding 4 claims 12 bytes where 8 exist, and
  // subtracting 1 gives 7, which is not a multiple of 4. Setting b[23] to 9 makes the attribute
  // claim more than its 4 remaining bytes.
  const Case cases[] = {
      {"short header", [](auto& b) { b.resize(19); }},
      {"top bits set", [](auto& b) { b[0] |= 0x80; }},
      {"wrong cookie", [](auto& b) { b[4] ^= 1; }},
      {"length beyond datagram", [](auto& b) { b[3] += 4; }},
      {"length not a multiple of 4", [](auto& b) { b[3] -= 1; }},
      {"attribute overruns", [](auto& b) { b[23] = 9; }},
      {"trailing bytes", [](auto& b) { b.push_back(0); }},
      {"bad fingerprint", [](auto& b) {
         // This message carries only FINGERPRINT; flipping its last byte breaks the CRC.
         StunMessage m(stun::kBinding, StunClass::Request, TransactionId{});
         b = m.Encode({}, true);
         b.back() ^= 1;
       }},
      {"attribute after fingerprint", [](auto& b) {
         StunMessage m(stun::kBinding, StunClass::Request, TransactionId{});
         b = m.Encode({}, true);
         // Appends a zero-length SOFTWARE header after FINGERPRINT and adds its 4 bytes to the
         // length field, so only the placement is wrong.
         for (uint8_t x : {0x80, 0x22, 0x00, 0x00}) b.push_back(x);
         b[3] += 4;
       }},
  };
  for (const auto& c : cases) {
    auto bytes = good();
    // The unmutated bytes must parse, so each refusal below comes from its mutation alone.
    ASSERT_TRUE(StunMessage::Parse(bytes));
    c.mutate(bytes);
    EXPECT_FALSE(StunMessage::Parse(bytes)) << c.name;
  }
}

TEST(Stun, UnknownAttributesByComprehensionRange) {
  StunMessage m(stun::kBinding, StunClass::Request, TransactionId{});
  m.AddU32(0x7777, 1);       // comprehension-required, unknown
  m.AddU32(0xC001, 1);       // comprehension-optional: ignored
  m.AddU32(stun::kPriority, 1);
  m.AddU32(0x7777, 2);
  // 0x7777 appears twice but is listed once; 0xC001 is at or above 0x8000, and PRIORITY is known,
  // so neither of them is listed.
  auto back = StunMessage::Parse(m.Encode(AsBytes("k"), true));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UnknownRequired(), std::vector<uint16_t>{0x7777});

  // Attributes after MESSAGE-INTEGRITY are not covered by it and are dropped.
  StunMessage signed_msg(stun::kBinding, StunClass::Request, TransactionId{});
  signed_msg.AddU32(stun::kPriority, 5);
  auto wire = signed_msg.Encode(AsBytes("k"));
  // Appends a PRIORITY attribute with value 9 after MESSAGE-INTEGRITY and adds its 8 bytes to the
  // length field; the parse keeps the earlier value 5, and the integrity check still passes.
  for (uint8_t x : {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 9}) wire.push_back(x);
  wire[3] += 8;
  auto parsed = StunMessage::Parse(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetU32(stun::kPriority), 5u);
  EXPECT_TRUE(parsed->CheckIntegrity(AsBytes("k")));
}

}  // namespace
}  // namespace orvanta::rtc
