#pragma once
// Portable stand-ins for what the channel sessions call: a recording injector, an
// in-memory clipboard with a sequence number, a scripted chat window, a recording drawer
// and a recording data channel. Each keeps what it was asked in order and lets a test
// wait (in real time, with a generous limit) until something happened.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/capabilities.h"
#include "agent/channel.h"
#include "base/signal.h"

namespace orvanta::testplat {

// A list of event texts that a test can read and wait for.
class EventLog {
 public:
  void Add(std::string e);
  std::vector<std::string> Events();
  // Returns the events and forgets them.
  std::vector<std::string> Take();
  // Waits until at least n events were recorded since the last Take.
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Records every injector call as a text: "move X Y", "button B down|up", "wheel DX DY",
// "key 4b down|up" (with " ext" before the state when extended), "text 0061 0062 ..."
// (UTF-16 units in hex), "monitor I".
class RecordingInjector : public agent::Injector, public EventLog {
 public:
  void SetMonitor(int64_t i) override;
  void MouseMove(int x, int y) override;
  void MouseButton(char b, bool down) override;
  void Wheel(int dx, int dy) override;
  void Key(uint16_t code, bool extended, bool down) override;
  void Unicode(std::span<const uint16_t> units) override;
};

// An injector that also offers the secure attention sequence ("sas" when called).
class RecordingSASInjector final : public RecordingInjector, public agent::SASInjector {
 public:
  void SecureAttention() override;
};

// A clipboard in memory. Every change, local (Set) or written by the agent (Write),
// raises the sequence number by one.
class MemClipboard final : public agent::Clipboard {
 public:
  // A change made by a local program.
  void Set(agent::ClipData d);
  // The next reads fail with err (empty: read normally).
  void FailRead(Error err);
  // The next writes fail with err (empty: write normally).
  void FailWrite(Error err);
  std::vector<agent::ClipData> Writes();
  bool WaitForWrites(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int Reads();

  Result<std::optional<agent::ClipData>> Read() override;
  uint32_t Seq() override;
  Result<uint32_t> Write(const agent::ClipData& d) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<agent::ClipData> content_;
  uint32_t seq_ = 1;
  Error readErr_, writeErr_;
  std::vector<agent::ClipData> writes_;
  int reads_ = 0;
};

// A chat window: lines typed by the local user come from Type; the lines shown, the
// label it was started with and the number of stops are kept.
class ScriptedChat final : public agent::ChatUI {
 public:
  explicit ScriptedChat(bool ready = true) : ready_(ready) {}
  // The local user sends a line; false when the queue of 8 is full.
  bool Type(std::string line);
  std::vector<std::string> Shown();
  bool WaitForShown(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<std::string> Starts();
  int Stops();
  bool WaitForStop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  BoundedQueue<std::string>* ChatInput() override { return &input_; }
  bool ChatReady() override { return ready_; }
  void ChatShow(std::string_view text) override;
  void ChatStart(std::string_view operator_label) override;
  void ChatStop() override;

 private:
  const bool ready_;
  BoundedQueue<std::string> input_{8};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> shown_, starts_;
  int stops_ = 0;
};

// Records every drawer call: "clear", "point X Y C", "line C X1 Y1 X2 Y2 ...".
class RecordingDrawer final : public agent::Drawer, public EventLog {
 public:
  void DrawClear() override;
  void DrawLine(std::span<const int> coords, int colour) override;
  void DrawPoint(int x, int y, int colour) override;
};

// A data channel that keeps every message sent. The buffered amount is set by the test;
// a hook may change it (or anything else) after each send.
class RecordingSender final : public agent::ChannelSender {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };
  void SetBuffered(uint64_t n);
  // Sends fail with err from the next one on (empty: succeed).
  void FailSends(Error err);
  // Called after every recorded send, without the sender's lock.
  void OnSend(std::function<void(const Message&)> hook);
  std::vector<Message> Messages();
  // The text messages only.
  std::vector<std::string> Texts();
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until n sends have failed.
  bool WaitForFailures(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until pred holds for the messages sent so far.
  bool WaitUntil(const std::function<bool(const std::vector<Message>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

  uint64_t BufferedAmount() override;
  Error Send(std::span<const uint8_t> data) override;
  Error SendText(std::string_view text) override;

 private:
  Error Record(Message m);
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t buffered_ = 0;
  Error err_;
  std::function<void(const Message&)> hook_;
  std::vector<Message> msgs_;
  size_t failures_ = 0;
};

}  // namespace orvanta::testplat
