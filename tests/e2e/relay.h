#pragma once
// The test's end of relay_scenario.py: the test rendezvous server hands every accepted
// connection to the test, which reads what the client sent and answers as it likes.
// Test code only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace orvanta::e2e {

struct RelayEvent {
  std::string event;  // "accept", "msg", "closed"
  int conn = 0;
  std::string text;
  bool binary = false;
  int code = 0;
  std::string reason;
};

class Relay {
 public:
  // Listens on 127.0.0.1.
  static Result<std::unique_ptr<Relay>> Listen();
  ~Relay();

  // The server script that plays this relay.
  std::string Script(int limit_seconds = 60) const;

  // The next event (real time limit); nothing when none came.
  std::optional<RelayEvent> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Skips events until one of this kind arrives.
  std::optional<RelayEvent> NextOf(std::string_view event, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message on conn whose "t" is type, skipping others; nothing when none came.
  std::optional<RelayEvent> Expect(int conn, std::string_view type,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Skips events until match gives 1 (returned) or -1 (nothing returned).
  std::optional<RelayEvent> NextMatching(const std::function<int(const RelayEvent&)>& match,
                                         std::chrono::milliseconds limit);

  void Send(int conn, std::string_view text);
  void SendBinary(int conn, std::string_view text);
  // These bytes as one text frame, whether they are UTF-8 or not.
  void SendTextBytes(int conn, std::string_view bytes);
  void Close(int conn, int code, std::string_view reason);
  void Drop(int conn);
  void Pongs(int conn, bool answer);

  struct Impl;

 private:
  Relay() = default;
  void command(int conn, std::string_view key, std::string_view text, int code);
  std::unique_ptr<Impl> impl_;
};

// The "t" member of a JSON message; empty when there is none.
std::string TypeOf(std::string_view message);
// A member of the "d" object of a message, as raw JSON text.
std::string PayloadMember(std::string_view message, std::string_view name);

}  // namespace orvanta::e2e
