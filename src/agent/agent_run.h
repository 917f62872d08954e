#pragma once
// The run record shared by the rendezvous client, the dispatch, the resume, the offer
// road and the host mode. Internal to the agent.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/run.h"
#include "base/cancel.h"
#include "net/websocket.h"
#include "protocol/envelope.h"
#include "trust/nonce.h"

namespace orvanta::agent {

class Agent final : public RunLink {
 public:
  Agent(Options o, std::shared_ptr<const crypto::Signer> key, std::stop_token caller);
  ~Agent() override;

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

  template <class T>
  Error send(std::string_view type, std::span<const uint8_t> sid, const T& payload) {
    Result<std::string> d = json::Encode(payload);
    if (!d) return d.error();
    return SendRaw(type, sid, std::move(*d));
  }
  void out(std::string_view text) { o_.Out->Write(text); }
  std::shared_ptr<net::WebSocket> conn();
  void finish(RunResult r);

 private:
  // rendezvous client
  Error readLoop();
  void keepAlive(std::stop_token stop);
  void cpuSampler(std::stop_token stop);
  void endWatcher(std::stop_token stop);
  bool reconnect(const std::shared_ptr<Session>& s);
  void waitForSession(const std::shared_ptr<Session>& s);
  Clock& clock() { return *o_.RunClock; }
  // Starts a worker that stops with the run; joined when the run ends.
  void spawn(std::function<void(std::stop_token)> fn);

  // dispatch
  Error handle(const protocol::Envelope& env);
  Error welcome(const protocol::Welcome& w);
  void serverError(const protocol::Error& e);
  bool allowOffer();
  std::shared_ptr<Session> session(std::span<const uint8_t> sid);

  // offers
  void handleOffer(Bytes sid, protocol::Offer offer);
  void reject(std::span<const uint8_t> sid, const trust::Verified* verified, const trust::Reject& refusal,
              bool final);
  void stopAfterReject();
  void notifyActive(bool on);

  // host mode
  Error hostChallenge(const protocol::Envelope& env, bool welcomed);
  void refreshLoop(std::stop_token stop, Duration period);

  Options o_;
  std::shared_ptr<const crypto::Signer> key_;
  Bytes spki_;
  bool host_;
  std::once_flag healthOnce_;
  trust::NonceStore nonces_;
  CancelScope ctx_;
  std::stop_token caller_;

  std::mutex sendMu_;
  std::shared_ptr<net::WebSocket> ws_;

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

  std::mutex workersMu_;
  std::vector<std::jthread> workers_;
};

}  // namespace orvanta::agent
