/*
 * Implements Error as a shared pointer to immutable state: the full text, an optional sentinel
 * address and the state of the wrapped cause. Wrap builds the text at once as prefix, colon and
 * cause text, and shares the cause's state, so Is can walk the chain by pointer. A null state
 * means success, and every accessor gives an answer for it.
 */
#include "base/error.h"

namespace orvanta {

namespace {
// A static empty string lets text() return a reference even for success.
const std::string kEmpty;
}

struct Error::State {
  std::string text;
  const Sentinel* kind;
  std::shared_ptr<const State> cause;
};

Error::Error(std::string text) : state_(std::make_shared<State>(State{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, const Sentinel& kind)
    : state_(std::make_shared<State>(State{std::move(text), &kind, nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return Error(std::make_shared<State>(State{std::move(text), nullptr, cause.state_}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause, const Sentinel& kind) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return Error(std::make_shared<State>(State{std::move(text), &kind, cause.state_}));
}

const std::string& Error::text() const { return state_ ? state_->text : kEmpty; }

// An error with no cause yields a null state, which reads as success.
Error Error::cause() const { return state_ ? Error(state_->cause) : Error(); }

const Sentinel* Error::kind() const { return state_ ? state_->kind : nullptr; }

bool Error::Is(const Sentinel& kind) const {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
    // Sentinels are compared by address, so two sentinels with the same name are still different
    // kinds.
    if (s->kind == &kind) return true;
  }
  return false;
}

}  // namespace orvanta
