/*
 * Scripts a terminal for tests. ScriptedTerm keeps input, pending output, resize history and exit
 * state under one mutex, and wakes blocked Read and Wait calls through one condition variable.
 * Each write is echoed into the output and scanned for carriage-return-ended lines starting with
 * 'exit ', which end the shell with that code. ScriptedShell makes one shared ScriptedTerm per
 * start, gives the channel a handle that forwards to it, and keeps it for the test to drive.
 */
#include "testplat/shell.h"

#include <algorithm>
#include <cstring>

namespace orvanta::testplat {

void ScriptedTerm::Output(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    out_ += bytes;
  }
  cv_.notify_all();
}

void ScriptedTerm::Exit(int code) {
  {
    std::lock_guard lock(mu_);
    // Only the first exit sets the code; later ones are ignored.
    if (exited_) return;
    exited_ = true;
    code_ = code;
  }
  cv_.notify_all();
}

std::string ScriptedTerm::Input() {
  std::lock_guard lock(mu_);
  return in_;
}

std::vector<std::pair<int, int>> ScriptedTerm::Sizes() {
  std::lock_guard lock(mu_);
  return sizes_;
}

bool ScriptedTerm::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ScriptedTerm::Pending() {
  std::lock_guard lock(mu_);
  return out_.size();
}

// Closing counts as exit code 1 unless the shell has already exited, so a Wait blocked on it
// returns.
Error ScriptedTerm::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!exited_) {
      exited_ = true;
      code_ = 1;
    }
  }
  cv_.notify_all();
  return {};
}

Result<size_t> ScriptedTerm::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  // Blocks until there is output or the shell has exited. After exit, pending output is still
  // delivered until it is drained; once the terminal is closed, reads fail even with output left.
  cv_.wait(lock, [&] { return !out_.empty() || exited_; });
  if (out_.empty() || closed_) return Fail("einde van de uitvoer");
  const size_t n = std::min(buf.size(), out_.size());
  std::memcpy(buf.data(), out_.data(), n);
  // Erasing from the front keeps out_ as the unread remainder, which is what Pending reports.
  out_.erase(0, n);
  return n;
}

Error ScriptedTerm::Resize(int cols, int rows) {
  std::lock_guard lock(mu_);
  sizes_.emplace_back(cols, rows);
  return {};
}

int ScriptedTerm::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return exited_; });
  return code_;
}

Result<size_t> ScriptedTerm::Write(std::span<const uint8_t> data) {
  std::optional<int> exit;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("shell gesloten");
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    in_ += text;
    out_ += text;  // echo
    for (char c : text) {
      if (c != '\r') {
        line_.push_back(c);
        continue;
      }
      // For 'exit 3\r' the line is 'exit 3' and atoi reads 3, while a non-numeric rest gives 0. If
      // one write holds several exit lines, the last one wins.
      if (line_.rfind("exit ", 0) == 0) exit = std::atoi(line_.c_str() + 5);
      line_.clear();
    }
  }
  cv_.notify_all();
  // Exit is called after the lock is released because it takes the same mutex.
  if (exit) Exit(*exit);
  return data.size();
}

namespace {

// The Term handed to the channel; the test keeps the ScriptedTerm behind it.
class TermHandle final : public agent::Term {
 public:
  explicit TermHandle(std::shared_ptr<ScriptedTerm> t) : t_(std::move(t)) {}
  Error Close() override { return t_->Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return t_->Read(buf); }
  Error Resize(int cols, int rows) override { return t_->Resize(cols, rows); }
  int Wait() override { return t_->Wait(); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return t_->Write(data); }

 private:
  std::shared_ptr<ScriptedTerm> t_;
};

}  // namespace

void ScriptedShell::FailNext(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::vector<std::shared_ptr<ScriptedTerm>> ScriptedShell::Started() {
  std::lock_guard lock(mu_);
  return started_;
}

std::shared_ptr<ScriptedTerm> ScriptedShell::WaitStarted(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns null when the limit passes. n counts from 1, so n=1 waits for the first shell.
  if (!cv_.wait_for(lock, limit, [&] { return started_.size() >= n; })) return nullptr;
  return started_[n - 1];
}

Result<agent::StartedTerm> ScriptedShell::StartTerm(int cols, int rows) {
  std::shared_ptr<ScriptedTerm> t;
  {
    std::lock_guard lock(mu_);
    // Only this one start uses up the injected error; exchange clears it, so the next start
    // succeeds.
    if (fail_) return Fail(std::exchange(fail_, Error()));
    t = std::make_shared<ScriptedTerm>();
    (void)t->Resize(cols, rows);
    started_.push_back(t);
  }
  cv_.notify_all();
  return agent::StartedTerm{std::make_unique<TermHandle>(t), "TestShell", "tester"};
}

}  // namespace orvanta::testplat
