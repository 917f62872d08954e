#include "agent/session.h"

namespace orvanta::agent {

BasicSession::BasicSession(SessionInit init) : init_(std::move(init)) {}

void BasicSession::End(std::string_view reason, bool notify) {
  std::call_once(once_, [&] {
    {
      std::lock_guard lock(mu_);
      reason_ = std::string(reason);
    }
    OnEnd(reason);
    // The order matters to the run: once the active session is cleared the run may
    // return, so the "end" message goes out first; the run itself stays alive for as
    // long as this session holds it.
    RunLink* const run = init_.run.get();
    if (run && notify) {
      if (Result<std::string> d = json::Encode(protocol::End{std::string(protocol::kSessionEnded)}))
        (void)run->SendRaw(protocol::kEnd, init_.sid, std::move(*d));
    }
    if (run) run->ClearActive(this);
    ended_.request_stop();
    if (run) run->Cancel();
  });
}

std::string BasicSession::EndReason() {
  std::lock_guard lock(mu_);
  return reason_;
}

}  // namespace orvanta::agent
