#pragma once
// A scripted shell for tests: it echoes its input, ends with code N when it receives the
// line "exit N" (carriage return), and lets the test add output or end it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/capabilities.h"

namespace orvanta::testplat {

class ScriptedTerm {
 public:
  // Output for the terminal channel to read.
  void Output(std::string_view bytes);
  // The shell ends by itself.
  void Exit(int code);
  std::string Input();
  std::vector<std::pair<int, int>> Sizes();
  bool Closed();
  // Bytes waiting to be read.
  size_t Pending();

  // The Term operations.
  Error Close();
  Result<size_t> Read(std::span<uint8_t> buf);
  Error Resize(int cols, int rows);
  int Wait();
  Result<size_t> Write(std::span<const uint8_t> data);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, in_, line_;
  std::vector<std::pair<int, int>> sizes_;
  bool exited_ = false, closed_ = false;
  int code_ = 0;
};

class ScriptedShell final : public agent::TermStarter {
 public:
  // The next start fails with err.
  void FailNext(Error err);
  // The shells started so far, oldest first.
  std::vector<std::shared_ptr<ScriptedTerm>> Started();
  // Waits (real time) until n shells have started.
  std::shared_ptr<ScriptedTerm> WaitStarted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  Result<agent::StartedTerm> StartTerm(int cols, int rows) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Error fail_;
  std::vector<std::shared_ptr<ScriptedTerm>> started_;
};

}  // namespace orvanta::testplat
