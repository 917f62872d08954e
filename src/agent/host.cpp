// The unattended host mode's parts of the run: the device key's challenge and the
// connection renewed for a fresh bundle.
#include "agent/agent_run.h"
#include "protocol/signed.h"

namespace orvanta::agent {

// Accepted only in host mode, before welcome, without a sid, and once: challenged_ flips under
// mu_. The signature over the 32 bytes goes back as host_proof.
Error Agent::hostChallenge(const protocol::Envelope& env, bool welcomed) {
  if (!host_ || welcomed || !env.Sid.empty()) return Error("host_challenge onverwacht");
  protocol::HostChallenge c;
  if (Error err = protocol::DecodeD(env, c)) return err;
  if (c.Challenge.size() != 32) return Error("host_challenge moet 32 bytes zijn");
  {
    std::lock_guard lock(mu_);
    if (challenged_) return Error("tweede host_challenge");
    challenged_ = true;
  }
  auto sig = key_->Sign(protocol::kLabelHostHello, c.Challenge);
  if (!sig) return Error::Wrap("apparaatsleutel tekent niet", sig.error());
  return send(protocol::kHostProof, {}, protocol::HostProof{Bytes(sig->begin(), sig->end())});
}

// After one period, checks at most every 60 s until no session is active, then sets closing_ and
// kDecided and closes with code 1000; a stop during any sleep returns without closing.
void Agent::refreshLoop(std::stop_token stop, Duration period) {
  if (!clock().SleepFor(period, stop)) return;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (!active_) {
        closing_ = true;
        result_ = kDecided;
        break;
      }
    }
    if (!clock().SleepFor(std::min<Duration>(period, std::chrono::seconds(60)), stop)) return;
  }
  out("Verbinding wordt vernieuwd om de bundel opnieuw op te halen.\n");
  rv_.Close(1000, "bundel vernieuwen");
}

}  // namespace orvanta::agent
