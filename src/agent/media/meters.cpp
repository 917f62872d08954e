/*
 * Gathers per-second samples into a capped, mutex-guarded list. Summaries are computed on a copy
 * of that list. The file also formats the session summary line, describes the ICE path from a
 * stats report, and records when each step before the first frame happened. The stats path works
 * in stages: DescribePath picks a succeeded candidate pair, FindCandidate resolves both of its
 * ids, and TypeName turns each candidate type into a name that PathLine then wraps.
 * FirstFrameSteps takes Mark calls until Finish, and Line reads the steps in the order they were
 * recorded.
 */
#include "agent/media/meters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace orvanta::agent {

// Scaling by ten before std::round and dividing after gives one decimal with halves away from
// zero, e.g. 1.25 -> 12.5 -> 13 -> 1.3.
double RoundTenth(double x) { return std::round(x * 10) / 10; }

void Meter::Add(double value) {
  // Rejected before the lock, so non-finite values never count toward the count or the cap.
  if (!std::isfinite(value)) return;
  std::lock_guard lock(mu_);
  // Once full, later values are discarded rather than replacing old ones, so the earliest samples
  // are kept.
  if (samples_.size() < kMaxSamples) samples_.push_back(value);
}

MeterSummary Meter::Summary() const {
  std::vector<double> sorted;
  {
    // Copying under the lock lets the sort and the sum run without blocking Add.
    std::lock_guard lock(mu_);
    sorted = samples_;
  }
  if (sorted.empty()) return {};
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  MeterSummary s;
  s.count = static_cast<int64_t>(n);
  s.mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(n);
  // Nearest rank: n=20 gives ceil(19)-1 = index 18, n=7 gives ceil(6.65)-1 = 6, the largest; the
  // min below keeps the index within the array.
  const auto pos = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n))) - 1;
  s.p95 = sorted[std::min(pos, n - 1)];
  s.max = sorted.back();
  return s;
}

std::string SessionSummary(const MeterSummary& cpu, const MeterSummary& fps) {
  // Only cpu.count decides this case; the fps summary is not consulted.
  if (cpu.count == 0) return "[meting] sessie: geen metingen (er is geen beeld verstuurd)";
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "[meting] sessie: CPU gemiddeld %.1f%%, p95 %.1f%%, max %.1f%%; agent-fps gemiddeld %.1f, max %.1f "
                "(%lld metingen van 1 s)",
                cpu.mean, cpu.p95, cpu.max, fps.mean, fps.max, static_cast<long long>(cpu.count));
  return buf;
}

namespace {

bool IsCandidate(const StatsEntry& e) {
  return e.type == StatsEntry::Type::kLocalCandidate || e.type == StatsEntry::Type::kRemoteCandidate;
}

// The first entry with a matching id decides: if it is not a candidate, the result is null even if
// a later candidate has the same id.
const StatsEntry* FindCandidate(std::span<const StatsEntry> report, const std::string& id) {
  for (const StatsEntry& e : report) {
    if (e.id == id) return IsCandidate(e) ? &e : nullptr;
  }
  return nullptr;
}

std::string TypeName(const std::string& type) {
  // Any other string, the empty one included, is reported as "unknown".
  if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") return type;
  return "unknown";
}

}  // namespace

std::string DescribePath(std::span<const StatsEntry> report) {
  const StatsEntry* chosen = nullptr;
  for (const StatsEntry& e : report) {
    if (e.type != StatsEntry::Type::kCandidatePair || e.state != "succeeded") continue;
    // The first succeeded pair is kept unless it is not nominated and a later one is; among
    // nominated pairs the first wins.
    if (!chosen || (e.nominated && !chosen->nominated)) chosen = &e;
  }
  if (!chosen) return "";
  const StatsEntry* local = FindCandidate(report, chosen->local_candidate_id);
  const StatsEntry* remote = FindCandidate(report, chosen->remote_candidate_id);
  // An unresolved side yields an empty description, which makes PathLine write nothing.
  if (!local || !remote) return "";
  std::string local_name = TypeName(local->candidate_type);
  // Only the local side gets the relay protocol; a remote relay is named by its type alone.
  if (local_name == "relay" && !local->relay_protocol.empty()) local_name += " via " + local->relay_protocol;
  return "hier " + local_name + ", andere kant " + TypeName(remote->candidate_type);
}

std::string PathLine(std::string_view description) {
  if (description.empty()) return "";
  return "[meting] verbindingspad: " + std::string(description) + "\n";
}

void FirstFrameSteps::Mark(std::string_view step, MonoTime at) {
  // Marks after Finish are ignored, and a repeated step keeps its first time.
  if (done_) return;
  for (const auto& s : steps_) {
    if (s.first == step) return;
  }
  steps_.emplace_back(step, at);
}

std::string FirstFrameSteps::Line() const {
  auto ms = [&](MonoTime t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count());
  };
  // The total is the time of the last recorded step in insertion order, or 0 without steps; times
  // are milliseconds since start_, truncated by duration_cast.
  std::string out = "[meting] eerste beeld na " + std::to_string(steps_.empty() ? 0 : ms(steps_.back().second)) + " ms:";
  for (size_t i = 0; i < steps_.size(); ++i) {
    out += (i == 0 ? " " : ", ") + steps_[i].first + " " + std::to_string(ms(steps_[i].second));
  }
  return out + " (ms na verbonden)";
}

}  // namespace orvanta::agent
