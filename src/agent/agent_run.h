#pragma once
// The run's record (Agent): the state that the dispatch, the offers, the host mode and
// the session share, over the rendezvous connection (rendezvous.h). Internal to the
// agent.
//
// Lifetimes: Run() makes the record in shared ownership; its sessions (SessionInit::run)
// and its workers keep it, so a session that ends on its own thread after Run() returned
// still reaches a live record. Every worker is joined before Run() returns.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/rendezvous.h"
#include "agent/run.h"
#include "agent/session.h"
#include "agent/workers.h"
#include "base/cancel.h"
#include "protocol/envelope.h"
#include "trust/nonce.h"

namespace orvanta::agent {

// The refusal of an offer while another is on its way or the connection is renewed.
inline trust::Reject BusyRefusal() {
  return trust::Reject{"C11", "busy", "er loopt al een sessie of de verbinding wordt vernieuwd"};
}

class Agent final : public RunLink, public std::enable_shared_from_this<Agent> {
 public:
  // o has its defaults applied (Run does that).
  Agent(Options o, std::shared_ptr<const crypto::Signer> key, std::stop_token caller);
  ~Agent() override;

  // The whole run; once per record.
  RunOutcome run();

  // RunLink
  Error SendRaw(std::string_view type, std::span<const uint8_t> sid, std::string payload) override;
  void Say(std::string_view text) override;
  void ClearActive(const Session* s) override;
  void Cancel() override { ctx_.Cancel(); }
  const Options& options() const override { return o_; }
  const crypto::Signer& key() const override { return *key_; }
  double cpu() const override;
  std::stop_token stop() const override { return ctx_.token(); }

 private:
  template <class T>
  Error send(std::string_view type, std::span<const uint8_t> sid, const T& payload) {
    Result<std::string> d = json::Encode(payload);
    if (!d) return d.error();
    return SendRaw(type, sid, std::move(*d));
  }
  void out(std::string_view text) { o_.Out->Write(text); }
  void finish(RunResult r);
  Clock& clock() { return *o_.RunClock; }

  // the run's workers
  void cpuSampler(std::stop_token stop);
  void endWatcher(std::stop_token stop);
  void waitForSession(const std::shared_ptr<Session>& s);
  // Starts a worker that stops with the run and keeps the record; joined once it has
  // finished, and all when the run ends. False when the run has stopped or the kind is
  // at its bound.
  bool spawn(std::function<void(std::stop_token)> fn, WorkerGroup::Kind* kind = nullptr);
  void joinWorkers();

  // dispatch
  Error handle(const protocol::Envelope& env);
  Error welcome(const protocol::Welcome& w);
  void serverError(const protocol::Error& e);
  bool allowOffer();
  std::shared_ptr<Session> session(std::span<const uint8_t> sid);
  std::shared_ptr<Session> active();

  // offers
  void handleOffer(Bytes sid, protocol::Offer offer);
  void reject(std::span<const uint8_t> sid, const trust::Verified* verified, const trust::Reject& refusal,
              bool final);
  void stopAfterReject();
  void notifyActive(bool on);

  // host mode
  Error hostChallenge(const protocol::Envelope& env, bool welcomed);
  void refreshLoop(std::stop_token stop, Duration period);

  const Options o_;
  const std::shared_ptr<const crypto::Signer> key_;
  const Bytes spki_;
  const bool host_;
  std::once_flag healthOnce_;
  trust::NonceStore nonces_;
  CancelScope ctx_;
  const std::stop_token caller_;
  Rendezvous rv_;

  std::mutex mu_;
  std::condition_variable_any cv_;  // active session cleared
  bool welcomed_ = false;
  bool challenged_ = false;
  std::optional<protocol::BundleEnvelope> bundle_;
  std::shared_ptr<Session> active_;
  bool closing_ = false;
  std::optional<MonoTime> offerWindow_;
  int offerCount_ = 0;
  RunResult result_ = kUndecided;
  std::atomic<uint64_t> cpuBits_{0};

  // Offers: only one can reach the consent question (the others are refused as busy at
  // once), so a handful at a time is ample; beyond it an offer is refused as busy.
  static constexpr int kOfferWorkers = 8;
  // Wake-up requests: all but one per 10 s are dropped at once anyway; beyond the bound
  // a request is dropped like those.
  static constexpr int kWakeWorkers = 4;
  WorkerGroup::Kind offerWorkers_{kOfferWorkers};
  WorkerGroup::Kind wakeWorkers_{kWakeWorkers};
  WorkerGroup workers_{ctx_.token()};
};

}  // namespace orvanta::agent
