#include <gtest/gtest.h>

#include <map>

#include "winplat/cpu_meter.h"
#include "winplat/settings.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {
namespace {

TEST(Settings, EnvironmentValuesWithinTheirRangesReplaceTheDefaults) {
  struct Case {
    const char* cpu;
    const char* stat;
    int wantCpu;
    int wantStatic;
  };
  const Case cases[] = {
      {nullptr, nullptr, 8, 1}, {"-16", "10000", -16, 10000}, {"16", "0", 16, 0},   {"17", "10001", 8, 1},
      {"snel", "-1", 8, 1},     {"", " 5", 8, 1},             {"4x", "5", 8, 5},    {"+3", "0010", 3, 10},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.cpu) env["ORVANTA_VP8_CPUUSED"] = c.cpu;
    if (c.stat) env["ORVANTA_VP8_STATIC"] = c.stat;
    const EncoderTuning t = ReadTuning([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(t.cpuUsed, c.wantCpu) << (c.cpu ? c.cpu : "(unset)");
    EXPECT_EQ(t.staticTh, c.wantStatic) << (c.stat ? c.stat : "(unset)");
  }
  EXPECT_EQ(EncoderSettingsText({-4, 300}), "cpu-used -4, static-drempel 300");
}

TEST(Settings, EncoderThreadsAreHalfTheProcessorsBetweenOneAndFour) {
  const std::pair<int, int> table[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {16, 4}, {64, 4}};
  for (auto [logical, want] : table) EXPECT_EQ(EncoderThreads(logical), want) << logical;
}

TEST(CpuMeter, FirstReadingAndNoElapsedTimeGiveZero) {
  CpuMeter m;
  EXPECT_EQ(m.Sample(1'000'000'000, 5'000'000'000, 4), 0);
  EXPECT_EQ(m.Sample(1'000'000'000, 6'000'000'000, 4), 0);  // same tick
  // 2 s of wall time, 4 s of CPU on 4 processors: 50 %.
  EXPECT_DOUBLE_EQ(m.Sample(3'000'000'000, 10'000'000'000, 4), 50.0);
  // Not clamped.
  EXPECT_DOUBLE_EQ(m.Sample(4'000'000'000, 18'000'000'000, 4), 200.0);
}

TEST(Wstr, TextsBecomeZeroFreeUtf16) {
  EXPECT_EQ(Wstr("Hallo"), u"Hallo");
  EXPECT_EQ(Wstr("één €"), u"één €");
  EXPECT_EQ(Wstr("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  EXPECT_EQ(Wstr(std::string_view("a\0b", 3)), u"?");
  EXPECT_EQ(Wstr("a\xFF"), std::u16string({u'a', 0xFFFD}));
  EXPECT_EQ(Utf8(Wstr("één 😀")), "één 😀");
  EXPECT_EQ(Utf8(std::u16string({u'a', 0, u'b'})), "a");
  EXPECT_EQ(Utf8(std::u16string({0xDC00, u'x'})), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace orvanta::winplat
