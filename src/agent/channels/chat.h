#pragma once
// The "chat" channel: lines from the technician are cleaned and shown in the chat window,
// lines that the local user types there are cleaned and sent. Both directions are limited
// to 5 lines per one-second window; a refused line is lost.
//
// Lifetimes: the chat window, the sender and the clock outlive the session. Destroying
// the session stops its worker (which closes the window when it had been opened) and
// waits for it; the channel's message events must not reach it during or after that.

#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/capabilities.h"
#include "agent/channel.h"
#include "agent/channels/worker.h"
#include "base/clock.h"

namespace orvanta::agent {

// Chat lines per one-second window, each way.
inline constexpr int64_t kChatRate = 5;

class ChatSession {
 public:
  // operatorLabel: the operator's name, " van " and the organisation.
  ChatSession(ChatUI& ui, ChannelSender& tx, std::string operatorLabel, std::stop_token done, Clock& clock);
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  // The first call opens the window with the operator's label and starts the worker
  // that sends the local user's lines until the session's done fires, then closes the
  // window. Later calls do nothing.
  void Start();
  // One text message from the console, on the channel's delivery thread.
  void HandleText(std::string_view text);

 private:
  void Run(std::stop_token stop);

  ChatUI& ui_;
  ChannelSender& tx_;
  const std::string operator_;
  Clock& clock_;
  std::once_flag once_;
  std::mutex mu_;  // guards inRate_
  BucketLimiter inRate_;
  ChannelWorker worker_;  // last: stopped and joined before the rest goes
};

}  // namespace orvanta::agent
