#pragma once
// The settings of one run (Options), how it ended (RunResult), and the session that an
// accepted offer creates, as the run sees it.

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform.h"
#include "agent/session_log.h"
#include "agent/text_log.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "net/websocket.h"
#include "protocol/messages.h"
#include "protocol/wol.h"
#include "trust/offer.h"
#include "trust/policy.h"

namespace orvanta::agent {

// How a run ended: 0 decided (no retry), 1 nothing decided, 2 fatal.
enum RunResult : int { kDecided = 0, kUndecided = 1, kFatal = 2 };

inline constexpr Duration kDefaultConsentTimeout = std::chrono::seconds(180);
inline constexpr Duration kDefaultMaxSession = std::chrono::hours(8);

class Session;
class RunLink;
struct SessionInit;
using SessionFactory = std::function<std::shared_ptr<Session>(SessionInit)>;

struct Options {
  std::string ServerURL;
  trust::Policy Policy;
  std::shared_ptr<agent::Platform> Platform;
  std::shared_ptr<SessionLog> Log;
  std::shared_ptr<Writer> Out;       // discarding when empty
  std::shared_ptr<agent::UI> UI;     // NoUI when empty
  std::string Host;
  std::string User;
  std::string OS;
  std::string Build;
  std::string Link;
  // Host mode when set: the long-lived device key.
  std::shared_ptr<const crypto::Signer> DeviceKey;
  std::function<void(const trust::Bundle&)> OnBundle;
  Duration BundleRefresh{0};
  std::function<void(bool)> OnActive;
  std::vector<std::string> TURNHosts;
  Duration ConsentTimeout{0};
  Duration MaxSession{0};

  // Host mode: sends the wake-up packets of a validated "wol" request, on a worker.
  std::function<void(const protocol::Wol&, std::stop_token)> OnWake;
  // Host mode: the health reports, started once per run after "welcome", on a worker.
  std::function<void(RunLink&, std::stop_token)> OnHealth;

  // Makes the session for an accepted offer; without it every session fails to start.
  SessionFactory NewSession;
  // Clock of every timer of the run; the system clock when empty.
  orvanta::Clock* RunClock = nullptr;
  // Connection settings (tests trust their own CA here).
  net::DialOptions Dial;
};

// What a session may ask of its run.
class RunLink {
 public:
  virtual ~RunLink() = default;
  // Sends one message (payload already encoded as JSON) under the send lock.
  virtual Error SendRaw(std::string_view type, std::span<const uint8_t> sid, std::string payload) = 0;
  // Writes text with a line feed to the output and, trimmed, to the status line.
  virtual void Say(std::string_view text) = 0;
  // Clears the run's active session if it is still s.
  virtual void ClearActive(const Session* s) = 0;
  // Ends the run (the end of its one session).
  virtual void Cancel() = 0;
  virtual const Options& options() const = 0;
  virtual const crypto::Signer& key() const = 0;
  virtual double cpu() const = 0;
  // The run's stop signal.
  virtual std::stop_token stop() const = 0;
};

struct SessionInit {
  Bytes sid;
  trust::Verified verified;
  protocol::Offer offer;
  RunLink* run = nullptr;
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

}  // namespace orvanta::agent
