#pragma once
// The agent's interfaces to the machine it runs on (Platform) and to its window (UI),
// with the optional capabilities that the run asks for. A missing capability switches
// its feature off.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/signal.h"

namespace orvanta::agent {

// The answer to the consent question: 0 refused, 1 allowed, 2 timed out. Any other
// value counts as refused.
enum ConsentResult : int { kConsentRefused = 0, kConsentAllowed = 1, kConsentTimedOut = 2 };

// A request from the window: the user asked to end the session or close the program.
using Request = OneSlot<bool>;

class Platform {
 public:
  virtual ~Platform() = default;
  // The process's CPU load in percent.
  virtual double CPU() = 0;
  // Asks the local user whether name of org may take over the computer, for at most
  // timeout (whole seconds); a question cancelled by stop counts as refused.
  virtual ConsentResult Consent(std::stop_token stop, std::string_view name, std::string_view org,
                                Duration timeout) = 0;
  // Asks whether to try again; true for yes.
  virtual bool Retry(std::string_view question) = 0;

  // Start-up only. Opens the window; false when there is none.
  virtual bool StartUI() = 0;
  // The encoder's settings, as a text for the start-up line.
  virtual std::string EncoderSettings() = 0;
  // The window's close requests; nullptr without a window.
  virtual Request* CloseRequests() = 0;
  // Puts the window into its ended state.
  virtual void Finished(std::string_view text) = 0;
};

class UI {
 public:
  virtual ~UI() = default;
  virtual void CheckCode(std::string_view code) = 0;
  // The user's requests to end the session; nullptr when the interface has none.
  virtual Request* EndRequests() = 0;
  virtual void SessionEnded(std::string_view reason) = 0;
  virtual void SessionStarted(std::string_view name, std::string_view org) = 0;
  virtual void Status(std::string_view text) = 0;
};

// The user interface without a window: every call does nothing.
class NoUI final : public UI {
 public:
  void CheckCode(std::string_view) override {}
  Request* EndRequests() override { return nullptr; }
  void SessionEnded(std::string_view) override {}
  void SessionStarted(std::string_view, std::string_view) override {}
  void Status(std::string_view) override {}
};

// Host mode: whether the computer may be taken over unattended right now. An empty
// reason means available; otherwise "busy", "no_user", "screen_locked", "no_consent".
struct Unavailability {
  std::string reason;
  std::string detail;
};
class Availability {
 public:
  virtual ~Availability() = default;
  virtual Unavailability Unavailable() = 0;
};

}  // namespace orvanta::agent
