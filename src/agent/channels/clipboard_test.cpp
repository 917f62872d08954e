#include "agent/channels/clipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/channels/dib.h"
#include "agent/channels/channel_testing.h"
#include "testplat/channels.h"
#include "testplat/testplat.h"

namespace orvanta::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;
using std::chrono::seconds;

ClipData Text(std::string s) { return {"text/plain", ToBytes(s), nullptr}; }

using testing::Pattern;

std::string Begin(int64_t id, std::string_view mime, int64_t size) {
  return R"({"k":"begin","id":)" + std::to_string(id) + R"(,"mime":")" + std::string(mime) + R"(","size":)" +
         std::to_string(size) + "}";
}
std::string End(int64_t id) { return R"({"k":"end","id":)" + std::to_string(id) + "}"; }
std::string Ack(int64_t id) { return R"({"k":"ack","id":)" + std::to_string(id) + "}"; }
std::string Nack(int64_t id) { return R"({"k":"nack","id":)" + std::to_string(id) + "}"; }

class ClipTest : public ::testing::Test {
 protected:
  ClipTest() : t0(clock.Monotonic()) {}

  std::unique_ptr<ClipSession> Open() {
    return std::make_unique<ClipSession>(cb, tx, out, done.get_token(), clock);
  }
  // Starts the worker and waits until it sleeps for its first tick.
  void StartAndSettle(ClipSession& s) {
    s.Start();
    ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + kClipPollEvery));
  }
  // One tick of the poller; returns when the worker sleeps for the next one.
  void Tick() {
    clock.Advance(kClipPollEvery);
    ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + kClipPollEvery));
  }

  FakeClock clock;
  const MonoTime t0;
  testplat::MemClipboard cb;
  testplat::RecordingSender tx;
  testplat::TextSink out;
  std::stop_source done;
};

TEST_F(ClipTest, LocalTextGoesOutInPiecesThenWaits) {
  auto s = Open();
  StartAndSettle(*s);
  cb.Set(Text(std::string(40000, 'a')));
  Tick();
  const auto msgs = tx.Messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].data, Begin(1, "text/plain", 40000));
  EXPECT_TRUE(msgs[1].binary && msgs[2].binary && msgs[3].binary);
  EXPECT_EQ(msgs[1].data.size(), 16384u);
  EXPECT_EQ(msgs[2].data.size(), 16384u);
  EXPECT_EQ(msgs[3].data, std::string(40000 - 2 * 16384, 'a'));
  EXPECT_EQ(msgs[4].data, End(1));
  EXPECT_EQ(out.Text(), "[klembord] naar de operator: tekst, 40000 bytes\n");

  // The next change goes out at the next tick, 300 ms later; the id counts on.
  cb.Set(Text("b"));
  Tick();
  EXPECT_THAT(tx.Texts(), ElementsAre(Begin(1, "text/plain", 40000), End(1), Begin(2, "text/plain", 1), End(2)));
}

TEST_F(ClipTest, PictureWaitsASecondAndCrossesAsFreshPNG) {
  auto s = Open();
  StartAndSettle(*s);
  // A picture as the platform reads it from a bitmap: no PNG bytes yet.
  auto pic = std::make_shared<const Picture>(Pattern(30, 20));
  cb.Set({"image/png", {}, pic});
  Tick();
  auto msgs = tx.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  auto back = DecodePNG(ToBytes(msgs[1].data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pix, pic->pix);
  EXPECT_EQ(msgs[0].data, Begin(1, "image/png", int64_t(msgs[1].data.size())));

  cb.Set(Text("later"));
  Tick();
  Tick();
  Tick();  // 900 ms after the picture: still waiting
  EXPECT_EQ(tx.Messages().size(), 3u);
  Tick();
  EXPECT_EQ(tx.Messages().size(), 6u);
}

TEST_F(ClipTest, ContentAlreadyThereIsNotSent) {
  cb.Set(Text("old"));
  auto s = Open();
  StartAndSettle(*s);
  Tick();
  Tick();
  EXPECT_THAT(tx.Messages(), IsEmpty());
  EXPECT_EQ(cb.Reads(), 0);
}

TEST_F(ClipTest, TooBigLocalTextIsAnnouncedOnce) {
  auto s = Open();
  StartAndSettle(*s);
  cb.Set(Text(std::string(1'048'577, 'x')));
  Tick();
  EXPECT_THAT(tx.Texts(), ElementsAre(R"({"k":"too_big","mime":"text/plain"})"));
  EXPECT_EQ(out.Text(), "[klembord] naar de operator: tekst te groot, niet verstuurd\n");
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(cb.Reads(), 1);
  EXPECT_EQ(tx.Messages().size(), 1u);
}

TEST_F(ClipTest, FailedReadIsNotRetriedUntilTheClipboardChanges) {
  auto s = Open();
  StartAndSettle(*s);
  cb.FailRead(Error("bezet"));
  cb.Set(Text("x"));
  Tick();
  Tick();
  EXPECT_EQ(cb.Reads(), 1);
  cb.FailRead({});
  cb.Set(Text("y"));
  Tick();
  EXPECT_THAT(tx.Texts(), ElementsAre(Begin(1, "text/plain", 1), End(1)));
}

TEST_F(ClipTest, PollingPausesWhileTheChannelIsFull) {
  auto s = Open();
  StartAndSettle(*s);
  tx.SetBuffered(kClipBufferedHigh + 1);
  cb.Set(Text("x"));
  Tick();
  EXPECT_EQ(cb.Reads(), 0);
  tx.SetBuffered(kClipBufferedHigh);
  Tick();
  EXPECT_EQ(cb.Reads(), 1);
}

TEST_F(ClipTest, SenderWaitsForTheBufferAndGivesUpAfter30s) {
  auto s = Open();
  StartAndSettle(*s);
  // Every message fills the channel's buffer.
  tx.OnSend([&](const auto&) { tx.SetBuffered(kClipBufferedHigh + 1); });
  cb.Set(Text(std::string(20000, 'z')));
  clock.Advance(kClipPollEvery);
  ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + kClipDrainStep));  // before the first piece
  tx.SetBuffered(0);
  clock.Advance(kClipDrainStep);
  ASSERT_TRUE(tx.WaitForCount(2));
  ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + kClipDrainStep));  // before the second piece
  clock.Advance(kClipDrainLimit);
  ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + kClipPollEvery));
  const auto msgs = tx.Messages();
  ASSERT_EQ(msgs.size(), 2u);  // "begin" and one piece; no "end"
  EXPECT_EQ(msgs[0].data, Begin(1, "text/plain", 20000));
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ClipTest, DoneEndsAWaitingSender) {
  auto s = Open();
  StartAndSettle(*s);
  tx.OnSend([&](const auto&) { tx.SetBuffered(kClipBufferedHigh + 1); });
  cb.Set(Text("q"));
  clock.Advance(kClipPollEvery);
  ASSERT_TRUE(clock.WaitForDeadline(clock.Monotonic() + kClipDrainStep));
  done.request_stop();
  s.reset();  // joins the worker
  EXPECT_EQ(tx.Messages().size(), 1u);
}

TEST_F(ClipTest, TextFromTheConsoleIsWrittenAndNotSentBack) {
  auto s = Open();
  StartAndSettle(*s);
  s->HandleText(Begin(5, "text/plain", 12));
  s->HandleBinary(ToBytes("hello "));
  s->HandleBinary(ToBytes("world!"));
  s->HandleText(End(5));
  ASSERT_TRUE(tx.WaitForCount(1));
  EXPECT_THAT(tx.Texts(), ElementsAre(Ack(5)));
  ASSERT_EQ(cb.Writes().size(), 1u);
  EXPECT_EQ(AsText(cb.Writes()[0].data), "hello world!");
  EXPECT_TRUE(out.WaitFor("[klembord] van de operator: tekst, 12 bytes\n"));
  Tick();
  Tick();
  EXPECT_EQ(tx.Messages().size(), 1u);
  EXPECT_EQ(cb.Reads(), 0);
}

TEST_F(ClipTest, PictureFromTheConsoleIsReencoded) {
  auto s = Open();
  StartAndSettle(*s);
  const Picture pic = Pattern(40, 3);
  Bytes png = *EncodePNG(pic, kMaxClipPNG);
  s->HandleText(Begin(1, "image/png", int64_t(png.size())));
  for (size_t at = 0; at < png.size(); at += 100) {
    s->HandleBinary(std::span(png).subspan(at, std::min<size_t>(100, png.size() - at)));
  }
  s->HandleText(End(1));
  ASSERT_TRUE(cb.WaitForWrites(1));
  const ClipData w = cb.Writes()[0];
  EXPECT_EQ(w.mime, "image/png");
  ASSERT_TRUE(w.picture);
  EXPECT_EQ(w.picture->pix, pic.pix);
  EXPECT_EQ(DecodePNG(w.data)->pix, pic.pix);
  ASSERT_TRUE(tx.WaitForCount(1));
  EXPECT_THAT(tx.Texts(), ElementsAre(Ack(1)));
}

// Messages from the console, handled before the worker runs; the worker then writes the
// one content left in its queue.
struct Step {
  bool binary;
  std::string data;
};
Step T(std::string s) { return {false, std::move(s)}; }
Step B(std::string s) { return {true, std::move(s)}; }
Step B(size_t n) { return {true, std::string(n, 'p')}; }

struct IncomingCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> sent;     // texts the agent sent
  std::vector<std::string> written;  // clipboard writes
  std::string log;
  bool failWrite = false;
};

class ClipIncoming : public ClipTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(ClipIncoming, Answers) {
  const IncomingCase& c = GetParam();
  if (c.failWrite) cb.FailWrite(Error("geen toegang"));
  auto s = Open();
  for (const Step& st : c.steps) {
    if (st.binary) {
      s->HandleBinary(ToBytes(st.data));
    } else {
      s->HandleText(st.data);
    }
  }
  StartAndSettle(*s);  // a queued content is applied before the worker first sleeps
  EXPECT_EQ(tx.Texts(), c.sent);
  std::vector<std::string> written;
  for (const ClipData& d : cb.Writes()) written.emplace_back(AsText(d.data));
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(out.Text(), c.log);
}

std::string TooWidePNG() {
  Bytes png = *EncodePNG(Picture{1, 1, {1, 2, 3, 4}}, kMaxClipPNG);
  testing::SetPNGSize(png, 8193, 1);
  return std::string(png.begin(), png.end());
}

const IncomingCase kIncoming[] = {
    {"whole text", {T(Begin(3, "text/plain", 4)), B("abcd"), T(End(3))}, {Ack(3)}, {"abcd"},
     "[klembord] van de operator: tekst, 4 bytes\n"},
    {"names in any case", {T(R"({"K":"begin","ID":7,"Mime":"text/plain","SIZE":2,"x":1})"), B("ok"), T(R"({"k":"end","Id":7})")},
     {Ack(7)}, {"ok"}, "[klembord] van de operator: tekst, 2 bytes\n"},
    {"highest id", {T(Begin(1 << 30, "text/plain", 1)), B("z"), T(End(1 << 30))}, {Ack(1 << 30)}, {"z"},
     "[klembord] van de operator: tekst, 1 bytes\n"},
    {"short of the size", {T(Begin(1, "text/plain", 12)), B(10), T(End(1))}, {Nack(1)}, {}, ""},
    {"other type", {T(Begin(1, "text/html", 3)), B(3), T(End(1))}, {}, {}, ""},
    {"size 0", {T(Begin(1, "text/plain", 0)), T(End(1))}, {}, {}, ""},
    {"id 0", {T(Begin(0, "text/plain", 3)), B(3), T(End(0))}, {}, {}, ""},
    {"id too high", {T(Begin((1 << 30) + 1, "text/plain", 3)), B(3), T(End((1 << 30) + 1))}, {}, {}, ""},
    {"text over its limit", {T(Begin(1, "text/plain", 1'048'577)), B(3), T(End(1))}, {}, {}, ""},
    {"refused begin drops the transfer in progress",
     {T(Begin(1, "text/plain", 3)), B(3), T(Begin(2, "text/plain", 0)), T(End(1))}, {}, {}, ""},
    {"fifth begin in a window drops the transfer in progress",
     {T(Begin(1, "text/plain", 1)), T(Begin(2, "text/plain", 1)), T(Begin(3, "text/plain", 1)),
      T(Begin(4, "text/plain", 1)), B(1), T(Begin(5, "text/plain", 1)), T(End(4)), B(1), T(End(5))},
     {}, {}, ""},
    {"new begin replaces the transfer",
     {T(Begin(1, "text/plain", 3)), B("abc"), T(Begin(2, "text/plain", 2)), B("de"), T(End(1)), T(End(2))},
     {Ack(2)}, {"de"}, "[klembord] van de operator: tekst, 2 bytes\n"},
    {"end of another id is ignored",
     {T(Begin(1, "text/plain", 6)), B("abc"), T(End(2)), B("def"), T(End(1))}, {Ack(1)}, {"abcdef"},
     "[klembord] van de operator: tekst, 6 bytes\n"},
    {"oversized piece drops the transfer", {T(Begin(1, "image/png", 20000)), B(16385), T(End(1))}, {}, {}, ""},
    {"empty piece drops the transfer", {T(Begin(1, "text/plain", 2)), B(""), B("ab"), T(End(1))}, {}, {}, ""},
    {"piece beyond the size drops the transfer", {T(Begin(1, "text/plain", 2)), B("abc"), T(End(1))}, {}, {}, ""},
    {"piece without a transfer", {B("abc"), T(End(1))}, {}, {}, ""},
    {"second end after the first", {T(Begin(1, "text/plain", 1)), B("a"), T(End(1)), T(End(1))}, {Ack(1)}, {"a"},
     "[klembord] van de operator: tekst, 1 bytes\n"},
    {"newer content replaces the queued one",
     {T(Begin(1, "text/plain", 1)), B("a"), T(End(1)), T(Begin(2, "text/plain", 1)), B("b"), T(End(2))},
     {Ack(2)}, {"b"}, "[klembord] van de operator: tekst, 1 bytes\n"},
    {"NUL characters only", {T(Begin(1, "text/plain", 3)), B(std::string(3, '\0')), T(End(1))}, {Nack(1)}, {},
     "[klembord] van de operator: tekst geweigerd (ongeldige inhoud)\n"},
    {"NUL characters removed", {T(Begin(1, "text/plain", 3)), B(std::string("a\0b", 3)), T(End(1))}, {Ack(1)},
     {"ab"}, "[klembord] van de operator: tekst, 2 bytes\n"},
    {"invalid UTF-8", {T(Begin(1, "text/plain", 2)), B("\xc3("), T(End(1))}, {Nack(1)}, {},
     "[klembord] van de operator: tekst geweigerd (ongeldige inhoud)\n"},
    {"PNG too wide", {T(Begin(9, "image/png", int64_t(TooWidePNG().size()))), B(TooWidePNG()), T(End(9))},
     {Nack(9)}, {}, "[klembord] van de operator: afbeelding geweigerd (te groot)\n"},
    {"not a PNG", {T(Begin(9, "image/png", 4)), B("abcd"), T(End(9))}, {Nack(9)}, {},
     "[klembord] van de operator: afbeelding geweigerd (ongeldige inhoud)\n"},
    {"clipboard refuses the write", {T(Begin(2, "text/plain", 1)), B("a"), T(End(2))}, {Nack(2)}, {},
     "[klembord] van de operator: tekst niet gezet (geen toegang)\n", true},
    {"answers from the console are ignored", {T(Ack(1)), T(Nack(1)), T(R"({"k":"too_big","mime":"text/plain"})")},
     {}, {}, ""},
    {"undecodable and oversized texts",
     {T("nope"), T(R"({"k":"begin","id":1.5,"mime":"text/plain","size":1})"),
      T(Begin(1, "text/plain", 1) + std::string(250, ' ')), B("a"), T(End(1))},
     {}, {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Transfers, ClipIncoming, ::testing::ValuesIn(kIncoming), testing::CaseName());

TEST_F(ClipTest, IncomingBeginsAreCountedPerWindow) {
  auto s = Open();
  for (int i = 1; i <= 4; ++i) s->HandleText(Begin(i, "text/plain", 1));
  clock.Advance(seconds(1));
  s->HandleText(Begin(5, "text/plain", 1));
  s->HandleBinary(ToBytes("x"));
  s->HandleText(End(5));
  StartAndSettle(*s);
  EXPECT_THAT(tx.Texts(), ElementsAre(Ack(5)));
}

TEST(SanitizeClip, Rules) {
  const Bytes png = *EncodePNG(Pattern(3, 3), kMaxClipPNG);
  auto pic = std::make_shared<const Picture>(Pattern(5, 4));
  const struct {
    const char* name;
    ClipData in;
    const Sentinel* err;  // nullptr: accepted
  } cases[] = {
      {"text at the limit", Text(std::string(1'048'576, 'a')), nullptr},
      {"text over the limit", Text(std::string(1'048'577, 'a')), &kClipTooBig},
      {"invalid UTF-8", Text("\xff"), &kClipInvalid},
      {"empty text", Text(""), &kClipInvalid},
      {"PNG", {"image/png", png, nullptr}, nullptr},
      {"PNG over the limit", {"image/png", Bytes(kMaxClipPNG + 1, 0), nullptr}, &kClipTooBig},
      {"broken PNG", {"image/png", Bytes(png.begin(), png.end() - 30), nullptr}, &kClipInvalid},
      {"picture alone", {"image/png", {}, pic}, nullptr},
      {"nothing at all", {"image/png", {}, nullptr}, &kClipInvalid},
      {"picture too wide", {"image/png", {}, std::make_shared<const Picture>(Picture{8193, 1, Bytes(8193 * 4)})},
       &kClipTooBig},
      {"other type", {"text/html", ToBytes("<b>"), nullptr}, &kClipInvalid},
  };
  for (const auto& c : cases) {
    auto got = SanitizeClip(c.in);
    if (!c.err) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.name << ": " << got.error().text();
    }
  }
  auto fromPic = SanitizeClip({"image/png", {}, pic});
  ASSERT_TRUE(fromPic);
  EXPECT_EQ(fromPic->picture, pic);
  EXPECT_EQ(DecodePNG(fromPic->data)->pix, pic->pix);
  EXPECT_EQ(ErrClipTooBig().text(), "te groot");
  EXPECT_EQ(ErrClipInvalid().text(), "ongeldige inhoud");
}

}  // namespace
}  // namespace orvanta::agent
