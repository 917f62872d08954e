/*
 * Implements the recording test doubles. TextSink collects written text, and Platform answers
 * consent and retry questions from queues a test fills in advance while recording every question,
 * status, code and finish message. HostPlatform holds an availability state, and FakeSessions
 * builds FakeSession objects and keeps them for inspection. Each object guards its state with its
 * own mutex, and condition variables let tests wait, up to a real-time limit, for text or
 * questions to arrive.
 */
#include "testplat/testplat.h"

#include <thread>

namespace orvanta::testplat {

void TextSink::Write(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    text_.append(text);
  }
  cv_.notify_all();
}

std::string TextSink::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

// True when part turns up within the limit. The text is never cleared, so earlier writes count
// too.
bool TextSink::WaitFor(std::string_view part, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
}

void Platform::AnswerConsent(agent::ConsentResult r) {
  std::lock_guard lock(mu_);
  consent_.push_back(r);
}

void Platform::AnswerRetry(bool again) {
  std::lock_guard lock(mu_);
  retry_.push_back(again);
}

// Notifies waiting Consent calls, so releasing the hold lets them take their answers.
void Platform::HoldConsent(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  cv_.notify_all();
}

void Platform::SetCPU(double v) {
  std::lock_guard lock(mu_);
  cpu_ = v;
}

std::vector<ConsentQuestion> Platform::Questions() {
  std::lock_guard lock(mu_);
  return questions_;
}
std::vector<std::string> Platform::RetryQuestions() {
  std::lock_guard lock(mu_);
  return retryQuestions_;
}
std::vector<std::string> Platform::Statuses() {
  std::lock_guard lock(mu_);
  return statuses_;
}
std::vector<std::string> Platform::CheckCodes() {
  std::lock_guard lock(mu_);
  return codes_;
}
std::vector<std::string> Platform::Finishes() {
  std::lock_guard lock(mu_);
  return finishes_;
}

bool Platform::WaitForQuestions(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return questions_.size() >= n; });
}

double Platform::CPU() {
  std::lock_guard lock(mu_);
  return cpu_;
}

// Records the question and wakes WaitForQuestions before waiting, so a test sees the question
// while a hold keeps the answer back. A stop request during the hold, or an empty answer queue,
// gives kConsentRefused. Otherwise answers are used in the order AnswerConsent queued them.
agent::ConsentResult Platform::Consent(std::stop_token stop, std::string_view name, std::string_view org,
                                       Duration timeout) {
  std::unique_lock lock(mu_);
  questions_.push_back(ConsentQuestion{std::string(name), std::string(org), timeout});
  cv_.notify_all();
  if (!cv_.wait(lock, stop, [&] { return !hold_; })) return agent::kConsentRefused;
  if (consent_.empty()) return agent::kConsentRefused;
  const agent::ConsentResult r = consent_.front();
  consent_.pop_front();
  return r;
}

bool Platform::Retry(std::string_view question) {
  std::lock_guard lock(mu_);
  retryQuestions_.emplace_back(question);
  // With no queued answer, the retry is declined.
  if (retry_.empty()) return false;
  const bool r = retry_.front();
  retry_.pop_front();
  return r;
}

void Platform::Finished(std::string_view text) {
  std::lock_guard lock(mu_);
  finishes_.emplace_back(text);
}

void Platform::CheckCode(std::string_view code) {
  std::lock_guard lock(mu_);
  codes_.emplace_back(code);
}

// Session start and end go into the same list as Status; a start is recorded as the name and org
// joined.
void Platform::SessionEnded(std::string_view reason) { Status(reason); }
void Platform::SessionStarted(std::string_view name, std::string_view org) {
  Status(std::string(name) + " van " + std::string(org));
}

void Platform::Status(std::string_view text) {
  std::lock_guard lock(mu_);
  statuses_.emplace_back(text);
}

void HostPlatform::SetUnavailable(std::string reason, std::string detail) {
  std::lock_guard lock(mu_);
  u_ = {std::move(reason), std::move(detail)};
}

agent::Unavailability HostPlatform::Unavailable() {
  std::lock_guard lock(mu_);
  return u_;
}

FakeSession::FakeSession(agent::SessionInit init, Error start_error, bool verified)
    : BasicSession(std::move(init)), startError_(std::move(start_error)) {
  SetVerified(verified);
}

// Counts every start, including one that returns the configured error, so WaitStarted also finds
// sessions whose start failed.
Error FakeSession::Start() {
  ++starts_;
  return startError_;
}

std::vector<std::string> FakeSession::Candidates() {
  std::lock_guard lock(mu_);
  return candidates_;
}

void FakeSession::AddCandidate(const protocol::ICECandidate& c) {
  std::lock_guard lock(mu_);
  candidates_.push_back(c.Candidate);
}

void FakeSessions::FailStart(Error err) {
  std::lock_guard lock(mu_);
  startError_ = std::move(err);
}

void FakeSessions::VerifyAtStart(bool v) {
  std::lock_guard lock(mu_);
  verified_ = v;
}

agent::SessionFactory FakeSessions::Factory() {
  // Each session takes the start error and verified flag current when it is made, so later
  // FailStart calls don't reach it. The factory captures this, so FakeSessions must outlive it.
  return [this](agent::SessionInit init) -> std::shared_ptr<agent::Session> {
    std::lock_guard lock(mu_);
    auto s = std::make_shared<FakeSession>(std::move(init), startError_, verified_);
    made_.push_back(s);
    return s;
  };
}

std::vector<std::shared_ptr<FakeSession>> FakeSessions::Made() {
  std::lock_guard lock(mu_);
  return made_;
}

// Polls every 5 ms rather than waiting on a signal. Returns the oldest session that has started at
// least once, or null after the limit.
std::shared_ptr<FakeSession> FakeSessions::WaitStarted(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& s : Made())
      if (s->starts() > 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

}  // namespace orvanta::testplat
