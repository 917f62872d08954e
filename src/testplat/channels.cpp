/*
 * Records calls in memory so tests can inspect and wait for them. Each recorder guards its state
 * with its own mutex. Changes that someone waits on call notify_all after the lock is released.
 * Every Wait method passes a predicate to wait_for, so spurious wakeups are absorbed, and it
 * returns false if the limit passes first. The injector and drawer turn each call into a text line
 * through EventLog::Add.
 */
#include "testplat/channels.h"

#include <cstdio>

namespace orvanta::testplat {

void EventLog::Add(std::string e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once.
  cv_.notify_all();
}

std::vector<std::string> EventLog::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> EventLog::Take() {
  std::lock_guard lock(mu_);
  // The log is left empty, so WaitForCount counts only events added after this call.
  return std::exchange(events_, {});
}

bool EventLog::WaitForCount(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}

namespace {
const char* UpDown(bool down) { return down ? "down" : "up"; }
}  // namespace

void RecordingInjector::SetMonitor(int64_t i) { Add(std::string("monitor ").append(std::to_string(i))); }

void RecordingInjector::MouseMove(int x, int y) { Add("move " + std::to_string(x) + " " + std::to_string(y)); }

void RecordingInjector::MouseButton(char b, bool down) { Add(std::string("button ") + b + " " + UpDown(down)); }

void RecordingInjector::Wheel(int dx, int dy) { Add("wheel " + std::to_string(dx) + " " + std::to_string(dy)); }

void RecordingInjector::Key(uint16_t code, bool extended, bool down) {
  char buf[32];
  // Example: code 0x4b, extended, released gives "key 4b ext up". %02x pads to at least two hex
  // digits.
  std::snprintf(buf, sizeof buf, "key %02x%s %s", code, extended ? " ext" : "", UpDown(down));
  Add(buf);
}

void RecordingInjector::Unicode(std::span<const uint16_t> units) {
  std::string e = "text";
  for (uint16_t u : units) {
    char buf[8];
    // Each UTF-16 unit needs at most five characters plus the terminator, so buf[8] is enough. An
    // empty span gives just "text".
    std::snprintf(buf, sizeof buf, " %04x", u);
    e += buf;
  }
  Add(std::move(e));
}

void RecordingSASInjector::SecureAttention() { Add("sas"); }

// No notify here: only writes from the agent are waited on.
void MemClipboard::Set(agent::ClipData d) {
  std::lock_guard lock(mu_);
  content_ = std::move(d);
  ++seq_;
}

void MemClipboard::FailRead(Error err) {
  std::lock_guard lock(mu_);
  readErr_ = std::move(err);
}

void MemClipboard::FailWrite(Error err) {
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
}

std::vector<agent::ClipData> MemClipboard::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

bool MemClipboard::WaitForWrites(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return writes_.size() >= n; });
}

int MemClipboard::Reads() {
  std::lock_guard lock(mu_);
  return reads_;
}

// The read counter rises even when the read fails. Before any Set or Write, the content is an
// empty optional.
Result<std::optional<agent::ClipData>> MemClipboard::Read() {
  std::lock_guard lock(mu_);
  ++reads_;
  if (readErr_) return Fail(readErr_);
  return content_;
}

uint32_t MemClipboard::Seq() {
  std::lock_guard lock(mu_);
  return seq_;
}

Result<uint32_t> MemClipboard::Write(const agent::ClipData& d) {
  uint32_t seq;
  {
    std::lock_guard lock(mu_);
    // A failed write changes nothing: no content, no recorded write, no sequence step and no
    // wakeup.
    if (writeErr_) return Fail(writeErr_);
    content_ = d;
    writes_.push_back(d);
    seq = ++seq_;
  }
  cv_.notify_all();
  return seq;
}

bool ScriptedChat::Type(std::string line) { return input_.TryPush(std::move(line)); }

std::vector<std::string> ScriptedChat::Shown() {
  std::lock_guard lock(mu_);
  return shown_;
}

bool ScriptedChat::WaitForShown(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return shown_.size() >= n; });
}

std::vector<std::string> ScriptedChat::Starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

int ScriptedChat::Stops() {
  std::lock_guard lock(mu_);
  return stops_;
}

bool ScriptedChat::WaitForStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stops_ > 0; });
}

void ScriptedChat::ChatShow(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    shown_.emplace_back(text);
  }
  cv_.notify_all();
}

// Starts are only read, never waited on, so nothing is notified.
void ScriptedChat::ChatStart(std::string_view operator_label) {
  std::lock_guard lock(mu_);
  starts_.emplace_back(operator_label);
}

void ScriptedChat::ChatStop() {
  {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  cv_.notify_all();
}

void RecordingDrawer::DrawClear() { Add("clear"); }

void RecordingDrawer::DrawLine(std::span<const int> coords, int colour) {
  std::string e = "line ";
  e += std::to_string(colour);
  for (int v : coords) {
    e += ' ';
    e += std::to_string(v);
  }
  Add(std::move(e));
}

void RecordingDrawer::DrawPoint(int x, int y, int colour) {
  Add("point " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(colour));
}

void RecordingSender::SetBuffered(uint64_t n) {
  std::lock_guard lock(mu_);
  buffered_ = n;
}

void RecordingSender::FailSends(Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

void RecordingSender::OnSend(std::function<void(const Message&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<RecordingSender::Message> RecordingSender::Messages() {
  std::lock_guard lock(mu_);
  return msgs_;
}

std::vector<std::string> RecordingSender::Texts() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Message& m : msgs_) {
    if (!m.binary) out.push_back(m.data);
  }
  return out;
}

bool RecordingSender::WaitForCount(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return msgs_.size() >= n; });
}

bool RecordingSender::WaitForFailures(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return failures_ >= n; });
}

// pred runs while mu_ is held, so it must not call this sender's methods; std::mutex is not
// recursive.
bool RecordingSender::WaitUntil(const std::function<bool(const std::vector<Message>&)>& pred,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(msgs_); });
}

uint64_t RecordingSender::BufferedAmount() {
  std::lock_guard lock(mu_);
  return buffered_;
}

Error RecordingSender::Send(std::span<const uint8_t> data) {
  return Record({true, std::string(data.begin(), data.end())});
}

Error RecordingSender::SendText(std::string_view text) { return Record({false, std::string(text)}); }

// The hook is copied under the lock and called after it is released. This lets a hook call
// SetBuffered or other locking methods without deadlock. It also means a hook replaced during a
// send is not seen by that send.
Error RecordingSender::Record(Message m) {
  std::function<void(const Message&)> hook;
  Error err;
  {
    std::lock_guard lock(mu_);
    if (err_) {
      ++failures_;
      err = err_;
    } else {
      msgs_.push_back(m);
      hook = hook_;
    }
  }
  // Waiters are woken on failure too, so WaitForFailures sees the raised count. A failed send is
  // neither recorded nor passed to the hook.
  cv_.notify_all();
  if (err) return err;
  if (hook) hook(m);
  return {};
}

}  // namespace orvanta::testplat
