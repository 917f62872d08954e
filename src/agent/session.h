#pragma once
// What every session shares: the once-guarded end that clears it from the run, tells
// the server when asked to and ends the run, and the values that the run reads.

#include <atomic>
#include <mutex>
#include <string>

#include "agent/options.h"

namespace orvanta::agent {

class BasicSession : public Session {
 public:
  explicit BasicSession(SessionInit init);

  void End(std::string_view reason, bool notify) override;
  std::stop_token Ended() const override { return ended_.get_token(); }
  bool Verified() const override { return verified_.load(); }
  void AddCandidate(const protocol::ICECandidate&) override {}
  void Renegotiate(std::string) override {}
  const Bytes& ID() const override { return init_.sid; }
  const Bytes& ResumeToken() const override { return init_.offer.Resume; }

  // The reason of the end, once ended.
  std::string EndReason();

 protected:
  // Called once by End, before the run is told.
  virtual void OnEnd(std::string_view) {}
  void SetVerified(bool v) { verified_.store(v); }
  const SessionInit& init() const { return init_; }

 private:
  SessionInit init_;
  std::stop_source ended_;
  std::atomic<bool> verified_{false};
  std::once_flag once_;
  std::mutex mu_;
  std::string reason_;
};

// The session of a build without a WebRTC stack behind the run: it cannot start.
class UnavailableSession final : public BasicSession {
 public:
  using BasicSession::BasicSession;
  Error Start() override { return Error("er is geen sessie beschikbaar in deze uitvoering"); }
};

}  // namespace orvanta::agent
