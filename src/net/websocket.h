#pragma once
// A WebSocket client over TLS. Each connection runs its own I/O thread, which alone
// touches the socket and the TLS state; the calls below only hand work to that thread
// and wait for it, so one reader, several writers, a pinger and a closer may use one
// connection at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/io.h"
#include "net/lookup.h"
#include "net/tls.h"

namespace orvanta::net {

inline constexpr size_t kReadLimit = 65536;
inline constexpr Duration kWriteLimit = std::chrono::seconds(10);
inline constexpr Duration kPongWait = std::chrono::seconds(60);
inline constexpr Duration kCloseLimit = std::chrono::seconds(5);

struct DialOptions {
  // Clock of every time limit of the connection; the system clock when unset.
  Clock* clock = nullptr;
  // Tests only (see net/testing.h).
  std::shared_ptr<const TestTrust> test;
  // The name lookup; the system's resolver when empty (tests: one that never answers).
  Resolver resolve;
  // Tests only: runs on the connection's I/O thread as each read's completion is handled;
  // what it throws ends the connection as an exception of Asio's own would.
  std::function<void()> test_on_read;
};

struct Message {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  // Dials a wss:// address (ws:// only with a test trust that allows it) within limit,
  // or until stop fires, the name lookup included. No headers or subprotocols of its
  // own are sent.
  static Result<std::unique_ptr<WebSocket>> Dial(std::string_view url, std::stop_token stop, Duration limit,
                                                 const DialOptions& options = {});

  // Aborts the connection and waits for its I/O thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Largest message that Read accepts (kReadLimit at first); a larger one fails the
  // read and closes the connection with status 1009.
  void SetReadLimit(size_t bytes);

  // Reads one text or binary message. One reader at a time. Pongs and the server's
  // pings and close are handled here. A text message is not checked for UTF-8 here:
  // its reader's parser refuses it, with its own answer to the server. A read cut short by limit or stop aborts the
  // connection, since a frame half read cannot be resumed.
  Result<Message> Read(std::stop_token stop, Duration limit = kNoLimit);

  // Writes one text message. Writes queue behind each other; one that is still queued
  // when its limit or stop comes is dropped, one that has begun aborts the connection.
  Error WriteText(std::string_view text, std::stop_token stop, Duration limit = kWriteLimit);

  // Sends a ping and waits for its pong (read by the reader) within limit.
  Error Ping(std::stop_token stop, Duration limit = kPongWait);

  // Sends a close frame with code and reason (at most 123 bytes) and waits for the
  // server's close within limit; aborts the connection after that.
  Error Close(int code, std::string_view reason, Duration limit = kCloseLimit);

  // Closes the socket at once, without close frame or TLS close; pending calls fail.
  void Abort();

  // The status code of the server's close frame, once one was read.
  std::optional<int> PeerCloseCode() const;

  class Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::net
