#include "elevate/readiness.h"

#include <gtest/gtest.h>

namespace orvanta::elevate {
namespace {

using std::chrono::seconds;

// The wait counts from the start of "verhoog": whatever the copy and the service's start
// took, it ends by 150 s after that start, within the user agent's 180 s.
TEST(Readiness, TheLimitCountsFromTheStartOfVerhoog) {
  struct Case {
    const char* name;
    Duration preparing;              // from the start of "verhoog" to the wait
    std::optional<Duration> ready;   // the agent's readiness, from the start
    std::optional<Duration> stopped; // the service's stop, from the start
    std::string want;
    Duration end;  // when the wait ended, from the start
    int stops;
  };
  const Case cases[] = {
      {"no word after a long preparation", seconds(40), {}, {}, "de agent als SYSTEM meldt zich niet", seconds(150), 1},
      {"no word after a quick preparation", seconds(1), {}, {}, "de agent als SYSTEM meldt zich niet", seconds(150), 1},
      {"preparation beyond the limit", seconds(160), {}, {}, "de agent als SYSTEM meldt zich niet", seconds(160), 1},
      {"ready", seconds(40), seconds(100), {}, "", seconds(100), 0},
      {"ready just in time", seconds(40), seconds(150), {}, "", seconds(150), 0},
      {"service stopped without a word", seconds(40), {}, seconds(60),
       "de agent als SYSTEM is niet gestart (code 1067)", seconds(60), 0},
      {"ready as the service stopped", seconds(40), seconds(60), seconds(60), "", seconds(60), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const MonoTime started = clock.Monotonic();
    clock.Advance(c.preparing);
    const auto at = [&](const std::optional<Duration>& d) { return d && clock.Monotonic() - started >= *d; };
    int stops = 0;
    ReadinessWait w;
    w.Ready = [&](Duration wait) {
      // The event is set at c.ready: a wait ends there or after its full length.
      if (c.ready && !at(c.ready) && clock.Monotonic() + wait >= started + *c.ready) {
        clock.Advance(started + *c.ready - clock.Monotonic());
      } else if (!at(c.ready)) {
        clock.Advance(wait);
      }
      return at(c.ready);
    };
    w.Stopped = [&]() -> std::optional<uint32_t> {
      if (at(c.stopped)) return 1067;
      return std::nullopt;
    };
    w.Stop = [&] { ++stops; };
    EXPECT_EQ(WaitForReadiness(clock, started, w).text(), c.want);
    EXPECT_EQ(clock.Monotonic() - started, c.end);
    EXPECT_EQ(stops, c.stops);
  }
}

}  // namespace
}  // namespace orvanta::elevate
