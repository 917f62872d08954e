#pragma once
// The settings of one run (Options) and how it ended (RunResult). The session that an
// accepted offer creates, and what it may ask of its run, are in session.h.

#include <functional>
#include <memory>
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

}  // namespace orvanta::agent

// The session's interfaces, for code that reached them through this header.
#include "agent/session.h"  // IWYU pragma: export
