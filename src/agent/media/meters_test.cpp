/*
 * Table-driven tests cover the Meter summaries and the sample cap, the rounding of RoundTenth, and
 * the texts of SessionSummary. DescribePath and PathLine are exercised on small reports built by
 * the Pair and Candidate helpers.
 */
#include "agent/media/meters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvanta::agent {
namespace {

// A fresh Meter per call keeps the cases from sharing samples.
MeterSummary SummaryOf(std::initializer_list<double> values) {
  Meter m;
  for (double v : values) m.Add(v);
  return m.Summary();
}

TEST(Meter, Summaries) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Worked cases: seven values sum to 28, giving mean 4, and ceil(6.65)-1 = 6 picks 7. Twenty
  // values sum to 210, giving mean 10.5, and ceil(19)-1 = 18 picks 19. Dropping NaN and both
  // infinities leaves 2 and 4, so the mean is 3 and ceil(1.9)-1 = 1 picks 4.
  const struct {
    const char* name;
    std::initializer_list<double> values;
    MeterSummary want;
  } cases[] = {
      {"empty", {}, {0, 0, 0, 0}},
      {"one", {4.5}, {1, 4.5, 4.5, 4.5}},
      {"seven: p95 is the largest", {7, 1, 6, 2, 5, 3, 4}, {7, 4, 7, 7}},
      {"twenty", {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {20, 10.5, 19, 20}},
      {"not finite values are not counted", {nan, 2, inf, -inf, 4}, {2, 3, 4, 4}},
  };
  for (const auto& c : cases) {
    const MeterSummary got = SummaryOf(c.values);
    EXPECT_EQ(got.count, c.want.count) << c.name;
    // The mean comes from a division, so it is compared within a few ulps; p95 and max are stored
    // samples, so exact equality holds.
    EXPECT_DOUBLE_EQ(got.mean, c.want.mean) << c.name;
    EXPECT_EQ(got.p95, c.want.p95) << c.name;
    EXPECT_EQ(got.max, c.want.max) << c.name;
  }
}

TEST(Meter, KeepsTheFirstNineHours) {
  Meter m;
  for (size_t i = 0; i < Meter::kMaxSamples; ++i) m.Add(1);
  // One value past the cap; a max of 1 shows it was rejected rather than replacing an earlier
  // sample.
  m.Add(1000);
  const MeterSummary s = m.Summary();
  EXPECT_EQ(s.count, 32400);
  EXPECT_EQ(s.max, 1);
}

TEST(Meter, RoundTenthHalvesAwayFromZero) {
  // 29.96 scales to 299.6 and rounds to 300, giving 30.0; 0.04 scales to 0.4 and rounds to 0.
  EXPECT_EQ(RoundTenth(1.25), 1.3);
  EXPECT_EQ(RoundTenth(-1.25), -1.3);
  EXPECT_EQ(RoundTenth(29.96), 30.0);
  EXPECT_EQ(RoundTenth(0.04), 0.0);
}

TEST(SessionSummary, Texts) {
  EXPECT_EQ(SessionSummary({}, {}), "[meting] sessie: geen metingen (er is geen beeld verstuurd)");
  // The count printed is cpu.count; the fps count of 3 does not appear in the text.
  EXPECT_EQ(SessionSummary({3, 12.34, 20.05, 25}, {3, 29.96, 25, 30.04}),
            "[meting] sessie: CPU gemiddeld 12.3%, p95 20.1%, max 25.0%; agent-fps gemiddeld 30.0, max 30.0 "
            "(3 metingen van 1 s)");
}

// The default ids "L" and "R" match the ids the L and R lambdas below give their candidates, so a
// default pair resolves to them.
StatsEntry Pair(std::string id, std::string state, bool nominated, std::string local = "L", std::string remote = "R") {
  StatsEntry e;
  e.type = StatsEntry::Type::kCandidatePair;
  e.id = std::move(id);
  e.state = std::move(state);
  e.nominated = nominated;
  e.local_candidate_id = std::move(local);
  e.remote_candidate_id = std::move(remote);
  return e;
}

StatsEntry Candidate(StatsEntry::Type type, std::string id, std::string kind, std::string protocol = "") {
  StatsEntry e;
  e.type = type;
  e.id = std::move(id);
  e.candidate_type = std::move(kind);
  e.relay_protocol = std::move(protocol);
  return e;
}

TEST(DescribePath, Reports) {
  using T = StatsEntry::Type;
  const auto L = [](std::string kind, std::string protocol = "") {
    return Candidate(T::kLocalCandidate, "L", std::move(kind), std::move(protocol));
  };
  const auto R = [](std::string kind, std::string protocol = "") {
    return Candidate(T::kRemoteCandidate, "R", std::move(kind), std::move(protocol));
  };
  // In the nominated case, pair a points at the relay candidate X, and "host" in the result shows
  // that b was chosen. In the no-candidate case the remote id "p" names the pair itself, so
  // FindCandidate returns null on that first match.
  const struct {
    const char* name;
    std::vector<StatsEntry> report;
    std::string want;
  } cases[] = {
      {"host to srflx", {Pair("p", "succeeded", true), L("host"), R("srflx")}, "hier host, andere kant srflx"},
      {"not nominated still counts", {Pair("p", "succeeded", false), L("prflx"), R("host")},
       "hier prflx, andere kant host"},
      {"a nominated pair wins over one met earlier",
       {Pair("a", "succeeded", false, "X", "R"), Pair("b", "succeeded", true), L("host"), R("host"),
        Candidate(T::kLocalCandidate, "X", "relay")},
       "hier host, andere kant host"},
      {"local relay names its protocol, remote relay does not", {Pair("p", "succeeded", true), L("relay", "tcp"), R("relay", "udp")},
       "hier relay via tcp, andere kant relay"},
      {"relay without protocol", {Pair("p", "succeeded", true), L("relay"), R("weird")}, "hier relay, andere kant unknown"},
      {"no succeeded pair", {Pair("p", "in-progress", true), L("host"), R("host")}, ""},
      {"missing candidate", {Pair("p", "succeeded", true), L("host")}, ""},
      {"id of an entry that is no candidate", {Pair("p", "succeeded", true, "L", "p"), L("host")}, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribePath(c.report), c.want) << c.name;
  EXPECT_EQ(PathLine("hier host, andere kant host"), "[meting] verbindingspad: hier host, andere kant host\n");
  // An empty description produces an empty string, newline included.
  EXPECT_EQ(PathLine(""), "");
}

}  // namespace
}  // namespace orvanta::agent
