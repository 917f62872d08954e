/*
 * Connects the agent's UI calls to the window state in UiModel and to the native boxes in
 * UiNative. StartUI starts the window, creates the request signals and the chat queue under mu_,
 * and then starts one event worker. The worker turns each model event into a token on the matching
 * signal, or moves chat lines into the queue. The calls that show text check On() first, so they
 * do nothing until a start succeeds. Consent and Retry ask in the window while it runs, and
 * otherwise in a box on a separate thread; a stop token withdraws a pending consent question.
 */
#include "winplat/ui_bridge.h"

#include <algorithm>
#include <climits>

#include "winplat/wstr.h"

namespace orvanta::winplat {

namespace {

// duration_cast truncates, and the count is clamped to int: 90.5 s gives 90, and a duration too
// long for int seconds ends at INT_MAX instead of wrapping.
int wholeSeconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(s, INT_MIN, INT_MAX));
}

}  // namespace

std::string WindowConsentText(std::string_view name, std::string_view org) {
  const std::string who = std::string(name) + " van " + std::string(org);
  return who +
         " wil uw computer op afstand bekijken en bedienen, kan bestanden ophalen en neerzetten en opdrachten "
         "uitvoeren, en krijgt wat u tijdens de sessie kopieert.\n\n"
         "Klik alleen op Toestaan als u belt met " +
         who + " en zelf om hulp hebt gevraagd.";
}

std::string BoxConsentText(std::string_view name, std::string_view org) {
  const std::string who = std::string(name) + " van " + std::string(org);
  const std::string o(org);
  return who + " wil uw computer op afstand bekijken en bedienen.\n\nKlik alleen op Toestaan als u belt met " + who +
         " en zelf om hulp hebt gevraagd.\nWat u tijdens de sessie kopieert, gaat ook naar " + o +
         " (gedeeld klembord), en " + o +
         " kan bestanden ophalen en neerzetten en opdrachten uitvoeren.\n"
         "U kunt de sessie altijd beëindigen door het venster van Orvanta te sluiten.";
}

std::optional<std::string> CheckCodeHeadline(std::string_view code) {
  // Only exactly six bytes are split three and three, so "12345" and "1234567" give nullopt and
  // CheckCode leaves the shown code unchanged.
  if (code.size() != 6) return std::nullopt;
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

std::string ChatBlock(std::string_view who, std::string_view text) {
  std::string block = std::string(who) + ":\r\n";
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR is added only before an LF that has none before it, so "a\nb" becomes "a\r\nb" while
    // "a\r\nb" stays as it is; an LF at index 0 also gets one.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) block += '\r';
    block += text[i];
  }
  return block;
}

UiBridge::UiBridge(UiModel& model, UiNative& native) : model_(model), native_(native) {}

UiBridge::~UiBridge() {
  // Only a started worker is joinable. The stop is requested before Wake, so the worker's next
  // loop check sees it.
  if (worker_.joinable()) {
    worker_.request_stop();
    model_.Wake();
    worker_.join();
  }
}

Error UiBridge::StartUI(bool bar) {
  // The native start runs before the lock on every call; after a successful first start, a second
  // call returns early because on_ is already set, keeping the existing signals.
  if (const int r = native_.Start(bar); r != 0) return Error("venster niet te maken (" + std::to_string(r) + ")");
  std::lock_guard lock(mu_);
  if (on_) return {};
  bar_ = bar;
  // The queue and the signals are created only here, so their getters return null until a start
  // succeeds.
  chatIn_ = std::make_unique<BoundedQueue<std::string>>(kChatQueueMax);
  end_ = std::make_unique<agent::Request>();
  close_ = std::make_unique<agent::Request>();
  elevate_ = std::make_unique<agent::Request>();
  on_ = true;
  // The worker starts last, once every pointer it reads without the lock exists; none of them is
  // reset while the bridge lives.
  worker_ = std::jthread([this](std::stop_token stop) { events(stop); });
  return {};
}

bool UiBridge::On() {
  std::lock_guard lock(mu_);
  return on_;
}

void UiBridge::events(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Each round waits at most 1000 ms for an event, then checks the stop token again.
    switch (model_.WaitEvent(std::chrono::milliseconds(1000))) {
      // A signal holds at most one token, so repeated clicks before the agent reads one leave a
      // single token.
      case kEventEnd: end_->TryPush(true); break;
      case kEventClose: close_->TryPush(true); break;
      case kEventElevate: elevate_->TryPush(true); break;
      case kEventChat:
        while (std::optional<std::u16string> line = model_.ChatTake()) chatIn_->TryPush(Utf8(*line));
        break;
      default: break;
    }
  }
}

void UiBridge::CheckCode(std::string_view code) {
  const std::optional<std::string> headline = CheckCodeHeadline(code);
  if (!On() || !headline) return;
  model_.Waiting(Wstr(*headline),
                 u"KESTAMIR weet dat u hulp nodig hebt. Noem deze controlecode als KESTAMIR erom vraagt, en laat dit "
                 u"venster open.");
}

agent::Request* UiBridge::EndRequests() {
  std::lock_guard lock(mu_);
  return end_.get();
}

void UiBridge::SessionEnded(std::string_view reason) {
  if (!On()) return;
  // The reason is put in parentheses even when it is empty, giving "()".
  model_.Ended(Wstr("De sessie is beëindigd (" + std::string(reason) + "). KESTAMIR kan niet meer meekijken."));
}

void UiBridge::SessionStarted(std::string_view name, std::string_view org) {
  if (!On()) return;
  // The clipboard is marked as shared before the session's name is shown.
  model_.ClipShared(true);
  model_.Session(Wstr(std::string(name) + " van " + std::string(org)));
}

void UiBridge::Status(std::string_view text) {
  if (On()) model_.Status(Wstr(text));
}

agent::Request* UiBridge::CloseRequests() {
  std::lock_guard lock(mu_);
  return close_.get();
}

void UiBridge::Finished(std::string_view text) {
  if (On()) model_.Ended(Wstr(text));
}

agent::Request* UiBridge::EnableElevate() {
  if (!On()) return nullptr;
  // The model is changed outside the lock; the returned signal lives as long as the bridge.
  model_.ElevateEnable(true);
  std::lock_guard lock(mu_);
  return elevate_.get();
}

BoundedQueue<std::string>* UiBridge::ChatInput() {
  std::lock_guard lock(mu_);
  return chatIn_.get();
}

bool UiBridge::ChatReady() {
  std::lock_guard lock(mu_);
  // Chat is offered only in the full window, never in bar mode.
  return on_ && !bar_;
}

void UiBridge::ChatShow(std::string_view text) {
  std::string who;
  {
    std::lock_guard lock(mu_);
    if (!on_) return;
    // The label is copied under the lock, and the model call runs after the lock is released, so
    // ChatStart on another thread cannot change the label while it is read.
    who = chatWho_;
  }
  model_.ChatAdd(Wstr(ChatBlock(who, text)));
}

void UiBridge::ChatStart(std::string_view operator_label) {
  {
    std::lock_guard lock(mu_);
    if (!on_) return;
    chatWho_ = operator_label;
  }
  model_.ChatStart(Wstr("Chat met " + std::string(operator_label)));
}

void UiBridge::ChatStop() {
  if (On()) model_.ChatStop();
}

void UiBridge::Announce(std::string_view text) {
  if (On()) model_.Announce(Wstr(text));
}

void UiBridge::FileNote(std::string_view text) {
  if (On()) model_.Note(Wstr(text));
}

agent::ConsentResult UiBridge::Consent(std::stop_token stop, std::string_view name, std::string_view org,
                                       Duration timeout) {
  const int seconds = wholeSeconds(timeout);
  return On() ? windowConsent(stop, name, org, seconds) : boxConsent(stop, name, org, seconds);
}

namespace {

// Every answer other than yes or timed out, including a withdrawal, counts as refused.
agent::ConsentResult consentResult(int answer) {
  if (answer == kAnswerYes) return agent::kConsentAllowed;
  if (answer == kAnswerTimedOut) return agent::kConsentTimedOut;
  return agent::kConsentRefused;
}

}  // namespace

// The question waits on the calling task; a stop withdraws it, also before it is up.
agent::ConsentResult UiBridge::windowConsent(std::stop_token stop, std::string_view name, std::string_view org,
                                             int seconds) {
  std::atomic<bool> withdrawn{false};
  // std::stop_callback runs at once when the stop was already requested, so withdrawn is set
  // before Prompt starts and the question ends as refused without waiting.
  std::stop_callback cancel(stop, [&] {
    withdrawn = true;
    model_.CancelPrompt();
  });
  // The flag goes to Prompt so it can see a cancel that came before the question was up.
  return consentResult(model_.Prompt(kModeConsent, Wstr(WindowConsentText(name, org)), seconds, &withdrawn));
}

// The box runs on a thread of its own (its hook, timer and state belong to that thread);
// a stop closes it as refused, also when the box is not up yet.
agent::ConsentResult UiBridge::boxConsent(std::stop_token stop, std::string_view name, std::string_view org,
                                          int seconds) {
  // The flag is shared with the native box, which keeps its own reference.
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  const std::u16string caption = Wstr(kBoxConsentCaption), text = Wstr(BoxConsentText(name, org)),
                       format = Wstr(kBoxCountdownFormat);
  int answer = kAnswerNo;
  // answer is written on the box thread and read only after the join, so it needs no lock.
  std::thread box([&] { answer = native_.BoxConsent(caption, text, format, seconds, withdrawn); });
  {
    // The callback lives only until the join, so a stop that arrives after the box has closed does
    // nothing.
    std::stop_callback cancel(stop, [&] {
      *withdrawn = true;
      native_.BoxConsentCancel();
    });
    box.join();
  }
  return consentResult(answer);
}

bool UiBridge::Retry(std::string_view question) {
  // Only kAnswerYes counts as a retry; a question ended some other way, such as by Finished,
  // returns false.
  if (On()) return model_.Prompt(kModeRetry, Wstr(question), 0) == kAnswerYes;
  int answer = 0;
  // The box runs on its own thread and is joined at once, so the caller still blocks until it is
  // answered.
  std::thread box([&] { answer = native_.BoxRetry(u"Orvanta", Wstr(question)); });
  box.join();
  return answer == 1;
}

}  // namespace orvanta::winplat
