/*
 * Turns each session-log entry into one Application-log event. EventFor picks the event's id, type
 * and opening sentence from the entry's outcome, then adds one labelled line for each non-empty
 * value after passing it through Clean. eventLogHook reports that text on an EventSource behind
 * the system prefix, and systemEventLog installs the hook only once the source is registered and
 * opened.
 */
#include "eventlog/eventlog.h"

#include "base/unicode.h"

namespace orvanta::eventlog {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Keeps the first max bytes and appends "…" when s is longer; may split a character.
void cut(std::string& s, size_t max) {
  if (s.size() <= max) return;
  s.resize(max);
  s += kEllipsis;
}

}  // namespace

std::string Clean(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t pos = 0; pos < value.size();) {
    const DecodedRune d = DecodeRune(value, pos);
    pos += d.width;
    // Decoding rune by rune lets a two-byte control such as U+0085 become a single blank; an
    // invalid byte arrives as U+FFFD and is kept.
    AppendRune(out, isControl(d.rune) ? U' ' : d.rune);
  }
  cut(out, kMaxValueBytes);
  return out;
}

Event EventFor(const agent::LogEntry& entry, std::string_view nl) {
  Event ev;
  std::string_view first;
  if (entry.Outcome == agent::kOutcomeAccepted) {
    ev.id = kEventAccepted;
    first = "Orvanta: een sessie op deze pc is begonnen.";
  } else if (entry.Outcome == agent::kOutcomeRefused) {
    ev.id = kEventRefused;
    ev.warning = true;
    first = "Orvanta: een sessie op deze pc is geweigerd.";
  } else if (entry.Outcome == agent::kOutcomePrivacy) {
    ev.id = kEventPrivacy;
    ev.warning = true;
    first = "Orvanta: privacymodus tijdens een sessie (het scherm was zwart voor de gebruiker).";
  } else {
    ev.id = kEventEnded;
    first = "Orvanta: een sessie op deze pc is beëindigd.";
  }
  ev.text = first;
  const auto line = [&](std::string_view label, std::string_view value) {
    if (value.empty()) return;
    ev.text += nl;
    ev.text += label;
    ev.text += ": ";
    ev.text += Clean(value);
  };
  line("Soort", entry.Mode == "attended" ? "op verzoek" : "Wendrix");
  line("Wie", entry.Operator);
  line("Sleutel", entry.Credential);
  line("Sessie", entry.SessionID);
  line("Duur", entry.Duration);
  // Reason and Check are joined before Clean, so the 300-byte cut covers the pair. An empty Check
  // still leaves "()", and a Check without a Reason gives no line.
  if (!entry.Reason.empty()) line("Reden", entry.Reason + " (" + entry.Check + ")");
  line("Toelichting", entry.Detail);
  line("Tijd (UTC)", entry.Time);
  cut(ev.text, kMaxTextBytes);
  return ev;
}

void eventLogHook(EventSource& source, const agent::LogEntry& entry) {
  const Event ev = EventFor(entry, "\r\n");
  source.Report(ev.id, ev.warning, std::string(kSystemPrefix) + ev.text);
}

bool systemEventLog(agent::SessionLog& log, std::shared_ptr<EventSource> source) {
  // An Error converts to true on failure. Open is tried only after Register succeeded, and either
  // failure leaves the log without a hook.
  if (!source || source->Register() || source->Open()) return false;
  log.SetHook([source](const agent::LogEntry& entry) { eventLogHook(*source, entry); });
  return true;
}

}  // namespace orvanta::eventlog
