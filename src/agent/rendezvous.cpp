/*
 * Keeps the agent's one WebSocket to the rendezvous server: dials it, reads envelopes into a
 * handler, sends messages, and pings it. After a loss it redials and resumes a session with a
 * token. ws_ is shared by readers, senders, the keep-alive and Resume under sendMu_. Readers take
 * their own pointer, so a swap during Resume does not free a connection in use. The stop token
 * given at construction cancels every blocking call, and destruction aborts the connection.
 */
#include "agent/rendezvous.h"

#include <algorithm>

#include "base/cancel.h"
#include "net/errors.h"
#include "protocol/messages.h"

namespace orvanta::agent {

Rendezvous::Rendezvous(std::string url, net::DialOptions dial, Clock& clock, std::stop_token stop)
    : url_(std::move(url)), dial_(std::move(dial)), clock_(clock), stop_(std::move(stop)) {
  // Dial timeouts then run on the same clock as every other timer here.
  dial_.clock = &clock_;
}

Rendezvous::~Rendezvous() { Abort(); }

Result<std::shared_ptr<net::WebSocket>> Rendezvous::dial(Duration limit) {
  Result<std::unique_ptr<net::WebSocket>> dialled = net::WebSocket::Dial(url_, stop_, limit, dial_);
  if (!dialled) return Fail(dialled.error());
  std::shared_ptr<net::WebSocket> ws(std::move(*dialled));
  ws->SetReadLimit(protocol::kMaxMessage);
  return ws;
}

Error Rendezvous::Dial() {
  Result<std::shared_ptr<net::WebSocket>> ws = dial(kDialLimit);
  if (!ws) return ws.error();
  std::lock_guard lock(sendMu_);
  ws_ = std::move(*ws);
  return {};
}

std::shared_ptr<net::WebSocket> Rendezvous::Conn() {
  std::lock_guard lock(sendMu_);
  return ws_;
}

// Returns only on a read error or a protocol fault. A malformed envelope or a handler error closes
// with 1008 and is wrapped as kProtocolError, the handler case with the message type added.
Error Rendezvous::ReadLoop(const std::function<Error(const protocol::Envelope&)>& handle) {
  const std::shared_ptr<net::WebSocket> ws = Conn();
  if (!ws) return Error("geen verbinding");
  while (true) {
    Result<net::Message> msg = ws->Read(stop_);
    if (!msg) return msg.error();
    Result<protocol::Envelope> env = protocol::ParseEnvelope(msg->data);
    if (!env) {
      (void)ws->Close(1008, "ongeldig bericht");
      return Error::Wrap(kProtocolError.name(), env.error(), kProtocolError);
    }
    if (Error err = handle(*env)) {
      (void)ws->Close(1008, "protocolfout");
      return Error::Wrap(std::string(kProtocolError.name()) + ": " + env->T, err, kProtocolError);
    }
  }
}

// Marshalled outside the lock. The write itself holds sendMu_, so messages from several threads do
// not interleave and cannot race a swap in Resume.
Error Rendezvous::Send(std::string_view type, std::span<const uint8_t> sid, std::string payload) {
  Result<std::string> text = protocol::MarshalRaw(type, sid, std::move(payload));
  if (!text) return text.error();
  std::lock_guard lock(sendMu_);
  if (!ws_) return Error("geen verbinding");
  return ws_->WriteText(*text, stop_, kWriteLimit);
}

void Rendezvous::KeepAlive(std::stop_token stop) {
  // Ends when stop fires, since SleepFor then returns false.
  while (clock_.SleepFor(kPingEvery, stop)) {
    const std::shared_ptr<net::WebSocket> ws = Conn();
    if (!ws) continue;
    // A pong that never came ends the connection; a ping refused because the connection is
    // already closing must not cut that close handshake short.
    const Error err = ws->Ping(stop, kPongLimit);
    if (err && !err.Is(net::kClosed) && !stop.stop_requested()) ws->Abort();
  }
}

bool Rendezvous::tryResume(const std::shared_ptr<net::WebSocket>& ws, std::span<const uint8_t> sid,
                           std::span<const uint8_t> token) {
  // One deadline covers the write and the read: the read gets what is left of kResumeLimit. Only a
  // "resumed" reply for the same session id counts as success.
  const MonoTime deadline = clock_.Monotonic() + kResumeLimit;
  Result<std::string> text =
      protocol::Marshal(protocol::kResume, {}, protocol::Resume{Bytes(sid.begin(), sid.end()), Bytes(token.begin(), token.end())});
  if (!text || ws->WriteText(*text, stop_, kResumeLimit)) return false;
  Result<net::Message> reply = ws->Read(stop_, deadline - clock_.Monotonic());
  if (!reply) return false;
  Result<protocol::Envelope> env = protocol::ParseEnvelope(reply->data);
  return env && env->T == protocol::kResumed && std::ranges::equal(env->Sid, sid);
}

// Waits before each attempt, starting at kResumeFirstWait and doubling after every dial until the
// wait reaches kResumeLongestWait. Gives up only when the run's stop or until fires. The replaced
// connection is aborted outside the lock.
bool Rendezvous::Resume(std::span<const uint8_t> sid, std::span<const uint8_t> token, std::stop_token until) {
  Duration delay = kResumeFirstWait;
  AnyStop any(stop_, until);
  while (true) {
    if (!clock_.SleepFor(delay, any.token())) return false;
    Result<std::shared_ptr<net::WebSocket>> ws = dial(kResumeLimit);
    if (delay < kResumeLongestWait) delay *= 2;
    if (!ws) continue;
    if (!tryResume(*ws, sid, token)) {
      (*ws)->Abort();
      continue;
    }
    std::shared_ptr<net::WebSocket> old;
    {
      std::lock_guard lock(sendMu_);
      old = std::exchange(ws_, *ws);
    }
    if (old) old->Abort();
    return true;
  }
}

// Sends the close frame, then aborts without waiting for the peer's reply.
void Rendezvous::Close(int code, std::string_view reason) {
  if (auto ws = Conn()) {
    (void)ws->Close(code, reason);
    ws->Abort();
  }
}

void Rendezvous::Abort() {
  if (auto ws = Conn()) ws->Abort();
}

}  // namespace orvanta::agent
