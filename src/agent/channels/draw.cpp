#include "agent/channels/draw.h"

#include <vector>

#include "json/json.h"
#include "protocol/channels.h"

namespace orvanta::agent {

DrawSession::DrawSession(Drawer& d, std::stop_token done, Clock& clock)
    : d_(d), clock_(clock), worker_(std::move(done)) {
  worker_.Start([this](std::stop_token stop) {
    WaitForStop(stop);
    d_.DrawClear();  // without mu_: drawer calls of messages may still be running
  });
}

void DrawSession::HandleText(std::string_view text) {
  if (text.size() > protocol::kMaxDrawText) return;
  protocol::DrawMsg m;
  if (json::DecodeStrict(text, m, protocol::DrawMsg::kRequired) || !m.Valid()) return;
  std::lock_guard lock(mu_);
  if (!rate_.Allow(clock_.Monotonic(), kDrawRate)) return;
  // Valid() has checked every value against 0..65535 and the colour against 0..3.
  const int c = static_cast<int>(m.C);
  if (m.K == "pt") {
    d_.DrawPoint(static_cast<int>(m.X), static_cast<int>(m.Y), c);
  } else if (m.K == "line") {
    const std::vector<int> pts(m.Pts->begin(), m.Pts->end());
    d_.DrawLine(pts, c);
  } else if (m.K == "clear") {
    d_.DrawClear();
  }
}

}  // namespace orvanta::agent
