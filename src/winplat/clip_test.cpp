#include <gtest/gtest.h>

#include <map>

#include "agent/channels/clipboard.h"
#include "agent/channels/dib.h"
#include "testplat/channels.h"
#include "winplat/clip.h"
#include "winplat/log_testing.h"

namespace orvanta::winplat {
namespace {

constexpr uint32_t kPng = 0xC123;

// A clipboard in memory: formats with their bytes, or a result code to answer with.
struct FakeNative : ClipNative {
  std::map<uint32_t, Bytes> formats;
  std::map<uint32_t, int> failGet;
  int setResult = kClipOK;
  uint32_t seq = 7;
  std::vector<std::pair<uint32_t, size_t>> asked;  // format, maximum

  uint32_t Seq() override { return seq; }
  uint32_t PngFormat() override { return kPng; }
  int Get(uint32_t format, size_t max, Bytes& out) override {
    asked.emplace_back(format, max);
    if (auto f = failGet.find(format); f != failGet.end()) return f->second;
    auto it = formats.find(format);
    if (it == formats.end()) return kClipAbsent;
    if (it->second.size() > max) return kClipTooLarge;
    out = it->second;
    return kClipOK;
  }
  int Set(Part first, Part second, uint32_t& s) override {
    if (setResult != kClipOK) return setResult;
    formats.clear();
    formats[first.format].assign(first.data.begin(), first.data.end());
    if (second.format != 0) formats[second.format].assign(second.data.begin(), second.data.end());
    s = ++seq;
    return kClipOK;
  }
};

Bytes units(std::u16string_view w) {
  Bytes b;
  for (char16_t u : w) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

agent::Picture twoPixels() { return agent::Picture{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}}; }

TEST(ClipText, LineEndsAndUnits) {
  struct Case {
    std::u16string clip;
    std::string read;
  };
  const Case reads[] = {
      {u"a\r\nb\r\n", "a\nb\n"},
      {u"a\nb", "a\nb"},
      {u"stop\0verder", "stop"},
      {u"x\xD800y", "x\xEF\xBF\xBDy"},
      {u"\x20AC", "\xE2\x82\xAC"},
  };
  for (const Case& c : reads) EXPECT_EQ(ClipTextFromUnits(units(c.clip)), c.read);
  // An odd trailing byte is no unit.
  Bytes odd = units(u"ab");
  odd.push_back('c');
  EXPECT_EQ(ClipTextFromUnits(odd), "ab");

  // Written text gets CR LF everywhere, never a doubled CR, and a terminating zero unit.
  for (std::string_view in : {"a\nb\r\nc\n", "a\r\nb\nc\r\n"})
    EXPECT_EQ(ClipTextToUnits(in), units(std::u16string_view(u"a\r\nb\r\nc\r\n\0", 10))) << in;
}

TEST(ClipRead, FormatOrderAndLimits) {
  FakeNative n;
  Clipboard cb(n);
  EXPECT_EQ(cb.Read().value(), std::nullopt);

  // A picture: PNG bytes win over a bitmap.
  const Bytes dib = agent::EncodeDIB(twoPixels());
  n.formats = {{kPng, {1, 2, 3}}, {kCfDib, dib}};
  auto r = cb.Read().value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mime, "image/png");
  EXPECT_EQ(r->data, (Bytes{1, 2, 3}));
  EXPECT_FALSE(r->picture);

  // A CF_DIBV5 that cannot be decoded gives way to the CF_DIB.
  n.formats = {{kCfDibV5, {1, 2}}, {kCfDib, dib}};
  r = cb.Read().value();
  ASSERT_TRUE(r && r->picture);
  EXPECT_TRUE(r->data.empty());
  EXPECT_EQ(r->picture->pix, twoPixels().pix);
  n.formats = {{kCfDibV5, {1, 2}}};
  EXPECT_EQ(cb.Read().value(), std::nullopt);

  // Text before all, with the limits asked of the native side.
  n.asked.clear();
  n.formats = {{kCfUnicodeText, units(u"hoi\r\n")}, {kPng, {1}}};
  r = cb.Read().value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mime, "text/plain");
  EXPECT_EQ(str(r->data), "hoi\n");
  EXPECT_EQ(n.asked, (std::vector<std::pair<uint32_t, size_t>>{{kCfUnicodeText, kClipTextMax}}));
  n.asked.clear();
  n.formats = {{kCfDib, {1}}};
  (void)cb.Read();
  EXPECT_EQ(n.asked, (std::vector<std::pair<uint32_t, size_t>>{
                         {kCfUnicodeText, kClipTextMax}, {kPng, kClipPngMax}, {kCfDibV5, kClipBitmapMax}, {kCfDib, kClipBitmapMax}}));

  // A text of under one unit is nothing, and no other format is tried.
  n.formats = {{kCfUnicodeText, {'a'}}, {kPng, {1}}};
  EXPECT_EQ(cb.Read().value(), std::nullopt);
}

TEST(ClipRead, Failures) {
  FakeNative n;
  Clipboard cb(n);
  n.formats = {{kCfUnicodeText, Bytes(kClipTextMax + 2, 'a')}};
  EXPECT_EQ(cb.Read().error().text(), "te groot");
  n.formats = {{kCfDib, agent::EncodeDIB(twoPixels())}};
  n.failGet = {{kPng, kClipBusy}};
  EXPECT_EQ(cb.Read().error().text(), "klembord niet te lezen");
}

// A local content over the read limit reaches the console as "too_big" of its type, with
// the log line, as one too large to send does; it is not read again until it changes.
TEST(ClipRead, TooLargeToReadIsAnnounced) {
  struct Case {
    uint32_t format;
    size_t size;
    const char* want;
    const char* line;
  };
  const Case cases[] = {
      // 1,048,577 characters: 2,097,156 bytes of UTF-16 with the zero unit.
      {kCfUnicodeText, 2 * 1'048'577 + 2, R"({"k":"too_big","mime":"text/plain"})",
       "[klembord] naar de operator: tekst te groot, niet verstuurd\n"},
      {kPng, kClipPngMax + 1, R"({"k":"too_big","mime":"image/png"})",
       "[klembord] naar de operator: afbeelding te groot, niet verstuurd\n"},
      {kCfDib, kClipBitmapMax + 1, R"({"k":"too_big","mime":"image/png"})",
       "[klembord] naar de operator: afbeelding te groot, niet verstuurd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeNative n;
    Clipboard cb(n);
    FakeClock clock;
    testplat::RecordingSender tx;
    KeptLog out;
    std::stop_source done;
    agent::ClipSession s(cb, tx, out, done.get_token(), clock);
    s.Start();
    ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + agent::kClipPollEvery));
    n.formats = {{c.format, Bytes(c.size, 'a')}};
    ++n.seq;
    for (int i = 0; i < 5; ++i) {
      clock.Advance(agent::kClipPollEvery);
      ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + agent::kClipPollEvery));
    }
    EXPECT_EQ(tx.Texts(), std::vector<std::string>{c.want});
    EXPECT_EQ(out.Text(), c.line);
    done.request_stop();
  }
}

// The owner thread's steps and the writer's time-out in every order: each write is either
// the writer's (its outcome returned) or late (hidden), never neither.
TEST(WriteHandOff, TheWriterAndTheOwnerThreadAgreeInEveryOrder) {
  using O = WriteHandOff::Outcome;
  struct Case {
    const char* name;
    const char* order;  // B Begin, F Finish, G GiveUp
    bool written;       // Begin let the owner write
    bool late;          // Finish reported the writer gone
    bool writers;       // GiveUp returned the outcome
  };
  const Case cases[] = {
      {"given up before the owner came", "GBF", false, false, false},
      {"given up while writing", "BGF", true, true, false},
      {"finished just as the wait ran out", "BFG", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHandOff h;
    bool written = false, late = false;
    std::optional<O> mine;
    for (const char* step = c.order; *step; ++step) {
      if (*step == 'B') written = h.Begin();
      if (*step == 'F' && written) late = h.Finish({kClipOK, 42});
      if (*step == 'G') mine = h.GiveUp();
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(late, c.late);
    ASSERT_EQ(mine.has_value(), c.writers);
    if (mine) {
      EXPECT_EQ(mine->result, kClipOK);
      EXPECT_EQ(mine->seq, 42u);
    }
  }
}

TEST(ClipWrite, TextPictureAndRefusals) {
  FakeNative n;
  Clipboard cb(n);
  agent::ClipData text{"text/plain", Bytes{'a', '\n'}, nullptr};
  EXPECT_EQ(cb.Write(text).value(), 8u);
  EXPECT_EQ(n.formats[kCfUnicodeText], units(std::u16string_view(u"a\r\n\0", 4)));

  // A picture lands as both PNG and a bitmap that programs reading bitmaps can paste.
  auto pic = std::make_shared<agent::Picture>(twoPixels());
  EXPECT_EQ(cb.Write({"image/png", {9, 9}, pic}).value(), 9u);
  EXPECT_EQ(n.formats[kPng], (Bytes{9, 9}));
  EXPECT_EQ(agent::DecodeDIB(n.formats[kCfDib]).value().pix, pic->pix);

  EXPECT_EQ(cb.Write({"image/png", {}, pic}).error().text(), "afbeelding ontbreekt");
  EXPECT_EQ(cb.Write({"image/png", {1}, nullptr}).error().text(), "afbeelding ontbreekt");
  EXPECT_EQ(cb.Write({"text/html", {1}, nullptr}).error().text(), "onbekende soort");
  for (int r : {kClipBusy, kClipSetFailed, kClipNoOwner, kClipTimedOut, kClipStuck}) {
    n.setResult = r;
    EXPECT_EQ(cb.Write(text).error().text(), "klembord niet te zetten") << r;
  }
}

TEST(ClipLateWrites, TheChangeOfALateWriteIsHidden) {
  LateWrites late;
  EXPECT_EQ(late.Map(5), 5u);
  late.Record(5, 8);
  EXPECT_EQ(late.Map(8), 5u);  // the channel keeps seeing the number it knew
  EXPECT_EQ(late.Map(9), 9u);  // a later change by the local user shows
  EXPECT_EQ(late.Map(5), 5u);
}

}  // namespace
}  // namespace orvanta::winplat
