/*
 * Checks InputHandler against a recording injector whose events are compared as strings. A table
 * of message sequences is fed to a fresh handler per case, followed by tests of the text and
 * key-table helpers, the per-window rate limit and BucketLimiter itself, releasing and closing,
 * and the spacing of secure attention sequences. FakeClock drives every time-dependent case, so
 * windows and spacings are crossed in exact millisecond steps.
 */
#include "agent/channels/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/channels/channel_testing.h"
#include "testplat/channels.h"

namespace orvanta::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One case: the messages go in order to one fresh handler, and the events must equal the
// injector's record exactly, so an empty list means the sequence injects nothing.
struct InputCase {
  const char* name;
  std::vector<std::string> messages;
  std::vector<std::string> events;
};

class InputTable : public ::testing::TestWithParam<InputCase> {};

// A new clock and handler per case keeps held keys, buttons and the rate window from carrying over
// between cases.
TEST_P(InputTable, Injects) {
  FakeClock clock;
  testplat::RecordingInjector inj;
  InputHandler h(inj, clock);
  for (const std::string& m : GetParam().messages) h.Handle(m);
  EXPECT_EQ(inj.Events(), GetParam().events);
}

const InputCase kInputCases[] = {
    {"move clamped", {R"({"k":"mm","x":70000,"y":-5})"}, {"move 65535 0"}},
    {"move with names in other case", {R"({"K":"mm","X":12,"Y":34,"extra":[1]})"}, {"move 12 34"}},
    {"undecodable texts dropped",
     {"not json", R"({"k":"mm","x":1.5})", R"({"k":"mm","x":"1"})", R"([1])"},
     {}},
    {"unknown kind", {R"({"k":"zoom"})"}, {}},
    {"button press of a held button sends nothing",
     {R"({"k":"mb","b":"l","d":true})", R"({"k":"mb","b":"l","d":true})", R"({"k":"mb","b":"l"})"},
     {"button l down", "button l up"}},
    {"button release without press", {R"({"k":"mb","b":"r","d":false})"}, {}},
    {"button letter must be exact", {R"({"k":"mb","b":"L","d":true})", R"({"k":"mb","b":"lr","d":true})"}, {}},
    {"wheel clamped", {R"({"k":"mw","dx":0,"dy":5000})", R"({"k":"mw","dx":-9999})"}, {"wheel 0 1200", "wheel -1200 0"}},
    {"wheel of nothing", {R"({"k":"mw"})"}, {}},
    {"key release without press", {R"({"k":"key","code":"KeyA"})"}, {}},
    {"key repeat and one release on rel",
     {R"({"k":"key","code":"KeyA","d":true})", R"({"k":"key","code":"KeyA","d":true})", R"({"k":"rel"})"},
     {"key 1e down", "key 1e down", "key 1e up"}},
    {"extended and plain keys share a code",
     {R"({"k":"key","code":"ArrowLeft","d":true})", R"({"k":"key","code":"Numpad4","d":true})"},
     {"key 4b ext down", "key 4b down"}},
    {"unknown and wrongly cased key names",
     {R"({"k":"key","code":"Pause","d":true})", R"({"k":"key","code":"keya","d":true})"},
     {}},
    {"text of 64 characters",
     {R"({"k":"txt","s":")" + std::string(64, 'x') + R"("})"},
     {"text" + [] {
        // Each 'x' is U+0078, so the expected event lists its 64 UTF-16 units as four hex digits
        // each.
        std::string s;
        for (int i = 0; i < 64; ++i) s += " 0078";
        return s;
      }()}},
    {"text of 65 characters dropped whole", {R"({"k":"txt","s":")" + std::string(65, 'x') + R"("})"}, {}},
    {"tab dropped from text", {R"({"k":"txt","s":"a\tb"})"}, {"text 0061 0062"}},
    {"text beyond the basic plane as a surrogate pair", {R"({"k":"txt","s":"\ud83d\ude00 é"})"},
     {"text d83d de00 0020 00e9"}},
    {"text of nothing printable", {R"({"k":"txt","s":"\n\t"})"}, {}},
    {"sas without the capability", {R"({"k":"sas"})"}, {}},
    {"oversized text", {R"({"k":"mm","x":1,"pad":")" + std::string(1024, ' ') + R"("})"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Messages, InputTable, ::testing::ValuesIn(kInputCases), testing::CaseName());

// One invalid byte empties the whole result. The 64-character limit is checked before dropping, so
// 64 letters plus a tab give nothing rather than the 64 letters.
TEST(TextUnits, Rules) {
  EXPECT_THAT(TextUnits(""), IsEmpty());
  EXPECT_THAT(TextUnits("a\xff"), IsEmpty());
  EXPECT_THAT(TextUnits("\xef\xbf\xbd"), IsEmpty());        // U+FFFD is not typed
  EXPECT_THAT(TextUnits("a\xc2\xa0" "b"), ElementsAre('a', 'b'));  // only the ASCII blank
  EXPECT_THAT(TextUnits(std::string(64, 'a') + "\t"), IsEmpty());  // 65 characters, not cut
}

// Every table name must map back to its own scan code through KeyCode; the counts of 129 names and
// 25 extended ones pin the table's size and mix.
TEST(KeyCodes, Table) {
  EXPECT_EQ(KeyCodeTable().size(), 129u);
  int extended = 0;
  for (const auto& [name, sc] : KeyCodeTable()) {
    EXPECT_EQ(KeyCode(name), sc) << name;
    extended += sc.extended;
  }
  EXPECT_EQ(extended, 25);
  EXPECT_EQ(KeyCode("MediaTrackNext"), (ScanCode{0x19, true}));
  EXPECT_EQ(KeyCode("F24"), (ScanCode{0x76, false}));
}

TEST(InputHandler, LimitsPerWindow) {
  FakeClock clock;
  testplat::RecordingInjector inj;
  InputHandler h(inj, clock);
  const std::string move = R"({"k":"mm","x":1,"y":1})";
  for (int i = 0; i < 1994; ++i) h.Handle(move);
  // The 1995th message carries 10 units: 1995 + 9 > 2000, so it is dropped without
  // counting as limited.
  h.Handle(R"({"k":"txt","s":"0123456789"})");
  EXPECT_EQ(h.Limited(), 0u);
  EXPECT_EQ(inj.Events().size(), 1994u);
  // The text took one slot of the window before its other nine units were refused. So 1994 + 1 + 5
  // fills the 2000, and the 2001st message is the first one limited.
  for (int i = 0; i < 5; ++i) h.Handle(move);  // messages 1996..2000
  h.Handle(move);                              // 2001
  EXPECT_EQ(h.Got(), 2001u);
  EXPECT_EQ(h.Limited(), 1u);
  EXPECT_EQ(inj.Events().size(), 1999u);

  // A new window starts a second after the first request of the last one.
  clock.Advance(std::chrono::milliseconds(999));
  // At 999 ms the first window still holds 2000, so this message is refused. One more millisecond
  // reaches that window's end, and the next message opens a new one.
  h.Handle(move);
  EXPECT_EQ(h.Limited(), 2u);
  clock.Advance(std::chrono::milliseconds(1));
  h.Handle(move);
  EXPECT_EQ(h.Limited(), 2u);
  EXPECT_EQ(inj.Events().size(), 2000u);

  // Oversized texts are not even counted as received.
  h.Handle(std::string(1025, ' '));
  EXPECT_EQ(h.Got(), 2003u);
}

// AllowN(t, limit, n) takes n units of a window of limit units that opens at its first request.
// Here 3 of 4 go through, 3 + 2 = 5 is refused without being counted, 3 + 1 = 4 fills the window
// at 500 ms, and even one more at 999 ms is refused.
TEST(BucketLimiter, Window) {
  FakeClock clock;
  BucketLimiter b;
  const MonoTime t0 = clock.Monotonic();
  EXPECT_TRUE(b.AllowN(t0, 4, 3));
  EXPECT_FALSE(b.AllowN(t0, 4, 2));  // refused; the count stays
  EXPECT_TRUE(b.AllowN(t0 + std::chrono::milliseconds(500), 4, 1));
  EXPECT_FALSE(b.Allow(t0 + std::chrono::milliseconds(999), 4));
  // At exactly 1 s the first window has ended. The negative count is refused, yet this call still
  // opens the second window, as the next two lines show.
  EXPECT_FALSE(b.AllowN(t0 + std::chrono::seconds(1), 4, -1));  // new window, n < 0 refused
  EXPECT_TRUE(b.AllowN(t0 + std::chrono::milliseconds(1500), 4, 4));
  // The second window began at t0 + 1 s, so it ends at t0 + 2 s, not t0 + 2.5 s.
  EXPECT_TRUE(b.Allow(t0 + std::chrono::seconds(2), 4));
}

// Four things are held: ShiftLeft (2a), ControlRight (1d extended), and the middle and left
// buttons. The release emits one up per item, and a second ReleaseAll finds nothing left.
TEST(InputHandler, ReleaseAllReleasesEachHeldOnce) {
  FakeClock clock;
  testplat::RecordingInjector inj;
  InputHandler h(inj, clock);
  h.Handle(R"({"k":"key","code":"ShiftLeft","d":true})");
  h.Handle(R"({"k":"key","code":"ControlRight","d":true})");
  h.Handle(R"({"k":"mb","b":"m","d":true})");
  h.Handle(R"({"k":"mb","b":"l","d":true})");
  // Take empties the record, so only the release events are compared.
  inj.Take();
  h.ReleaseAll();
  const std::vector<std::string> released = inj.Take();
  ASSERT_EQ(released.size(), 4u);
  // Keys first, then buttons; the order within each is not defined.
  EXPECT_THAT(std::vector(released.begin(), released.begin() + 2),
              UnorderedElementsAre("key 2a up", "key 1d ext up"));
  EXPECT_THAT(std::vector(released.begin() + 2, released.end()), UnorderedElementsAre("button m up", "button l up"));
  h.ReleaseAll();
  EXPECT_THAT(inj.Events(), IsEmpty());
  // Held state is forgotten: a release message now sends nothing, a press goes out.
  h.Handle(R"({"k":"key","code":"ShiftLeft"})");
  h.Handle(R"({"k":"mb","b":"l","d":true})");
  EXPECT_THAT(inj.Events(), ElementsAre("button l down"));
}

// The session's last release closes the handler: a message that passed the session's
// gate just before it presses nothing that no one would release.
TEST(InputHandler, NothingAfterClose) {
  FakeClock clock;
  testplat::RecordingInjector inj;
  InputHandler h(inj, clock);
  h.Handle(R"({"k":"key","code":"ShiftLeft","d":true})");
  inj.Take();
  // Close releases what is held, as ReleaseAll does. After it, no press, text, move or later
  // ReleaseAll injects anything.
  h.Close();
  EXPECT_THAT(inj.Take(), ElementsAre("key 2a up"));
  for (const char* m : {R"({"k":"key","code":"KeyA","d":true})", R"({"k":"mb","b":"l","d":true})",
                        R"({"k":"txt","s":"x"})", R"({"k":"mm","x":5,"y":5})"})
    h.Handle(m);
  h.ReleaseAll();
  EXPECT_THAT(inj.Events(), IsEmpty());
}

// Only the injector with the secure attention capability lets sas through. The held AltLeft (38)
// is released before the first sas is injected.
TEST(InputHandler, SecureAttentionSpacing) {
  FakeClock clock;
  testplat::RecordingSASInjector inj;
  InputHandler h(inj, clock);
  h.Handle(R"({"k":"key","code":"AltLeft","d":true})");
  h.Handle(R"({"k":"sas"})");
  h.Handle(R"({"k":"sas"})");
  clock.Advance(std::chrono::milliseconds(1999));
  // 1999 ms after the accepted sas is still under kSASSpacing. The message at 2000 ms is accepted,
  // so the spacing counts from the last accepted sas, and refused ones don't restart it.
  h.Handle(R"({"k":"sas"})");
  clock.Advance(std::chrono::milliseconds(1));
  h.Handle(R"({"k":"sas"})");
  EXPECT_THAT(inj.Events(), ElementsAre("key 38 down", "key 38 up", "sas", "sas"));
}

}  // namespace
}  // namespace orvanta::agent
