#pragma once
// A portable platform and user interface for tests and the Linux build: scripted
// consent and retry answers, recorded status texts and check codes, and capabilities
// switched on or off per test. Also a session that records what the run asks of it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/session.h"

namespace orvanta::testplat {

// A writer that keeps everything written to it.
class TextSink final : public agent::Writer {
 public:
  void Write(std::string_view text) override;
  std::string Text();
  // Waits (real time) until the text holds part.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

struct ConsentQuestion {
  std::string name;
  std::string org;
  Duration timeout{};
};

class Platform : public agent::Platform, public agent::UI {
 public:
  // With a window: StartUI succeeds, and end and close requests exist.
  explicit Platform(bool window = false) : window_(window) {}

  // Scripted answers, used in order; when none is left, consent is refused and retry
  // declined.
  void AnswerConsent(agent::ConsentResult r);
  void AnswerRetry(bool again);
  // While held, consent questions wait (for a release or their stop signal).
  void HoldConsent(bool hold);
  void SetCPU(double v);

  std::vector<ConsentQuestion> Questions();
  std::vector<std::string> RetryQuestions();
  std::vector<std::string> Statuses();
  std::vector<std::string> CheckCodes();
  std::vector<std::string> Finishes();
  // Waits (real time) until n consent questions have been asked.
  bool WaitForQuestions(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  agent::Request& EndSignal() { return end_; }
  agent::Request& CloseSignal() { return close_; }

  // Platform
  double CPU() override;
  agent::ConsentResult Consent(std::stop_token stop, std::string_view name, std::string_view org,
                               Duration timeout) override;
  bool Retry(std::string_view question) override;
  bool StartUI() override { return window_; }
  std::string EncoderSettings() override { return "testplatform"; }
  agent::Request* CloseRequests() override { return window_ ? &close_ : nullptr; }
  void Finished(std::string_view text) override;

  // UI
  void CheckCode(std::string_view code) override;
  agent::Request* EndRequests() override { return window_ ? &end_ : nullptr; }
  void SessionEnded(std::string_view reason) override;
  void SessionStarted(std::string_view name, std::string_view org) override;
  void Status(std::string_view text) override;

 private:
  const bool window_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<agent::ConsentResult> consent_;
  std::deque<bool> retry_;
  bool hold_ = false;
  double cpu_ = 0;
  std::vector<ConsentQuestion> questions_;
  std::vector<std::string> retryQuestions_, statuses_, codes_, finishes_;
  agent::Request end_, close_;
};

// A platform of the unattended host mode with its availability check.
class HostPlatform final : public Platform, public agent::Availability {
 public:
  void SetUnavailable(std::string reason, std::string detail);
  agent::Unavailability Unavailable() override;

 private:
  std::mutex mu_;
  agent::Unavailability u_;
};

// A session that records its start and end and otherwise does nothing.
class FakeSession final : public agent::BasicSession {
 public:
  FakeSession(agent::SessionInit init, Error start_error, bool verified);
  Error Start() override;
  int starts() const { return starts_.load(); }
  std::vector<std::string> Candidates();
  void AddCandidate(const protocol::ICECandidate& c) override;
  using agent::BasicSession::SetVerified;

 private:
  Error startError_;
  std::atomic<int> starts_{0};
  std::mutex mu_;
  std::vector<std::string> candidates_;
};

// Makes FakeSessions and keeps them for the test.
class FakeSessions {
 public:
  // Sessions start with this error (none by default) and are verified at once when set.
  void FailStart(Error err);
  void VerifyAtStart(bool v);
  agent::SessionFactory Factory();
  std::vector<std::shared_ptr<FakeSession>> Made();
  // Waits (real time) until a session has been started.
  std::shared_ptr<FakeSession> WaitStarted(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  Error startError_;
  bool verified_ = false;
  std::vector<std::shared_ptr<FakeSession>> made_;
};

}  // namespace orvanta::testplat
