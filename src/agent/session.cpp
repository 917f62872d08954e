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
    ended_.request_stop();
    RunLink* run = init_.run;
    if (run == nullptr) return;
    run->ClearActive(this);
    if (notify) {
      if (Result<std::string> d = json::Encode(protocol::End{std::string(protocol::kSessionEnded)}))
        (void)run->SendRaw(protocol::kEnd, init_.sid, std::move(*d));
    }
    run->Cancel();
  });
}

std::string BasicSession::EndReason() {
  std::lock_guard lock(mu_);
  return reason_;
}

}  // namespace orvanta::agent
