#pragma once
// Cancellation scopes: the process, a run inside it, a session inside the run. Cancelling
// a scope cancels every scope made from it; a child never cancels its parent.

#include <optional>
#include <stop_token>

namespace orvanta {

class CancelScope {
 public:
  // A root scope (the process).
  CancelScope() = default;
  // A child that is cancelled when `parent` is.
  explicit CancelScope(std::stop_token parent);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Returns true for the call that cancelled the scope.
  bool Cancel() { return source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> link_;
};

// Fires when either of two tokens fires; lives no longer than the wait that uses it.
class AnyStop {
 public:
  AnyStop(std::stop_token a, std::stop_token b) : a_(a, Fire{&source_}), b_(b, Fire{&source_}) {}
  AnyStop(const AnyStop&) = delete;
  AnyStop& operator=(const AnyStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Fire {
    std::stop_source* s;
    void operator()() noexcept { s->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Fire> a_, b_;
};

}  // namespace orvanta
