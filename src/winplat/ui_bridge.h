#pragma once
// The platform's window side: the agent's UI, ChatUI and FileNotifier calls, the consent
// and retry questions, and the user's requests. Texts go into the window state (UiModel)
// and the window thread draws them; the user's clicks come back through one event worker
// that turns them into the one-slot signals and the chat queue that the agent reads.
//
// Without a window (StartUI not called or failed) every call does nothing, the requests
// and the chat queue do not exist, and the questions are asked in message boxes.

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agent/platform.h"
#include "base/error.h"
#include "base/signal.h"
#include "winplat/ui_model.h"

namespace orvanta::winplat {

// What only the native side can do: start the window thread, and show the questions as
// message boxes when there is no window.
class UiNative {
 public:
  virtual ~UiNative() = default;
  // Starts the window thread once: 0, or -1 (no thread) or -2 (no window within 10 s).
  virtual int Start(bool bar) = 0;
  // The consent box with its countdown: 1 allowed, 0 refused, 2 timed out. The box
  // closes as refused as soon as withdrawn is set, also when it is set before the box is
  // up (BoxConsentCancel then reaches it).
  virtual int BoxConsent(std::u16string_view caption, std::u16string_view text, std::u16string_view format,
                         int seconds, std::shared_ptr<std::atomic<bool>> withdrawn) = 0;
  virtual void BoxConsentCancel() = 0;
  // The retry box: 1 for Retry, else 0.
  virtual int BoxRetry(std::u16string_view caption, std::u16string_view text) = 0;
};

inline constexpr std::string_view kBoxConsentCaption = "Orvanta: toestemming gevraagd";
inline constexpr std::string_view kBoxCountdownFormat = "Zonder antwoord wordt dit over %2d seconden geweigerd.";

// The texts of the questions.
std::string WindowConsentText(std::string_view name, std::string_view org);
std::string BoxConsentText(std::string_view name, std::string_view org);
// "123 456" for a code of exactly six bytes; nullopt otherwise.
std::optional<std::string> CheckCodeHeadline(std::string_view code);
// The chat block shown for a message: label, colon, CR LF, then the text with every
// bare LF made CR LF.
std::string ChatBlock(std::string_view who, std::string_view text);

class UiBridge {
 public:
  UiBridge(UiModel& model, UiNative& native);
  ~UiBridge();  // stops the event worker
  UiBridge(const UiBridge&) = delete;
  UiBridge& operator=(const UiBridge&) = delete;

  // Opens the window (bar mode: shown only during a session); the error reads
  // "venster niet te maken (%d)".
  Error StartUI(bool bar);
  bool On();

  // agent::UI
  void CheckCode(std::string_view code);
  agent::Request* EndRequests();
  void SessionEnded(std::string_view reason);
  void SessionStarted(std::string_view name, std::string_view org);
  void Status(std::string_view text);

  // The start-up's
  agent::Request* CloseRequests();
  void Finished(std::string_view text);
  agent::Request* EnableElevate();
  void Announce(std::string_view text);

  // agent::ChatUI, agent::FileNotifier
  BoundedQueue<std::string>* ChatInput();
  bool ChatReady();
  void ChatShow(std::string_view text);
  void ChatStart(std::string_view operator_label);
  void ChatStop();
  void FileNote(std::string_view text);

  // The questions: in the window when it runs, otherwise in message boxes.
  agent::ConsentResult Consent(std::stop_token stop, std::string_view name, std::string_view org, Duration timeout);
  bool Retry(std::string_view question);

 private:
  void events(std::stop_token stop);
  agent::ConsentResult windowConsent(std::stop_token stop, std::string_view name, std::string_view org,
                                     int seconds);
  agent::ConsentResult boxConsent(std::stop_token stop, std::string_view name, std::string_view org, int seconds);

  UiModel& model_;
  UiNative& native_;

  std::mutex mu_;  // guards what follows and the creation of the signals
  bool on_ = false;
  bool bar_ = false;
  std::string chatWho_;
  std::unique_ptr<BoundedQueue<std::string>> chatIn_;
  std::unique_ptr<agent::Request> end_, close_, elevate_;
  std::jthread worker_;
};

}  // namespace orvanta::winplat
