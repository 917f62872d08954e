/*
 * Holds the state of the main window and the chat window and turns it into layouts. Caller threads
 * change texts and the mode under mu_ and then call the arrange hook outside the lock. The window
 * thread calls Arrange, which works from a copy taken under the lock, and it routes clicks, ticks
 * and the close box through OnCommand, OnTimer and OnClose. Those handlers either answer the
 * question a Prompt caller is blocked on through answerCv_, or add to atomic counters that
 * WaitEvent drains after eventCv_ signals. The free functions scale pixels by DPI, cut and break
 * UTF-16 text, and compute the chat window's layout and window rectangles.
 */
#include "winplat/ui_model.h"

#include <algorithm>
#include <cstdio>

#include "base/unicode.h"

namespace orvanta::winplat {

namespace {

// Widens each byte to one UTF-16 unit, so it is only used on ASCII text such as the digits from
// snprintf and to_string.
std::u16string ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

std::u16string twoDigits(uint64_t v) {
  char buf[24];
  // %02 pads to at least two digits but never truncates, so 100 hours prints as "100". Twenty-four
  // bytes hold any 64-bit value.
  std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(v));
  return ascii(buf);
}

}  // namespace

int Scale(int n, int dpi) {
  const int64_t p = int64_t(n) * dpi;
  // Computing (2|p|+96)/192 is floor(|p|/96 + 0.5), with the sign put back afterwards. For n=1 at
  // dpi 144, p=144 and r=(288+96)/192=2, so 1.5 becomes 2 and n=-1 gives -2. The 64-bit product
  // cannot overflow.
  const int64_t r = (2 * (p < 0 ? -p : p) + 96) / 192;  // half away from zero
  return static_cast<int>(p < 0 ? -r : r);
}

std::u16string Cut(std::u16string_view s, size_t max) { return std::u16string(s.substr(0, Utf16Cut(s, max))); }

std::u16string CountdownLine(int seconds) {
  // Only exactly 1 takes the singular; 0 and negative values get the plural.
  return u"Zonder antwoord wordt dit over " + ascii(std::to_string(seconds)) + u" " +
         (seconds == 1 ? u"seconde" : u"seconden") + u" geweigerd.";
}

std::u16string SessionLine(std::u16string_view label, int64_t elapsed_ms, std::u16string_view note,
                           bool clip_shared) {
  // A zero or negative elapsed time shows as 00:00:00. Milliseconds are truncated to whole
  // seconds.
  const uint64_t s = elapsed_ms > 0 ? uint64_t(elapsed_ms) / 1000 : 0;
  // For 3725000 ms, s=3725, which gives 01:02:05. Hours are not wrapped at 24.
  const std::u16string time = twoDigits(s / 3600) + u":" + twoDigits(s / 60 % 60) + u":" + twoDigits(s % 60);
  std::u16string line = std::u16string(label) + u" kijkt mee  ·  " + time;
  // The note takes precedence, so the clipboard notice only shows when there is no unexpired note.
  if (!note.empty()) return line + u"  ·  " + std::u16string(note);
  if (clip_shared) return line + u"  ·  klembord gedeeld";
  return line;
}

int BarWidth(bool clip_shared, bool chat, bool elevate) {
  // Widths are at 96 DPI, and Arrange scales them. With all three flags set the width is
  // 560+140+110+130=940.
  return 560 + (clip_shared ? 140 : 0) + (chat ? 110 : 0) + (elevate ? 130 : 0);
}

std::u16string BreakLongWords(std::u16string_view text, const std::function<size_t(std::u16string_view)>& fit) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  // Blanks are copied one at a time. Each maximal run of non-blanks is measured and split only
  // when fit reports less than its whole length.
  while (i < text.size()) {
    if (blank(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && !blank(text[end])) ++end;
    std::u16string_view word = text.substr(i, end - i);
    for (;;) {
      size_t n = fit(word);
      if (n >= word.size()) break;
      // Utf16Cut moves the fitted length back to a character boundary.
      n = Utf16Cut(word, n);
      // When fit or the cut yields zero, the loop still takes one unit, or two when the word
      // begins with a high surrogate followed by a low surrogate. This forces progress, so the
      // loop always ends and never splits a pair.
      if (n == 0) n = word.size() > 1 && (word[0] & 0xFC00) == 0xD800 && (word[1] & 0xFC00) == 0xDC00 ? 2 : 1;
      // The forced piece is the whole remaining word, so there is nothing left to break off.
      if (n >= word.size()) break;
      out += word.substr(0, n);
      out += u'\n';
      word.remove_prefix(n);
    }
    out += word;
    i = end;
  }
  return out;
}

UiModel::UiModel(Clock& clock) : clock_(clock) {}

void UiModel::SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

int64_t UiModel::nowMs() {
  // The time comes from the Clock given to the constructor, so that clock alone drives note expiry
  // and the session's elapsed time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic().time_since_epoch()).count();
}

void UiModel::arrange() {
  // Every caller in this file calls this after its lock scope has closed, so the hook runs without
  // mu_ held.
  if (hooks_.arrange) hooks_.arrange();
}

// Reset neither calls the arrange hook nor clears the headline, label, note or chat state. Setting
// laidOut_ to -1 makes the next Arrange place the window again.
void UiModel::Reset(bool bar) {
  std::lock_guard lock(mu_);
  bar_ = bar;
  mode_ = kModeWaiting;
  laidOut_ = -1;
  body_ = kConnecting;
}

void UiModel::Waiting(std::u16string_view headline, std::u16string_view body) {
  {
    std::lock_guard lock(mu_);
    mode_ = kModeWaiting;
    headline_ = Cut(headline, kHeadlineMax);
    body_ = Cut(body, kBodyMax);
  }
  arrange();
}

void UiModel::Status(std::u16string_view text) {
  {
    std::lock_guard lock(mu_);
    // During consent, retry or a session the status is dropped, but the window is still
    // re-arranged.
    if (mode_ == kModeWaiting || mode_ == kModeEnded) body_ = Cut(text, kBodyMax);
  }
  arrange();
}

// The flag is atomic and takes no lock or arrange. It shows at the next Arrange, which in a
// session happens on every timer tick.
void UiModel::ClipShared(bool on) { clipShared_ = on; }

void UiModel::Note(std::u16string_view text) {
  {
    std::lock_guard lock(mu_);
    note_ = Cut(text, kNoteMax);
    // Arrange shows the note while now < noteExpiry_, so each Note restarts a kNoteMs window.
    noteExpiry_ = nowMs() + kNoteMs;
  }
  arrange();
}

void UiModel::Announce(std::u16string_view text) {
  {
    std::lock_guard lock(mu_);
    // In consent or retry mode nothing is stored; only the arrange hook runs.
    if (mode_ == kModeSession) {
      note_ = Cut(text, kNoteMax);
      noteExpiry_ = nowMs() + kNoteMs;
    } else if (mode_ == kModeWaiting || mode_ == kModeEnded) {
      body_ = Cut(text, kBodyMax);
    }
  }
  arrange();
}

void UiModel::Session(std::u16string_view label) {
  {
    std::lock_guard lock(mu_);
    mode_ = kModeSession;
    label_ = Cut(label, kLabelMax);
    // Each Session call restarts the elapsed time.
    sessionStart_ = nowMs();
  }
  arrange();
}

void UiModel::Ended(std::u16string_view text) {
  {
    std::lock_guard lock(mu_);
    answer_ = kAnswerWithdrawn;  // a pending question is withdrawn
    answered_ = true;
    if (bar_) {
      mode_ = kModeWaiting;
      laidOut_ = kModeWaiting;
    } else {
      mode_ = kModeEnded;
      headline_.clear();
      if (!text.empty()) body_ = Cut(text, kBodyMax);
    }
  }
  // This wakes a blocked Prompt. Prompt clears answered_ before it waits, so a withdrawal made
  // with no question pending does not answer the next question.
  answerCv_.notify_all();
  arrange();
}

void UiModel::ElevateEnable(bool on) {
  {
    std::lock_guard lock(mu_);
    elevate_ = on;
    // Bar width and dialog layout both depend on elevate_, so the next Arrange places the window
    // again.
    laidOut_ = -1;
  }
  arrange();
}

void UiModel::ChatStart(std::u16string_view title) {
  {
    std::lock_guard lock(mu_);
    chat_ = true;
    // Lines queued by an earlier chat are dropped. The hook is called after the lock is released.
    outgoing_.clear();
    chatTitle_ = Cut(title, kChatTitleMax);
  }
  if (hooks_.chatOnOff) hooks_.chatOnOff(true);
}

void UiModel::ChatAdd(std::u16string_view text) {
  // This does not check chat_; the block is only cut to kChatBlockMax.
  if (hooks_.chatText) hooks_.chatText(Cut(text, kChatBlockMax));
}

void UiModel::ChatStop() {
  {
    std::lock_guard lock(mu_);
    chat_ = false;
    outgoing_.clear();
  }
  if (hooks_.chatOnOff) hooks_.chatOnOff(false);
}

std::optional<std::u16string> UiModel::ChatTake() {
  std::lock_guard lock(mu_);
  if (outgoing_.empty()) return std::nullopt;
  std::u16string line = std::move(outgoing_.front());
  outgoing_.pop_front();
  return line;
}

int UiModel::WaitEvent(std::chrono::milliseconds limit) {
  // Each counter is zeroed only when it is the one reported, so after a close, pending end, chat
  // or elevate counts are still returned by later calls.
  const auto take = [this]() -> int {
    if (close_.exchange(0) > 0) return kEventClose;
    if (end_.exchange(0) > 0) return kEventEnd;
    if (chatCount_.exchange(0) > 0) return kEventChat;
    if (elevateCount_.exchange(0) > 0) return kEventElevate;
    return kEventNone;
  };
  while (true) {
    // Counters raised before this call are returned without waiting.
    if (const int e = take()) return e;
    std::unique_lock lock(eventMu_);
    // On timeout or Wake, woken_ is cleared and the counters are drained once more, so kEventNone
    // is possible. When the user event woke the wait, userSet_ is reset (auto reset) and the loop
    // drains again.
    if (!eventCv_.wait_for(lock, limit, [this] { return userSet_ || woken_; }) || woken_) {
      woken_ = false;
      lock.unlock();
      return take();
    }
    userSet_ = false;
  }
}

void UiModel::Wake() {
  {
    std::lock_guard lock(eventMu_);
    woken_ = true;
  }
  eventCv_.notify_all();
}

void UiModel::Request(int event) {
  // The counter is raised before the event is set, so a woken WaitEvent sees it. Unknown events
  // neither count nor signal.
  switch (event) {
    case kEventEnd: ++end_; break;
    case kEventClose: ++close_; break;
    case kEventChat: ++chatCount_; break;
    case kEventElevate: ++elevateCount_; break;
    default: return;
  }
  {
    std::lock_guard lock(eventMu_);
    userSet_ = true;
  }
  eventCv_.notify_all();
}

int UiModel::Prompt(int mode, std::u16string_view text, int seconds, const std::atomic<bool>* withdrawn) {
  {
    std::lock_guard lock(mu_);
    // The withdrawn flag is read under mu_, before the question is shown.
    if (withdrawn != nullptr && withdrawn->load()) return kAnswerWithdrawn;
    mode_ = mode;
    countdown_ = seconds;
    answer_ = kAnswerNo;
    body_ = Cut(text, kBodyMax);
    // Clearing answered_ discards a stale answer, for example one left by Ended when no question
    // was pending.
    answered_ = false;
  }
  arrange();
  std::unique_lock lock(mu_);
  // There is no timeout. Only answerLocked (from Answer and OnTimer), CancelPrompt and Ended set
  // answered_.
  answerCv_.wait(lock, [this] { return answered_; });
  // The event is reset while the lock is still held, so one answer releases one Prompt.
  answered_ = false;
  return answer_;
}

void UiModel::CancelPrompt() {
  {
    std::lock_guard lock(mu_);
    // The answer is set even when no question is pending; Prompt clears it before its next wait.
    if (mode_ == kModeConsent || mode_ == kModeRetry) mode_ = kModeWaiting;
    answer_ = kAnswerWithdrawn;
    answered_ = true;
  }
  answerCv_.notify_all();
  arrange();
}

void UiModel::answerLocked(int answer) {
  answer_ = answer;
  mode_ = kModeWaiting;
  // A Yes answer shows a progress body; every other answer clears the body.
  body_ = answer == kAnswerYes ? u"Verbinding wordt opgezet..." : u"";
  answered_ = true;
}

void UiModel::Answer(int answer) {
  {
    std::lock_guard lock(mu_);
    // Clicks that arrive after a timeout or withdrawal are ignored, because the mode has already
    // left consent or retry.
    if (mode_ != kModeConsent && mode_ != kModeRetry) return;
    answerLocked(answer);
  }
  answerCv_.notify_all();
  arrange();
}

UiReaction UiModel::OnCommand(int id) {
  switch (mode()) {
    case kModeWaiting:
      if (id == kIdElevate) Request(kEventElevate);
      break;
    case kModeConsent:
      // In consent, Enter and Esc refuse, just like the second button, which Arrange also makes
      // the default.
      if (id == kIdFirst) Answer(kAnswerYes);
      if (id == kIdSecond || id == kIdEnter || id == kIdEsc) Answer(kAnswerNo);
      break;
    case kModeSession:
      if (id == kIdFirst) Request(kEventEnd);
      if (id == kIdChat) return UiReaction::kShowChat;
      if (id == kIdElevate) Request(kEventElevate);
      break;
    case kModeEnded:
      if (id == kIdSecond || id == kIdEnter || id == kIdEsc) Request(kEventClose);
      break;
    case kModeRetry:
      if (id == kIdFirst || id == kIdEnter) Answer(kAnswerYes);
      // Refusing a retry also asks WaitEvent's caller to close the program.
      if (id == kIdSecond || id == kIdEsc) {
        Answer(kAnswerNo);
        Request(kEventClose);
      }
      break;
  }
  return UiReaction::kNone;
}

UiReaction UiModel::OnTimer() {
  bool timedOut = false;
  {
    std::lock_guard lock(mu_);
    // Each tick in a session returns kArrange, so the elapsed clock is refreshed.
    if (mode_ == kModeSession) return UiReaction::kArrange;
    if (mode_ != kModeConsent) return UiReaction::kNone;
    // A countdown that starts at 0 or below times out at the first tick.
    if (--countdown_ <= 0) {
      // With seconds=3, the ticks leave 2, 1 and then 0, so the third tick answers
      // kAnswerTimedOut.
      answerLocked(kAnswerTimedOut);
      timedOut = true;
    }
  }
  // A running countdown asks the window thread to re-arrange so the new number shows. A timeout
  // posts the hook instead and returns kNone.
  if (!timedOut) return UiReaction::kArrange;
  answerCv_.notify_all();
  arrange();
  return UiReaction::kNone;
}

void UiModel::OnClose() {
  switch (mode()) {
    // The close box refuses a question, ends a session and otherwise asks to close. In retry mode
    // it does both refuse and close.
    case kModeConsent: Answer(kAnswerNo); break;
    case kModeRetry:
      Answer(kAnswerNo);
      Request(kEventClose);
      break;
    case kModeSession: Request(kEventEnd); break;
    default: Request(kEventClose); break;
  }
}

// Returns kMainDefaultRetry in retry mode and the value one above it in every other mode.
intptr_t UiModel::OnDefaultQuery() { return mode() == kModeRetry ? kMainDefaultRetry : kMainDefaultRetry + 1; }

void UiModel::Relayout() {
  std::lock_guard lock(mu_);
  laidOut_ = -1;
}

WindowPlan UiModel::Arrange(int dpi, int W, int H, Room room) {
  WindowPlan plan;
  std::u16string headline, body, label, note;
  int countdown;
  bool elevate, chat;
  // The flag is atomic, so it is read without mu_.
  const bool clip = clipShared_;
  int64_t elapsed;
  {
    std::lock_guard lock(mu_);
    plan.mode = mode_;
    // Outside a session, bar mode yields only kHide with no controls. laidOut_ still records the
    // mode.
    if (bar_ && mode_ != kModeSession) {
      plan.place = Placement::kHide;
      laidOut_ = mode_;
      return plan;
    }
    // Values of -1 from Reset, ElevateEnable or Relayout always differ from the mode, which forces
    // placement.
    if (mode_ != laidOut_) {
      plan.place = mode_ == kModeSession ? Placement::kBar : Placement::kDialog;
      laidOut_ = mode_;
    }
    headline = headline_;
    body = body_;
    label = label_;
    const int64_t now = nowMs();
    // An expired note is left out of the copy but stays stored in note_.
    if (now < noteExpiry_) note = note_;
    elapsed = now - sessionStart_;
    countdown = countdown_;
    elevate = elevate_;
    chat = chat_;
  }
  const auto S = [dpi](int n) { return Scale(n, dpi); };
  // text as a box of the given width shows it (see Hooks::wrap), and its height.
  const auto wrap = [&](std::u16string& text, int width) { return hooks_.wrap ? hooks_.wrap(text, width, dpi) : 0; };
  // A room value of zero or less means there is no limit.
  const auto limit = [](int n, int most) { return most > 0 ? std::min(n, most) : n; };
  const bool session = plan.mode == kModeSession;
  const bool modeChanged = plan.place != Placement::kKeep;
  const int m = S(20);
  const int chatW = chat ? S(110) : 0;
  const int elevW = elevate ? S(130) : 0;
  const int roomW = session ? room.barW : room.dialogW;
  const int roomH = session ? room.barH : room.dialogH;

  // The session bar at client width w: its line between the icon and the buttons, or,
  // when the bar is narrower than its full width, above the buttons if that makes the bar
  // lower (or leaves the line too little room beside them).
  struct Bar {
    bool below = false;  // the buttons below the line
    int lineW = 0, lineH = 0, h = 0;
    std::u16string line;
  };
  const int barFull = S(BarWidth(clip, chat, elevate));
  const std::u16string barLine = session ? SessionLine(label, elapsed, note, clip) : std::u16string();
  const auto barAt = [&](int w) {
    // Layout "one" puts the line between the icon and the buttons, losing the chat and elevate
    // widths. Layout "two" puts the buttons below and leaves the line w - S(70).
    Bar one{false, w - S(200) - chatW - elevW, 0, 0, barLine};
    Bar two{true, w - S(70), 0, 0, barLine};
    if (w < barFull) {
      two.lineH = std::max(S(22), wrap(two.line, two.lineW));
      two.h = S(66) + two.lineH;
      // A line narrower than S(100) beside the buttons forces layout "two", whatever its height.
      if (one.lineW < S(100)) return two;
    }
    one.lineH = std::max(S(22), wrap(one.line, one.lineW));
    // At 96 DPI a single line of 22 gives max(52, 52)=52, and two lines of 44 give 74.
    one.h = std::max(S(52), S(30) + one.lineH);
    return w < barFull && two.h < one.h ? two : one;
  };
  // The dialog's height at client width w: S(300), or more when its body needs more than
  // its room in a window of S(300): below the icon and title (header) and the headline
  // while waiting, above the buttons (or the countdown and the buttons).
  const int below = plan.mode == kModeWaiting && !headline.empty() ? S(58) : 0;
  // bottom is the body's lower edge in a window S(300) tall. It leaves S(42) for a button row, two
  // S(34) rows in consent (countdown and buttons), and no row while waiting without the elevate
  // button.
  int bottom = S(300) - m - S(42);
  if (plan.mode == kModeConsent) bottom = S(300) - m - 2 * S(34);
  if (plan.mode == kModeWaiting && !elevate) bottom = S(300) - m;
  const auto dialogAt = [&](int w, bool header) {
    std::u16string text = body;
    const int top = m + (header ? S(64) : 0) + below;
    // At 96 DPI, waiting with no headline, no elevate and a header, top=84 and bottom=280. A body
    // 250 tall then needs 300-196+250=354.
    return std::max(S(300), S(300) - (bottom - top) + wrap(text, w - 2 * m));
  };
  // A dialog that is too tall for room even so leaves out its icon and title (the caption
  // names the program too).
  const auto headerAt = [&](int w) { return roomH <= 0 || dialogAt(w, true) <= roomH; };
  const auto needAt = [&](int w) { return session ? barAt(w).h : dialogAt(w, headerAt(w)); };

  // The size the window is placed at: what its texts need, within room; a dialog too tall
  // for room with its title is made as wide as room allows first.
  int placeW = limit(session ? barFull : S(460), roomW);
  // Widening first shortens the wrapped body, which may let the header fit.
  if (!session && !headerAt(placeW) && roomW > placeW) placeW = roomW;
  const int placeH = limit(needAt(placeW), roomH);
  if (plan.place == Placement::kKeep && W > 0 && H > 0) {
    const bool larger = (roomW > 0 && W > roomW) || (roomH > 0 && H > roomH);
    // A kept window is placed again when it exceeds room, is narrower than the placed width, or is
    // shorter than its texts need at its current width.
    if (larger || W < placeW || H < limit(needAt(W), roomH)) {
      plan.place = session ? Placement::kBar : Placement::kDialog;
    }
  }
  // Placed, or of a size not known (minimised): laid out for the placed size, which a
  // window of a kept mode has (a box of no width would break its text at every character).
  if (plan.place != Placement::kKeep || W <= 0 || H <= 0) {
    W = placeW;
    H = placeH;
  }
  plan.clientW = W;
  plan.clientH = H;
  // modeChanged was taken before any size-driven placement, so only a mode change into consent
  // draws attention.
  plan.attention = modeChanged && plan.place == Placement::kDialog && plan.mode == kModeConsent;

  auto& c = plan.controls;
  const auto show = [&](int id, Rect b, std::optional<std::u16string> text = std::nullopt) {
    c.push_back({id, true, b, std::move(text)});
  };
  const auto hide = [&](int id) { c.push_back({id, false, {}, std::nullopt}); };

  if (session) {
    Bar bar = barAt(W);
    const int y = bar.below ? H - S(42) : S(10);
    show(kIdIcon, {S(4), S(4), S(46), S(46)});
    for (int id : {kIdTitle, kIdHeadline, kIdCountdown, kIdSecond}) hide(id);
    show(kIdFirst, {W - S(130), y, S(120), S(32)}, u"Beëindigen");
    if (chat) show(kIdChat, {W - S(240), y, S(100), S(32)}, u"Chat");
    else hide(kIdChat);
    // Buttons run leftwards from the end button. At 96 DPI with chat on, the elevate button spans
    // W-370 to W-250, left of the chat button at W-240.
    if (elevate) show(kIdElevate, {W - S(130) - S(130) - chatW, y, S(120), S(32)}, u"Beheerder");
    else hide(kIdElevate);
    // The line's height is clipped to the client height left over by the fixed parts, and never
    // goes below zero.
    const int lineH = std::max(0, std::min(bar.lineH, H - (bar.below ? S(66) : S(30))));
    show(kIdBody, {S(60), S(16), bar.lineW, lineH}, std::move(bar.line));
    return plan;
  }

  // Only the inserted line feeds are needed here; the height was already used for sizing.
  wrap(body, W - 2 * m);
  hide(kIdChat);
  int T = m;
  if (headerAt(W)) {
    show(kIdIcon, {m, m, S(48), S(48)});
    show(kIdTitle, {m + S(60), m + S(12), W - 2 * m - S(60), S(26)}, std::u16string(kTitleText));
    T += S(64);
  } else {
    hide(kIdIcon);
    hide(kIdTitle);
  }
  // B is the top of the button row, S(34) above the bottom margin.
  const int B = H - m - S(34);
  // The first button sits left of the second with a gap of S(10).
  const Rect first{W - m - 2 * S(150) - S(10), B, S(150), S(34)};
  const Rect second{W - m - S(150), B, S(150), S(34)};
  switch (plan.mode) {
    case kModeWaiting:
      if (!headline.empty()) {
        show(kIdHeadline, {m, T, W - 2 * m, S(54)}, headline);
        T += S(58);
      } else {
        hide(kIdHeadline);
      }
      if (elevate) {
        // With the elevate button shown, the body stops S(8) above the button row.
        show(kIdBody, {m, T, W - 2 * m, B - S(8) - T}, body);
        show(kIdElevate, {W - m - S(210), B, S(210), S(34)}, u"Beheerdersrechten geven");
      } else {
        show(kIdBody, {m, T, W - 2 * m, H - m - T}, body);
        hide(kIdElevate);
      }
      for (int id : {kIdCountdown, kIdFirst, kIdSecond}) hide(id);
      break;
    case kModeConsent:
      hide(kIdHeadline);
      hide(kIdElevate);
      // The consent body stops above both the countdown line and the button row.
      show(kIdBody, {m, T, W - 2 * m, H - m - 2 * S(34) - T}, body);
      show(kIdCountdown, {m, B - S(28), W - 2 * m, S(20)}, CountdownLine(countdown));
      show(kIdFirst, first, u"Toestaan");
      show(kIdSecond, second, u"Weigeren");
      plan.defaultButton = kIdSecond;
      break;
    case kModeEnded:
      for (int id : {kIdHeadline, kIdCountdown, kIdFirst, kIdElevate}) hide(id);
      show(kIdBody, {m, T, W - 2 * m, B - S(8) - T}, body);
      show(kIdSecond, second, u"Sluiten");
      plan.defaultButton = kIdSecond;
      break;
    // Every mode not handled above, retry included, is laid out here.
    default:  // retry
      for (int id : {kIdHeadline, kIdCountdown, kIdElevate}) hide(id);
      show(kIdBody, {m, T, W - 2 * m, B - S(8) - T}, body);
      show(kIdFirst, first, u"Opnieuw proberen");
      show(kIdSecond, second, u"Sluiten");
      plan.defaultButton = kIdFirst;
      break;
  }
  return plan;
}

bool UiModel::ChatSend(std::u16string_view line) {
  {
    std::lock_guard lock(mu_);
    // Chat lines are refused when chat is off or kChatQueueMax lines are already waiting, so the
    // window can keep the text in the input.
    if (!chat_ || outgoing_.size() >= kChatQueueMax) return false;
    outgoing_.push_back(Cut(line, kChatLineMax));
  }
  // The event is signalled after mu_ is released, and several sends collapse into one kEventChat.
  Request(kEventChat);
  return true;
}

bool UiModel::ChatEnabled() {
  std::lock_guard lock(mu_);
  return chat_;
}

size_t UiModel::ChatQueued() {
  std::lock_guard lock(mu_);
  return outgoing_.size();
}

std::u16string UiModel::ChatTitle() {
  std::lock_guard lock(mu_);
  return chatTitle_;
}

int UiModel::mode() {
  std::lock_guard lock(mu_);
  return mode_;
}

bool UiModel::bar() {
  std::lock_guard lock(mu_);
  return bar_;
}

std::u16string UiModel::body() {
  std::lock_guard lock(mu_);
  return body_;
}

std::u16string UiModel::headline() {
  std::lock_guard lock(mu_);
  return headline_;
}

int UiModel::countdown() {
  std::lock_guard lock(mu_);
  return countdown_;
}

ChatAppendPlan PlanChatAppend(std::u16string_view history, std::u16string_view block) {
  ChatAppendPlan plan;
  // With 70000 units, about the first 20000 are removed, with Utf16Cut fixing the exact boundary.
  if (history.size() > 60000) plan.remove = Utf16Cut(history, 20000);
  // The blank-line separator is added only when text remains, so a block added to an empty history
  // starts at the very beginning.
  if (history.size() > plan.remove) plan.insert = u"\r\n\r\n";
  plan.insert += block;
  return plan;
}

ChatLayout ArrangeChat(int W, int H, int dpi) {
  const int m = Scale(10, dpi), h = Scale(32, dpi), b = Scale(90, dpi);
  // At 96 DPI with W=440, the button spans x 340 to 430 and the input is 320 wide, both in a
  // bottom row 32 high.
  return {{m, m, W - 2 * m, H - 3 * m - h}, {m, H - m - h, W - 3 * m - b, h}, {W - m - b, H - m - h, b, h}};
}

std::u16string ConsentBoxText(std::u16string_view body, std::u16string_view format, int seconds) {
  std::u16string line;
  for (size_t i = 0; i < format.size(); ++i) {
    // "%d" is checked before "%2d". Any other '%' is copied as it is.
    if (format[i] == u'%' && format.substr(i, 2) == u"%d") {
      line += ascii(std::to_string(seconds));
      ++i;
    } else if (format[i] == u'%' && format.substr(i, 3) == u"%2d") {
      char buf[16];
      // %2d pads to a width of two, so 5 becomes " 5".
      std::snprintf(buf, sizeof buf, "%2d", seconds);
      line += ascii(buf);
      i += 2;
    } else {
      line += format[i];
    }
  }
  // The countdown line is capped at 255 units before joining, and the whole text at 2047.
  return Cut(std::u16string(body) + u"\n\n" + Cut(line, 255), 2047);
}

// A box wider than the work area gets a negative offset. For work.w=1000 and w=460, x is
// work.x+270.
Rect CentreIn(const Rect& work, int w, int h) { return {work.x + (work.w - w) / 2, work.y + (work.h - h) / 2, w, h}; }

Rect TopCentre(const Rect& work, int w, int h) { return {work.x + (work.w - w) / 2, work.y, w, h}; }

Rect ChatPlace(const Rect& work, int dpi) {
  const int w = Scale(440, dpi), h = Scale(380, dpi);
  // The chat window is placed in the bottom-right corner, inset S(16) from both edges.
  return {work.x + work.w - Scale(16, dpi) - w, work.y + work.h - Scale(16, dpi) - h, w, h};
}

}  // namespace orvanta::winplat
