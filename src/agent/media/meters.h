#pragma once
// Measurements of one session for the text log: two meters (the agent's CPU load and the
// media loop's frame rate, one value a second each), the summary line written at the end
// of an answered session, and the description of the network path that ICE selected.
// Part of the module ov::agent_media (src/agent/media/).
//
// The session writes, to its text log:
//   PathLine(DescribePath(report))             at verification, when not empty
//   SessionSummary(cpu.Summary(), fps.Summary()) + "\n"   at the end of an answered session

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace orvanta::agent {

// x rounded to one decimal, halves away from zero (the meters' values and the media
// loop's statistics).
double RoundTenth(double x);

struct MeterSummary {
  int64_t count = 0;
  double mean = 0;
  double p95 = 0;
  double max = 0;
};

class Meter {
 public:
  // Nine hours of one value a second.
  static constexpr size_t kMaxSamples = 32400;

  // Drops NaN and infinite values, and every value once kMaxSamples are held.
  void Add(double value);
  // Count, mean, 95th percentile (the sorted value at ceil(0.95 * count) - 1) and maximum;
  // all 0 without samples.
  MeterSummary Summary() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> samples_;
};

// "[meting] sessie: CPU gemiddeld 12.3%, p95 ..., max ...; agent-fps gemiddeld ..., max ...
// (N metingen van 1 s)", or the no-measurements text when cpu.count is 0. No newline.
std::string SessionSummary(const MeterSummary& cpu, const MeterSummary& fps);

// The part of a peer connection's statistics report that the path description reads. The
// session fills it from the WebRTC stack's report.
struct StatsEntry {
  enum class Type { kCandidatePair, kLocalCandidate, kRemoteCandidate, kOther };
  Type type = Type::kOther;
  std::string id;
  // A candidate pair.
  std::string state;  // "succeeded", ...
  bool nominated = false;
  std::string local_candidate_id, remote_candidate_id;
  // A candidate.
  std::string candidate_type;  // "host", "srflx", "prflx", "relay"
  std::string relay_protocol;  // "udp", "tcp", "tls" for a local relay candidate
};

// "hier <local>, andere kant <remote>" for the succeeded candidate pair (a nominated one
// preferred), each side named by its candidate type ("relay via <protocol>" for a local
// relay candidate with a known protocol, "unknown" for an unknown type); empty when there
// is no such pair or one of its candidates is not in the report.
std::string DescribePath(std::span<const StatsEntry> report);

// "[meting] verbindingspad: <description>\n"; empty for an empty description.
std::string PathLine(std::string_view description);

// The steps from the session's connection to its first frame sent, each first occurrence
// with its time since the start, for the line the media loop writes once:
// "[meting] eerste beeld na 45 ms: lus 2, opname open 12, ... verzonden 45 (ms na verbonden)".
// Used by one thread.
class FirstFrameSteps {
 public:
  explicit FirstFrameSteps(MonoTime start) : start_(start) {}
  // Keeps the first time of each step, until Finish.
  void Mark(std::string_view step, MonoTime at);
  void Finish() { done_ = true; }
  bool Done() const { return done_; }
  // The line without a newline.
  std::string Line() const;

 private:
  MonoTime start_;
  std::vector<std::pair<std::string, MonoTime>> steps_;
  bool done_ = false;
};

}  // namespace orvanta::agent
