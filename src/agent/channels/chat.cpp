/*
 * Shows the technician's chat lines in the chat window and sends the lines the local user types.
 * HandleText runs on the channel's delivery thread: it decodes, cleans and rate-checks under mu_,
 * then shows the line outside the lock. Run is the worker: it pops typed lines, cleans and
 * rate-checks them with its own limiter, and sends them as "msg" JSON. Start opens the window
 * once, and the worker closes it when it ends.
 */
#include "agent/channels/chat.h"

#include "json/json.h"
#include "protocol/channels.h"

namespace orvanta::agent {

ChatSession::ChatSession(ChatUI& ui, ChannelSender& tx, std::string operatorLabel, std::stop_token done,
                         Clock& clock)
    : ui_(ui), tx_(tx), operator_(std::move(operatorLabel)), clock_(clock), worker_(std::move(done)) {}

void ChatSession::Start() {
  // ChatStop runs only inside the worker, so a session that was never started never closes the
  // window.
  std::call_once(once_, [this] {
    ui_.ChatStart(operator_);
    worker_.Start([this](std::stop_token stop) {
      Run(stop);
      ui_.ChatStop();
    });
  });
}

void ChatSession::HandleText(std::string_view text) {
  if (text.size() > protocol::kMaxChatText) return;
  protocol::ChatMsg m;
  // A non-empty result is a decode failure; the tests show extra, duplicate or differently cased
  // members refused.
  if (json::DecodeStrict(text, m, protocol::ChatMsg::kRequired) || m.K != "msg") return;
  const std::string line = protocol::CleanChatText(m.T);
  // Lines that clean to nothing are dropped before the rate check, so they use none of the
  // window's five.
  if (line.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!inRate_.Allow(clock_.Monotonic(), kChatRate)) return;
  }
  ui_.ChatShow(line);
}

void ChatSession::Run(std::stop_token stop) {
  BoundedQueue<std::string>* input = ui_.ChatInput();
  // Only the worker touches this limiter, so it needs no lock.
  BucketLimiter outRate;
  while (input && !stop.stop_requested()) {
    std::optional<std::string> typed = input->Pop(stop);
    if (!typed) break;
    std::string line = protocol::CleanChatText(*typed);
    if (line.empty()) continue;
    // A refused line is dropped, not held for the next window.
    if (!outRate.Allow(clock_.Monotonic(), kChatRate)) continue;
    auto msg = json::Encode(protocol::ChatMsg{"msg", std::move(line)});
    // A send error is ignored and the loop goes on.
    if (msg) (void)tx_.SendText(*msg);
  }
  if (!input) WaitForStop(stop);  // a window without an input queue: nothing to send
}

}  // namespace orvanta::agent
