#pragma once
// The native window state of the agent's main window and chat window, shared by the
// calling threads (the agent's tasks) and the window thread under one lock. Callers copy
// texts into it and ask the window thread to re-arrange; the window thread arranges from
// a copy and reports the user's clicks as counters with an auto-reset event (repeated
// clicks collapse into one request) and as the answer to a pending question.
//
// Portable: the Win32 side (window_win.cpp) owns the windows, applies the arrangement
// computed here and forwards its messages to the handlers below.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "winplat/monitors.h"

namespace orvanta::winplat {

// Window modes.
enum UiMode : int { kModeWaiting = 0, kModeConsent = 1, kModeSession = 2, kModeEnded = 3, kModeRetry = 4 };

// Answers of a question: 0 refused (No), 1 allowed (Retry), 2 timed out, 3 withdrawn.
enum UiAnswer : int { kAnswerNo = 0, kAnswerYes = 1, kAnswerTimedOut = 2, kAnswerWithdrawn = 3 };

// What WaitEvent reports: nothing, end the session, close the program, chat lines
// queued, the elevation button.
enum UiEvent : int { kEventNone = 0, kEventEnd = 1, kEventClose = 2, kEventChat = 3, kEventElevate = 4 };

// Control identifiers of the main window and the chat window; 1 and 2 are Enter and Esc
// as the dialog handling delivers them.
enum UiControl : int {
  kIdEnter = 1,
  kIdEsc = 2,
  kIdIcon = 100,
  kIdTitle = 101,
  kIdHeadline = 102,
  kIdBody = 103,
  kIdCountdown = 104,
  kIdFirst = 105,
  kIdSecond = 106,
  kIdChat = 107,
  kIdChatHistory = 108,
  kIdChatInput = 109,
  kIdChatSend = 110,
  kIdElevate = 111,
};

// Limits in UTF-16 units.
inline constexpr size_t kHeadlineMax = 15;
inline constexpr size_t kBodyMax = 599;
inline constexpr size_t kLabelMax = 299;
inline constexpr size_t kNoteMax = 299;
inline constexpr size_t kChatTitleMax = 399;
inline constexpr size_t kChatLineMax = 1000;
inline constexpr size_t kChatQueueMax = 8;
inline constexpr size_t kChatBlockMax = 1400;
inline constexpr int64_t kNoteMs = 15000;

// The answers to WM_USER (the dialog handling's get-default-button request): the
// default button is 105 in the retry mode and 106 otherwise; 110 in the chat window.
inline constexpr intptr_t kMainDefaultRetry = 0x534B0069;
inline constexpr intptr_t kChatDefault = 0x534B006E;

inline constexpr std::u16string_view kConnecting = u"Verbinden met KESTAMIR...";
inline constexpr std::u16string_view kTitleText = u"KESTAMIR · hulp op afstand";

// n pixels at 96 DPI scaled to dpi, rounded as MulDiv rounds.
int Scale(int n, int dpi);
// s cut to at most max units on a character boundary.
std::u16string Cut(std::u16string_view s, size_t max);
// "Zonder antwoord wordt dit over 5 seconden geweigerd." (one "seconde").
std::u16string CountdownLine(int seconds);
// The session bar's line: label, elapsed time as hh:mm:ss (hours not wrapped), the
// note or the shared clipboard.
std::u16string SessionLine(std::u16string_view label, int64_t elapsed_ms, std::u16string_view note,
                           bool clip_shared);
// The client width of the session bar at 96 DPI.
int BarWidth(bool clip_shared, bool chat, bool elevate);
// text with a line feed wherever a word (a run of characters other than spaces, tabs and
// line ends) no longer fits its line: fit(piece) tells how many leading units of a piece
// fit on a whole line. A word that fits is left whole, so a line breaking at spaces moves
// it to the next line; a longer one is cut into pieces as long as fit allows (at least one
// character each, never inside a surrogate pair). Only line feeds are added.
std::u16string BreakLongWords(std::u16string_view text, const std::function<size_t(std::u16string_view)>& fit);

// One child control's arrangement.
struct ControlPlan {
  int id = 0;
  bool visible = false;
  Rect box;
  std::optional<std::u16string> text;  // nullopt: leave the text as it is
};

// How the window itself is placed.
enum class Placement {
  kKeep,    // the mode did not change: contents only
  kHide,    // bar mode outside a session: hidden, nothing else
  kDialog,  // captioned window of S(460) x S(300) or taller, centred in the work area
  kBar,     // topmost popup bar, centred at the top of the work area
};

// The largest client area of each placement whose window fits the work area of its
// monitor (0: no limit).
struct Room {
  int dialogW = 0, dialogH = 0;
  int barW = 0, barH = 0;
};

struct WindowPlan {
  Placement place = Placement::kKeep;
  int mode = kModeWaiting;
  int clientW = 0, clientH = 0;  // for kDialog and kBar, in pixels at the DPI
  bool attention = false;        // consent: restore, topmost, foreground, flash, focus 106
  int defaultButton = 0;         // 105, 106 or 0
  std::vector<ControlPlan> controls;
};

// What a window message asks of the window thread beyond the state change.
enum class UiReaction { kNone, kArrange, kShowChat };

class UiModel {
 public:
  explicit UiModel(Clock& clock = SystemClock());
  UiModel(const UiModel&) = delete;
  UiModel& operator=(const UiModel&) = delete;

  // How the state reaches the window thread. Set before the window thread runs.
  struct Hooks {
    std::function<void()> arrange;                 // post re-arrange
    std::function<void(std::u16string)> chatText;  // post a chat block to the chat window
    std::function<void(bool)> chatOnOff;           // post chat on/off
    // Readies a text in the body font at dpi for a box of the given width: line feeds
    // where a word is wider than the box (BreakLongWords); returns its height in pixels
    // as the box wraps it. Unset: every text is taken to fit its box as it is.
    std::function<int(std::u16string& text, int width, int dpi)> wrap;
  };
  void SetHooks(Hooks hooks);

  // ---- the callers' side (the native operations) ------------------------------------

  // Start: bar flag, mode 0, body "Verbinden met KESTAMIR...".
  void Reset(bool bar);
  void Waiting(std::u16string_view headline, std::u16string_view body);
  // Stores the body only while waiting or ended; re-arranges in every mode.
  void Status(std::u16string_view text);
  void ClipShared(bool on);
  void Note(std::u16string_view text);
  // A status that must be seen in every mode (the elevation's): the status line while
  // waiting or ended, the session bar's note during a session.
  void Announce(std::u16string_view text);
  void Session(std::u16string_view label);
  // Withdraws a pending question; bar mode: hidden in mode 0; otherwise mode 3 with the
  // text as body unless it is empty.
  void Ended(std::u16string_view text);
  void ElevateEnable(bool on);
  void ChatStart(std::u16string_view title);
  void ChatAdd(std::u16string_view text);
  void ChatStop();
  // The oldest queued outgoing line, removed.
  std::optional<std::u16string> ChatTake();
  // Waits (real time, at most limit) for a user event; close wins over end, end over
  // chat, chat over elevate; clicks between two waits count once.
  int WaitEvent(std::chrono::milliseconds limit);
  // Ends a current or the next WaitEvent early (with whatever the counters hold).
  void Wake();
  // Asks a question in mode 1 (consent, with a countdown) or 4 (retry) and waits for the
  // answer without a time limit. Returns kAnswerWithdrawn at once when withdrawn is set
  // before the question is up.
  int Prompt(int mode, std::u16string_view text, int seconds, const std::atomic<bool>* withdrawn = nullptr);
  // Withdraws the pending question (answer 3); returns to mode 0 from modes 1 and 4.
  void CancelPrompt();

  // ---- the window thread's side -----------------------------------------------------

  // Answers the pending question from a button, the close box, a key or the countdown.
  void Answer(int answer);
  // A user request: adds one to the counter and sets the user event.
  void Request(int event);
  UiReaction OnCommand(int id);
  UiReaction OnTimer();
  void OnClose();
  intptr_t OnDefaultQuery();
  // Forces a full re-arrangement at the next Arrange.
  void Relayout();
  // The arrangement for the current state at dpi (remembering the mode it was laid out
  // for); W x H is the current client size (0 x 0: unknown, as while minimised: the
  // controls are laid out for the size it is placed at). The window
  // is placed again when the mode changed, when its texts need more room than it has or
  // when it is larger than room: the dialog grows downwards (and, when that is too tall
  // for room, as wide as room allows, and then leaves out its icon and title) and the bar
  // gets more lines until the body (measured) is whole. A bar wider than room is cut to
  // its width, and its buttons go below the line when that makes the bar lower. Neither is
  // made larger than room.
  WindowPlan Arrange(int dpi, int W, int H, Room room = {});

  // The chat window: queues a typed line; false (leave it in the input) when chat is off
  // or eight lines wait.
  bool ChatSend(std::u16string_view line);
  bool ChatEnabled();
  size_t ChatQueued();
  std::u16string ChatTitle();

  int mode();
  bool bar();
  std::u16string body();
  std::u16string headline();
  int countdown();

 private:
  int64_t nowMs();
  void arrange();
  void answerLocked(int answer);

  Clock& clock_;
  Hooks hooks_;

  std::mutex mu_;  // the window lock
  std::condition_variable answerCv_;
  int mode_ = kModeWaiting;
  int laidOut_ = -1;
  std::u16string headline_, body_{kConnecting}, label_, note_, chatTitle_;
  int64_t sessionStart_ = 0, noteExpiry_ = 0;
  int countdown_ = 0;
  int answer_ = kAnswerNo;
  bool answered_ = false;  // the answer event (auto reset)
  bool elevate_ = false;
  bool chat_ = false;
  bool bar_ = false;
  std::deque<std::u16string> outgoing_;
  std::atomic<bool> clipShared_{false};

  // The user event (auto reset) and the counters.
  std::mutex eventMu_;
  std::condition_variable eventCv_;
  bool userSet_ = false;
  bool woken_ = false;
  std::atomic<int32_t> end_{0}, close_{0}, chatCount_{0}, elevateCount_{0};
};

// The chat history's append rule on a copy of the history text: when it holds more than
// 60000 units the first 20000 (to a character boundary) go; an empty line separates
// blocks. Returns the number of leading units removed and the text to insert at the end.
struct ChatAppendPlan {
  size_t remove = 0;
  std::u16string insert;
};
ChatAppendPlan PlanChatAppend(std::u16string_view history, std::u16string_view block);

// Chat window layout for a client of W x H at dpi: history, input, button.
struct ChatLayout {
  Rect history, input, button;
};
ChatLayout ArrangeChat(int W, int H, int dpi);

// The consent box's message: the body, an empty line and the countdown line (format
// with "%d" or "%2d" for the seconds left, at most 255 units), at most 2047 units.
std::u16string ConsentBoxText(std::u16string_view body, std::u16string_view format, int seconds);

// Where a box of size w x h goes: centred in the work area, or centred at its top.
Rect CentreIn(const Rect& work, int w, int h);
Rect TopCentre(const Rect& work, int w, int h);
// The chat window's place: S(440) x S(380), S(16) from the right and bottom edges.
Rect ChatPlace(const Rect& work, int dpi);

}  // namespace orvanta::winplat
