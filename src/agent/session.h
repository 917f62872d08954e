#pragma once
// The session that an accepted offer creates, as the run sees it (Session, SessionInit),
// what a session may ask of its run (RunLink), and what every session shares
// (BasicSession).
//
// Lifetimes: the run keeps its active session (a shared_ptr) from the offer until the
// session ends or is refused; the session keeps its run (SessionInit::run, an owning
// RunRef) for as long as it lives. Run() may return while a session is still ending on its own
// thread: the run's record stays alive until the last session and worker let go of it,
// and every RunLink call after Run() returned fails harmlessly (sends fail, the run is
// already cancelled). The cycle between the two is broken when the session ends
// (ClearActive) and, at the latest, when Run() returns.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/options.h"
#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "protocol/messages.h"
#include "trust/offer.h"

namespace orvanta::agent {

// What a session may ask of its run.
class RunLink {
 public:
  virtual ~RunLink() = default;
  // Sends one message (payload already encoded as JSON) under the send lock.
  virtual Error SendRaw(std::string_view type, std::span<const uint8_t> sid, std::string payload) = 0;
  // Writes text with a line feed to the output and, trimmed, to the status line.
  virtual void Say(std::string_view text) = 0;
  // Clears the run's active session if it is still s; the run may return from then on.
  virtual void ClearActive(const Session* s) = 0;
  // Ends the run (the end of its one session).
  virtual void Cancel() = 0;
  virtual const Options& options() const = 0;
  virtual const crypto::Signer& key() const = 0;
  virtual double cpu() const = 0;
  // The run's stop signal.
  virtual std::stop_token stop() const = 0;
};

// A session's reference to its run: owning when the run made the session (the run then
// lives as long as the session), or a plain pointer where the caller keeps the run
// alive itself (tests).
class RunRef {
 public:
  RunRef() = default;
  RunRef(RunLink* run) : ptr_(run) {}  // NOLINT: a plain pointer converts
  template <class T>
    requires std::convertible_to<T*, RunLink*>
  RunRef(std::shared_ptr<T> run) : owner_(std::move(run)), ptr_(owner_.get()) {}  // NOLINT
  RunLink* operator->() const { return ptr_; }
  RunLink& operator*() const { return *ptr_; }
  RunLink* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  friend bool operator==(const RunRef& r, std::nullptr_t) { return r.ptr_ == nullptr; }

 private:
  std::shared_ptr<RunLink> owner_;
  RunLink* ptr_ = nullptr;
};

struct SessionInit {
  Bytes sid;
  trust::Verified verified;
  protocol::Offer offer;
  // The run; kept by the session for as long as it lives (see the top of this file).
  RunRef run;
};

// The one remote session of a run.
class Session {
 public:
  virtual ~Session() = default;
  // Builds the peer connection and sends the answer.
  virtual Error Start() = 0;
  // Ends the session once, whoever asks; notify sends "end" to the server.
  virtual void End(std::string_view reason, bool notify) = 0;
  // Fires when the session has ended.
  virtual std::stop_token Ended() const = 0;
  // The console's certificate matched the descriptor.
  virtual bool Verified() const = 0;
  virtual void AddCandidate(const protocol::ICECandidate& candidate) = 0;
  virtual void Renegotiate(std::string sdp) = 0;
  virtual const Bytes& ID() const = 0;
  // The resume token of the offer.
  virtual const Bytes& ResumeToken() const = 0;
};

// What every session shares: the once-guarded end that tells the server when asked to,
// clears it from the run, closes Ended() and ends the run, in that order; and the
// values that the run reads.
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
  // Called once by End, before the server and the run are told: the session's own
  // teardown.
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
