/*
 * Collects per-session measurements and turns them into log text. Each Meter gathers samples under
 * its mutex. Summarize works on a copy of those samples, so sorting and summing never hold the
 * lock. SessionSummary formats a CPU summary and an FPS summary into one line. DescribePath
 * reduces ICE statistics to the candidate types of the pair in use.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/session/rtc_session.h"

namespace orvanta::agent {

void Meter::Add(double v) {
  // NaN and infinities are dropped before locking, so they never skew the mean or the order.
  if (!std::isfinite(v)) return;
  std::lock_guard lock(mu_);
  // Once kMaxSamples is reached, later samples are dropped rather than replacing old ones.
  if (samples_.size() < kMaxSamples) samples_.push_back(v);
}

Meter::Summary Meter::Summarize() const {
  std::vector<double> s;
  {
    std::lock_guard lock(mu_);
    s = samples_;
  }
  Summary out;
  if (s.empty()) return out;
  std::ranges::sort(s);
  double sum = 0;
  for (double v : s) sum += v;
  out.count = static_cast<int64_t>(s.size());
  out.mean = sum / static_cast<double>(s.size());
  // Nearest-rank percentile on the sorted copy: 20 samples give ceil(19.0)-1 = index 18, and one
  // sample gives index 0.
  out.p95 = s[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(s.size()))) - 1];
  out.max = s.back();
  return out;
}

std::string SessionSummary(const Meter::Summary& cpu, const Meter::Summary& fps) {
  // Only cpu.count is checked, and it is also the count printed below.
  if (cpu.count == 0) return "[meting] sessie: geen metingen (er is geen beeld verstuurd)";
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "[meting] sessie: CPU gemiddeld %.1f%%, p95 %.1f%%, max %.1f%%; agent-fps gemiddeld %.1f, max %.1f (%lld "
                "metingen van 1 s)",
                cpu.mean, cpu.p95, cpu.max, fps.mean, fps.max, static_cast<long long>(cpu.count));
  return buf;
}

std::string DescribePath(const PathStats& stats) {
  const PathStats::CandidatePair* chosen = nullptr;
  for (const PathStats::CandidatePair& p : stats.pairs) {
    if (p.state != "succeeded") continue;
    // The first succeeded pair is taken, unless a later nominated one replaces a non-nominated
    // choice.
    if (chosen == nullptr || (p.nominated && !chosen->nominated)) chosen = &p;
  }
  if (chosen == nullptr) return "";
  auto find = [](const std::vector<PathStats::Candidate>& list, const std::string& id) -> const PathStats::Candidate* {
    for (const PathStats::Candidate& c : list)
      if (c.id == id) return &c;
    return nullptr;
  };
  const PathStats::Candidate* local = find(stats.local_candidates, chosen->local_candidate_id);
  const PathStats::Candidate* remote = find(stats.remote_candidates, chosen->remote_candidate_id);
  // A pair whose candidate ids are missing from either list yields the same empty result as no
  // succeeded pair.
  if (local == nullptr || remote == nullptr) return "";
  auto name = [](const std::string& type) -> std::string {
    if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") return type;
    return "unknown";
  };
  std::string here = name(local->type);
  if (here == "relay" && !local->relay_protocol.empty()) here += " via " + local->relay_protocol;
  return "hier " + here + ", andere kant " + name(remote->type);
}

}  // namespace orvanta::agent
