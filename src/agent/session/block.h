#pragma once
// A session's blocking state: the local keyboard and mouse blocked, optionally with the
// screen hidden behind the privacy screen, and the local user's Esc that ends both.

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "agent/capabilities.h"

namespace orvanta::agent {

class BlockState {
 public:
  struct Hooks {
    std::function<void(std::string_view)> note;    // a notice to the local user
    std::function<void(bool)> report;              // {"k":"block"} to the console
    std::function<void(bool)> report_privacy;      // {"k":"privacy"} to the console
    std::function<void(std::string_view)> log_privacy;  // a "privacymodus" log entry
  };
  // privacy may be null (no privacy screen). Starts the Esc watcher, which runs until
  // done fires and then switches blocking and the privacy screen off. blocker and
  // privacy must outlive this object.
  BlockState(InputBlocker& blocker, PrivacyScreen* privacy, Hooks hooks, std::stop_token done);
  ~BlockState();
  BlockState(const BlockState&) = delete;
  BlockState& operator=(const BlockState&) = delete;

  // Switching on after the session's end does nothing (the console hears "off").
  void Set(bool on);
  void SetPrivacy(bool on);
  bool PrivacyOn();
  bool HasPrivacy() const { return ps_ != nullptr; }

 private:
  void Watch(std::stop_token done);
  void Note(std::string_view text);
  bool Ending() const;

  InputBlocker& b_;
  PrivacyScreen* const ps_;
  const Hooks hooks_;
  std::mutex mu_;  // held across the platform calls
  bool on_ = false;
  bool priv_ = false;
  std::stop_source stop_;  // done, or this object going away
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
  std::jthread watcher_;
};

}  // namespace orvanta::agent
