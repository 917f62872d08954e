/*
 * Checks DrawSession against a recording drawer. A table maps single messages to the drawer events
 * they must produce. Three further tests cover the per-window rate, clearing when done fires, and
 * clearing when the session is destroyed. Each test builds its own fake clock, drawer and stop
 * source, so no state carries between cases.
 */
#include "agent/channels/draw.h"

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

// The points i, 65535 - i for i from 0, joined by sep.
std::string Points(int points, char sep) {
  std::string out;
  for (int i = 0; i < points; ++i) {
    if (i) out += sep;
    // For Points(2, ',') the loop gives "0,65535,1,65534"; with ' ' the same numbers form the
    // drawer's event text, so Line and LineEvent describe the same points.
    out.append(std::to_string(i)).append(1, sep).append(std::to_string(65535 - i));
  }
  return out;
}

// Line(33) must be dropped while Line(32) and Line(1) draw, which pins the accepted point count.
std::string Line(int points) { return R"({"k":"line","c":2,"pts":[)" + Points(points, ',') + "]}"; }
std::string LineEvent(int points) { return "line 2 " + Points(points, ' '); }

struct DrawCase {
  const char* name;
  std::string text;
  std::vector<std::string> events;
};

class DrawMessages : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawMessages, Draws) {
  FakeClock clock;
  testplat::RecordingDrawer d;
  std::stop_source done;
  DrawSession s(d, done.get_token(), clock);
  s.HandleText(GetParam().text);
  EXPECT_EQ(d.Events(), GetParam().events);
}

// The "1024 bytes" cases pad the 13-byte clear message with spaces to exactly 1024 and 1025 bytes,
// fixing where the size limit cuts in. Every case with an extra, missing or out-of-range member
// expects no event.
const DrawCase kDraw[] = {
    {"point", R"({"k":"pt","x":65535,"y":0,"c":3})", {"point 65535 0 3"}},
    {"point without colour", R"({"k":"pt","x":5,"y":6})", {"point 5 6 0"}},
    {"point with null pts", R"({"k":"pt","x":5,"y":6,"pts":null})", {"point 5 6 0"}},
    {"point out of scale", R"({"k":"pt","x":65536,"y":6})", {}},
    {"point with pts", R"({"k":"pt","x":5,"y":6,"pts":[1,2]})", {}},
    {"colour 4", R"({"k":"pt","x":5,"y":6,"c":4})", {}},
    {"negative colour", R"({"k":"pt","x":5,"y":6,"c":-1})", {}},
    {"line of 32 points", Line(32), {LineEvent(32)}},
    {"line of 1 point", Line(1), {LineEvent(1)}},
    {"line of 33 points", Line(33), {}},
    {"line with an odd count", R"({"k":"line","pts":[1,2,3]})", {}},
    {"line with a position", R"({"k":"line","x":1,"pts":[1,2]})", {}},
    {"line without pts", R"({"k":"line"})", {}},
    {"line out of scale", R"({"k":"line","pts":[1,-2]})", {}},
    {"clear", R"({"k":"clear"})", {"clear"}},
    {"clear with a colour", R"({"k":"clear","c":1})", {}},
    {"unknown member", R"({"k":"clear","z":0})", {}},
    {"without k", R"({"x":1,"y":1})", {}},
    {"unknown kind", R"({"k":"circle"})", {}},
    {"fraction", R"({"k":"pt","x":1.5,"y":1})", {}},
    {"1024 bytes", R"({"k":"clear"})" + std::string(1024 - 13, ' '), {"clear"}},
    {"1025 bytes", R"({"k":"clear"})" + std::string(1025 - 13, ' '), {}},
};

INSTANTIATE_TEST_SUITE_P(Messages, DrawMessages, ::testing::ValuesIn(kDraw), testing::CaseName());

TEST(DrawSession, RatePerWindowCountsValidMessagesOnly) {
  FakeClock clock;
  testplat::RecordingDrawer d;
  std::stop_source done;
  DrawSession s(d, done.get_token(), clock);
  // Each colour-9 message fails Valid() before the rate check, so only the 120 valid points use up
  // the window, and the clear after them is the refused 121st.
  for (int i = 0; i < 120; ++i) {
    s.HandleText(R"({"k":"pt","x":1,"y":1,"c":9})");  // invalid: not counted
    s.HandleText(R"({"k":"pt","x":1,"y":1})");
  }
  s.HandleText(R"({"k":"clear"})");  // the 121st
  EXPECT_EQ(d.Events().size(), 120u);
  // Advancing one second opens a new window, so this clear gets through.
  clock.Advance(std::chrono::seconds(1));
  s.HandleText(R"({"k":"clear"})");
  EXPECT_EQ(d.Events().back(), "clear");
}

TEST(DrawSession, EndClearsTheDrawing) {
  FakeClock clock;
  testplat::RecordingDrawer d;
  std::stop_source done;
  DrawSession s(d, done.get_token(), clock);
  s.HandleText(R"({"k":"pt","x":1,"y":2,"c":1})");
  EXPECT_THAT(d.Events(), ElementsAre("point 1 2 1"));
  done.request_stop();
  // The worker clears on its own thread, so the test waits for the second event instead of reading
  // at once.
  ASSERT_TRUE(d.WaitForCount(2));
  EXPECT_THAT(d.Events(), ElementsAre("point 1 2 1", "clear"));
}

TEST(DrawSession, GoingAwayClearsOnce) {
  FakeClock clock;
  testplat::RecordingDrawer d;
  std::stop_source done;
  { DrawSession s(d, done.get_token(), clock); }
  // The destructor already stopped the worker, which drew the one clear; firing done afterwards
  // must add nothing.
  done.request_stop();
  EXPECT_THAT(d.Events(), ElementsAre("clear"));
}

}  // namespace
}  // namespace orvanta::agent
