#include "winplat/follow.h"

#include <algorithm>
#include <vector>

namespace orvanta::winplat {

Result<std::unique_ptr<FollowCapturer>> FollowCapturer::Start(NewFollower follower, Open open) {
  std::unique_ptr<FollowCapturer> c(new FollowCapturer());
  FollowCapturer* self = c.get();
  c->thread_ = std::thread([self, follower = std::move(follower), open = std::move(open)]() mutable {
    self->loop(std::move(follower), std::move(open));
  });
  std::unique_lock lock(c->mu_);
  c->cv_.wait(lock, [&] { return c->ready_; });
  if (c->readyErr_) {
    Error err = c->readyErr_;
    lock.unlock();
    c->thread_.join();
    return Fail(err);
  }
  return c;
}

FollowCapturer::~FollowCapturer() {
  Close();
  if (thread_.joinable()) thread_.join();
}

void FollowCapturer::loop(NewFollower newFollower, Open open) {
  std::unique_ptr<DeskFollower> follower = newFollower();
  std::unique_ptr<agent::Capturer> cap;
  auto report = [&](Error err) {
    std::lock_guard lock(mu_);
    ready_ = true;
    readyErr_ = std::move(err);
    if (readyErr_) ended_ = true;
    cv_.notify_all();
  };
  if (auto f = follower->Follow(); !f) return report(f.error());
  auto first = open();
  if (!first) return report(first.error());
  cap = std::move(*first);
  report({});

  for (;;) {
    Duration timeout{};
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_ || request_.has_value(); });
      if (quit_ && !request_) break;
      timeout = *request_;
      request_.reset();
    }
    Result<agent::CaptureResult> reply = [&]() -> Result<agent::CaptureResult> {
      auto switched = follower->Follow();
      if (!switched) return Fail(switched.error());
      if (*switched && cap) {
        cap->Close();
        cap.reset();
      }
      if (!cap) {
        auto made = open();
        if (!made) return Fail(made.error());
        cap = std::move(*made);
      }
      auto r = cap->Next(timeout);
      if (r && *switched) r->changed = true;
      return r;
    }();
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    cv_.notify_all();
  }
  if (cap) cap->Close();
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

Result<agent::CaptureResult> FollowCapturer::Next(Duration timeout) {
  std::lock_guard call(callMu_);
  std::unique_lock lock(mu_);
  if (quit_ || ended_) return Fail("opname gesloten");
  request_ = timeout;
  cv_.notify_all();
  cv_.wait(lock, [&] { return reply_.has_value() || ended_; });
  if (!reply_) return Fail("opname gesloten");
  Result<agent::CaptureResult> r = std::move(*reply_);
  reply_.reset();
  return r;
}

void FollowCapturer::Close() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

namespace {

// Keeps a kept operation whose desktop could not be attached: a release once (a second
// one of the same key or button adds nothing), a monitor switch as the only one.
void hold(std::vector<InputOp>& held, InputOp op) {
  if (op.kind == InputOp::SetMonitor) {
    std::erase_if(held, [](const InputOp& h) { return h.kind == InputOp::SetMonitor; });
  } else if (std::ranges::any_of(held, [&](const InputOp& h) { return h.kind == op.kind && h.a == op.a && h.b == op.b; })) {
    return;
  }
  if (held.size() < FollowInjector::kHeld) held.push_back(std::move(op));
}

}  // namespace

FollowInjector::FollowInjector(NewFollower newFollower, agent::Injector& inner)
    : thread_([this, newFollower = std::move(newFollower), &inner](std::stop_token stop) {
        std::unique_ptr<DeskFollower> follower = newFollower();
        std::vector<InputOp> held;
        while (auto op = q_.Pop(stop)) {
          if (!follower->Follow()) {
            if (op->Kept()) hold(held, std::move(*op));
            continue;
          }
          for (const InputOp& h : held) h.Apply(inner);
          held.clear();
          op->Apply(inner);
        }
      }) {}

}  // namespace orvanta::winplat
