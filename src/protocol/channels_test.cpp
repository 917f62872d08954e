/*
 * Tests the channel records: chat text cleaning, draw message checks, clamp and clipboard limits,
 * lenient decoding of input, clip and control texts, and the exact bytes the encoder emits.
 * Encoding omits members marked kOmitEmpty when they are zero, empty or false. Members appear in
 * the order JsonFields lists them.
 */
#include "protocol/channels.h"

#include <gtest/gtest.h>

#include "protocol/control.h"

namespace orvanta::protocol {
namespace {

// The third case lists C0 and C1 controls, DEL, bidirectional marks, embeddings and isolates, the
// line and paragraph separators and U+FEFF, all of which are dropped.
TEST(CleanChatText, Rules) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\r\nhallo\tdaar\r\n", "hallo daar"},
      {"regel 1\nregel 2", "regel 1\nregel 2"},
      {"\x01\x1f\x7f\xc2\x85\u061c\u200e\u200f\u202a\u202e\u2066\u2069\u2028\u2029\ufeff", ""},
      {"a\xff\xfe" "b\xc3", "a\ufffdb\ufffd"},  // one U+FFFD per run of invalid bytes
      {"\ufffd\xff", "\ufffd\ufffd"},           // a real U+FFFD is kept beside the replacement
      {"  \u00a0\u3000x\u2003 ", "x"},           // Unicode white space is trimmed
      {"a\u200bb", "a\u200bb"},                  // other format characters stay
  };
  for (const Case& c : cases) EXPECT_EQ(CleanChatText(c.in), c.want) << c.in;

  // 1500 letters are cut at the 1000-character cap.
  EXPECT_EQ(CleanChatText(std::string(1500, 'x')), std::string(1000, 'x'));
  EXPECT_EQ(CleanChatText(std::string(999, ' ') + "y" + "zzz"), "y");  // 1000 kept, then trimmed
  std::string accents;
  for (int i = 0; i < 1200; ++i) accents += "\u00e9";
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "\u00e9";
  EXPECT_EQ(CleanChatText(accents), want);  // characters, not bytes
  EXPECT_EQ(CleanChatText(std::string(5, '\r') + std::string(1200, 'q')), std::string(1000, 'q'));  // dropped ones do not count
}

// Each text is decoded strictly with "k" required before Valid is asked, so decoding errors stay
// apart from rule failures. A null "pts" decodes to nullopt, which "pt" accepts, while an empty
// array counts as present and is refused.
TEST(DrawMsg, Valid) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"k":"pt","x":65535,"y":0,"c":3})", true},
      {R"({"k":"pt","x":65535,"y":0,"c":4})", false},
      {R"({"k":"pt","x":65536,"y":0})", false},
      {R"({"k":"pt","x":-1,"y":0})", false},
      {R"({"k":"pt","x":1,"y":1,"pts":[]})", false},
      {R"({"k":"pt","x":1,"y":1,"pts":null})", true},
      {R"({"k":"line","pts":[0,0]})", true},
      {R"({"k":"line","pts":[0,0,1]})", false},
      {R"({"k":"line","pts":[]})", false},
      {R"({"k":"line"})", false},
      {R"({"k":"line","pts":[0,0],"x":5})", false},
      {R"({"k":"line","pts":[0,65536]})", false},
      {R"({"k":"line","pts":[0,0],"c":-1})", false},
      {R"({"k":"clear"})", true},
      {R"({"k":"clear","c":1})", false},
      {R"({"k":"clear","pts":[]})", false},
      {R"({"k":"erase"})", false},
  };
  for (const Case& c : cases) {
    DrawMsg m;
    ASSERT_FALSE(json::DecodeStrict(c.text, m, DrawMsg::kRequired)) << c.text;
    EXPECT_EQ(m.Valid(), c.valid) << c.text;
  }
  // pts64 holds 64 values, the largest allowed count; pts66 holds 66, the next even count, which
  // is refused.
  std::string pts64 = R"({"k":"line","pts":[0)", pts66 = pts64;
  for (int i = 1; i < 64; ++i) pts64 += ",1";
  for (int i = 1; i < 66; ++i) pts66 += ",1";
  DrawMsg a, b;
  ASSERT_FALSE(json::DecodeStrict(pts64 + "]}", a));
  ASSERT_FALSE(json::DecodeStrict(pts66 + "]}", b));
  EXPECT_TRUE(a.Valid());
  EXPECT_FALSE(b.Valid());
}

TEST(Channels, ClampAndClipSizes) {
  EXPECT_EQ(Clamp(5, 0, 10), 5);
  EXPECT_EQ(Clamp(-5, 0, 10), 0);
  EXPECT_EQ(Clamp(50, 0, 10), 10);
  EXPECT_EQ(MaxClipSize("image/png"), 4193280);
  EXPECT_EQ(MaxClipSize("text/plain"), 1048576);
  EXPECT_EQ(MaxClipSize("image/jpeg"), 0);
  // Content types are compared exactly, so an upper-case spelling is not accepted.
  EXPECT_EQ(MaxClipSize("TEXT/PLAIN"), 0);
}

TEST(Channels, LenientInputAndClip) {
  InputMsg in;
  // Lenient decoding matches member names regardless of case, as "K" and "Code" show, and skips
  // unknown members such as "extra".
  ASSERT_FALSE(json::DecodeLenient(R"({"K":"mb","B":"l","D":true,"extra":[1,2],"Code":"KeyA"})", in));
  EXPECT_EQ(in.K, "mb");
  EXPECT_EQ(in.B, "l");
  EXPECT_TRUE(in.D);
  EXPECT_EQ(in.Code, "KeyA");
  // A fraction for an integer member, a value of the wrong JSON type, and text that is not JSON
  // all make decoding fail.
  for (const char* drop : {R"({"k":"mm","x":1.5})", R"({"k":"mm","x":"1"})", R"({"k":"txt","s":5})", "not json"}) {
    InputMsg m;
    EXPECT_TRUE(json::DecodeLenient(drop, m)) << drop;
  }
  ClipMsg clip;
  ASSERT_FALSE(json::DecodeLenient(R"({"k":"begin","id":3,"mime":"text/plain","size":12})", clip));
  EXPECT_EQ(clip.ID, 3);
  EXPECT_EQ(clip.Size, 12);
}

TEST(Channels, OutgoingBytes) {
  // "t" lacks kOmitEmpty, so an empty chat text is still written.
  EXPECT_EQ(*json::Encode(ChatMsg{"msg", ""}), R"({"k":"msg","t":""})");
  EXPECT_EQ(*json::Encode(ClipMsg{"ack", 4, "", 0}), R"({"k":"ack","id":4})");
  EXPECT_EQ(*json::Encode(ClipMsg{"too_big", 0, "image/png", 0}), R"({"k":"too_big","mime":"image/png"})");
  EXPECT_EQ(*json::Encode(ClipMsg{"begin", 1, "text/plain", 5}), R"({"k":"begin","id":1,"mime":"text/plain","size":5})");
  InputMsg in{"key", 0, 0, "", true, 0, -3, "ArrowLeft", ""};
  // Only non-zero members appear: D true and DY -3 are written, while X, Y, DX and the empty
  // strings are not.
  EXPECT_EQ(*json::Encode(in), R"({"k":"key","d":true,"dy":-3,"code":"ArrowLeft"})");
  DrawMsg d{"line", 0, 0, 2, std::vector<int64_t>{1, 2}};
  EXPECT_EQ(*json::Encode(d), R"({"k":"line","c":2,"pts":[1,2]})");
}

TEST(Control, LenientDecoding) {
  ControlMsg m;
  ASSERT_FALSE(json::DecodeLenient(R"({"k":"monitor"})", m));
  EXPECT_EQ(m.I, 0);
  ControlMsg q;
  ASSERT_FALSE(json::DecodeLenient(R"({"k":"quality","fps":29.7,"kbps":1500})", q));
  // FPS is a double, so 29.7 is kept and reads 29 only after the cast. Kbps, an integer, refuses
  // 1500.5 below.
  EXPECT_EQ(static_cast<int64_t>(q.FPS), 29);
  EXPECT_EQ(q.Kbps, 1500);
  for (const char* drop : {R"({"k":"quality","kbps":1500.5})", R"({"k":"monitor","i":1.0})", R"({"k":"view","on":1})"}) {
    ControlMsg d;
    EXPECT_TRUE(json::DecodeLenient(drop, d)) << drop;
  }
  ControlMsg unknown;
  // An unknown kind still decodes, and "Mode" fills Mode just as "K" fills K.
  EXPECT_FALSE(json::DecodeLenient(R"({"k":"future","Mode":"x","whatever":{"a":[]}})", unknown));
  EXPECT_EQ(unknown.Mode, "x");
}

TEST(Control, OutgoingBytes) {
  ControlMsg mon;
  mon.K = "monitors";
  mon.List = {Monitor{0, 1920, 1080, true}, Monitor{1, 1280, 1024, false}};
  // Monitor members have no kOmitEmpty, so index 0 and primary false are written.
  EXPECT_EQ(*json::Encode(mon), R"({"k":"monitors","list":[{"i":0,"w":1920,"h":1080,"primary":true},)"
                                R"({"i":1,"w":1280,"h":1024,"primary":false}]})");
  ControlMsg caps;
  caps.K = "caps";
  caps.Block = true;
  caps.AllMon = true;
  EXPECT_EQ(*json::Encode(caps), R"({"k":"caps","block":true,"all_mon":true})");
  caps.Modes = {"normal", "safe"};
  caps.Privacy = true;
  // Members follow the field order, so "modes" comes before "block" although it was set later.
  EXPECT_EQ(*json::Encode(caps), R"({"k":"caps","modes":["normal","safe"],"block":true,"all_mon":true,"privacy":true})");
  ControlMsg stats;
  stats.K = "stats";
  stats.FPS = 24.5;
  stats.CPU = 3.1;
  EXPECT_EQ(*json::Encode(stats), R"({"k":"stats","fps":24.5,"cpu":3.1})");
  ControlMsg all{};
  all.K = "x";
  all.FPS = 1;
  all.Kbps = 2;
  all.I = 3;
  all.EncMs = 4.25;
  all.Reason = "r";
  all.Mode = "m";
  all.On = true;
  EXPECT_EQ(*json::Encode(all), R"({"k":"x","fps":1,"kbps":2,"i":3,"enc_ms":4.25,"reason":"r","mode":"m","on":true})");
  ControlMsg view;
  view.K = "view";
  // Everything but "k" is zero or empty, so nothing else is written.
  EXPECT_EQ(*json::Encode(view), R"({"k":"view"})");
}

}  // namespace
}  // namespace orvanta::protocol
