#include "agent/session/block.h"

namespace orvanta::agent {

BlockState::BlockState(InputBlocker& blocker, PrivacyScreen* privacy, Hooks hooks, std::stop_token done)
    : b_(blocker), ps_(privacy), hooks_(std::move(hooks)) {
  on_done_.emplace(done, std::function<void()>([this] { stop_.request_stop(); }));
  watcher_ = std::jthread([this] { Watch(stop_.get_token()); });
}

BlockState::~BlockState() {
  on_done_.reset();
  stop_.request_stop();
}

void BlockState::Note(std::string_view text) {
  if (hooks_.note) hooks_.note(text);
}

void BlockState::Set(bool on) {
  if (!on && PrivacyOn()) SetPrivacy(false);
  std::unique_lock lock(mu_);
  if (on_ == on) {
    lock.unlock();
    hooks_.report(on);
    return;
  }
  if (on && Ending()) {
    lock.unlock();
    hooks_.report(false);
    return;
  }
  const Error err = b_.BlockInput(on);
  if (on && err) {
    lock.unlock();
    hooks_.report(false);
    return;
  }
  on_ = on;
  lock.unlock();
  Note(on ? "KESTAMIR heeft uw muis en toetsenbord even geblokkeerd. Druk op Esc om ze terug te krijgen."
          : "U kunt uw muis en toetsenbord weer gebruiken");
  hooks_.report(on);
}

void BlockState::SetPrivacy(bool on) {
  if (ps_ == nullptr) {
    hooks_.report_privacy(false);
    return;
  }
  std::unique_lock lock(mu_);
  if (priv_ == on) {
    lock.unlock();
    hooks_.report_privacy(on);
    return;
  }
  if (on && Ending()) {
    lock.unlock();
    hooks_.report_privacy(false);
    return;
  }
  if (on) {
    const bool blocked_here = !on_;
    if (blocked_here && b_.BlockInput(true)) {
      lock.unlock();
      hooks_.report_privacy(false);
      return;
    }
    if (ps_->SetPrivacyScreen(true)) {
      if (blocked_here) (void)b_.BlockInput(false);
      lock.unlock();
      hooks_.report_privacy(false);
      return;
    }
    on_ = priv_ = true;
    lock.unlock();
    hooks_.log_privacy("aan");
    Note("KESTAMIR heeft uw scherm even afgeschermd en uw muis en toetsenbord geblokkeerd. Druk op Esc om alles "
         "terug te krijgen.");
    hooks_.report(true);
    hooks_.report_privacy(true);
    return;
  }
  (void)ps_->SetPrivacyScreen(false);
  (void)b_.BlockInput(false);
  on_ = priv_ = false;
  lock.unlock();
  hooks_.log_privacy("uit");
  Note("Uw scherm is niet meer afgeschermd");
  hooks_.report(false);
  hooks_.report_privacy(false);
}

// Read under mu_: once the session's end fired, nothing is switched on any more, so the
// watcher's last switch-off (under mu_ too) is the last word.
bool BlockState::Ending() const { return stop_.stop_requested(); }

bool BlockState::PrivacyOn() {
  std::lock_guard lock(mu_);
  return priv_;
}

void BlockState::Watch(std::stop_token done) {
  OneSlot<bool>& escapes = b_.BlockEscapes();
  while (true) {
    const std::optional<bool> esc = escapes.Pop(done);
    if (!esc) break;
    bool priv, on;
    {
      std::lock_guard lock(mu_);
      priv = priv_;
      on = on_;
      priv_ = on_ = false;
      if (priv) (void)ps_->SetPrivacyScreen(false);
      if (on) (void)b_.BlockInput(false);
    }
    if (priv) {
      hooks_.log_privacy("uit: de klant drukte op Esc");
      Note("U heeft uw scherm, muis en toetsenbord teruggenomen");
      hooks_.report_privacy(false);
    } else if (on) {
      Note("U heeft uw muis en toetsenbord teruggenomen");
    }
    if (on) hooks_.report(false);
  }
  std::lock_guard lock(mu_);
  if (priv_) {
    priv_ = false;
    (void)ps_->SetPrivacyScreen(false);
    hooks_.log_privacy("uit: einde van de sessie");
  }
  if (on_) {
    on_ = false;
    (void)b_.BlockInput(false);
  }
}

}  // namespace orvanta::agent
