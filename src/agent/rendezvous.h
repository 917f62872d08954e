#pragma once
// The run's connection to the rendezvous server: the dial, the read loop, the
// keep-alive, the resume of a session after the connection dropped, and the send lock
// that every write passes. It knows nothing of what the messages mean: the dispatch
// (agent_run.h) is handed each envelope. Internal to the agent.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/run.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/websocket.h"
#include "protocol/envelope.h"

namespace orvanta::agent {

class Rendezvous {
 public:
  static constexpr Duration kDialLimit = std::chrono::seconds(20);
  static constexpr Duration kWriteLimit = std::chrono::seconds(10);
  static constexpr Duration kPingEvery = std::chrono::seconds(25);
  static constexpr Duration kPongLimit = std::chrono::seconds(60);
  static constexpr Duration kResumeLimit = std::chrono::seconds(10);
  static constexpr Duration kResumeFirstWait = std::chrono::milliseconds(500);
  static constexpr Duration kResumeLongestWait = std::chrono::seconds(8);

  // stop is the run's stop signal: it bounds every dial, read and write. clock must
  // outlive the connection.
  Rendezvous(std::string url, net::DialOptions dial, Clock& clock, std::stop_token stop);
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Dials the server within 20 s; the connection becomes the current one.
  Error Dial();

  // Reads from the current connection and hands each envelope to handle until the
  // connection fails (that error, unchanged) or a message is refused: a message that is
  // not an envelope closes the connection with 1008 "ongeldig bericht", one that handle
  // refuses with 1008 "protocolfout"; both return a kProtocolError.
  Error ReadLoop(const std::function<Error(const protocol::Envelope&)>& handle);

  // Writes one envelope under the send lock, within 10 s.
  Error Send(std::string_view type, std::span<const uint8_t> sid, std::string payload);

  // The current connection (replaced by a resume); null before the dial.
  std::shared_ptr<net::WebSocket> Conn();

  // Pings the current connection every 25 s and closes it at once when no pong comes
  // within 60 s, until stop fires.
  void KeepAlive(std::stop_token stop);

  // Dials again, with waits of 0.5, 1, 2, 4, 8, 8, ... s, until the server answers
  // "resume" with "resumed" for sid; that connection then replaces the current one.
  // False when the run stopped or until fired first.
  bool Resume(std::span<const uint8_t> sid, std::span<const uint8_t> token, std::stop_token until);

  // Closes the current connection with a status (a close handshake), then at once.
  void Close(int code, std::string_view reason);
  // Closes the current connection at once.
  void Abort();

 private:
  Result<std::shared_ptr<net::WebSocket>> dial(Duration limit);
  // One resume attempt on a fresh connection.
  bool tryResume(const std::shared_ptr<net::WebSocket>& ws, std::span<const uint8_t> sid,
                 std::span<const uint8_t> token);

  const std::string url_;
  net::DialOptions dial_;
  Clock& clock_;
  const std::stop_token stop_;

  std::mutex sendMu_;  // guards ws_ and every write on it
  std::shared_ptr<net::WebSocket> ws_;
};

}  // namespace orvanta::agent
