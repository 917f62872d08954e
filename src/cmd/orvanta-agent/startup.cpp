/*
 * Starts the agent process and drives its connection attempts. Main first offers the command line
 * to the special-mode hook. It then builds the logs and the platform, and fills one agent::Options
 * with cleaned host and user names, the link code from the executable's name, and the wake-up and
 * health hooks. When the first argument is "systeem" it runs the system set-up. It then opens the
 * window if the platform has one and starts the close watcher, elevation button and update check,
 * then calls ConnectionLoop, which repeats runs while they end undecided and the user agrees to
 * retry.
 */
#include "cmd/orvanta-agent/startup.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/channels/health.h"
#include "agent/channels/wol.h"
#include "agent/session_log.h"
#include "agent/text_log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/orvanta-agent/glue.h"
#include "cmd/orvanta-agent/windowless.h"
#include "cmd/version.h"
#include "trust/policy.h"

namespace orvanta::startup {

namespace {

// Whitespace for trimming in clean: the ASCII blanks and controls listed, three further code
// points, and every character of category Zs.
bool isSpace(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
         GeneralCategory(r) == Category::Zs || r == 0x2028 || r == 0x2029;
}

// ASCII-only lower case; bytes outside A–Z, including UTF-8 continuation bytes, come back
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte-wise comparison that ignores case for ASCII letters only; views of different byte length
// never match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Decodes at most max runes, so max counts characters, not bytes: 70 "a" with max 63 gives 63 "a".
std::string clean(std::string_view text, size_t max) {
  std::vector<char32_t> runes;
  for (size_t pos = 0; pos < text.size() && runes.size() < max;) {
    // An invalid byte decodes to a replacement character, so "bad\xff" keeps a U+FFFD instead of a
    // "?".
    const DecodedRune d = DecodeRune(text, pos);
    pos += d.width;
    // Replacement happens before trimming, so " \t " gives "?": the tab is already "?" when the
    // blanks around it are trimmed.
    runes.push_back(IsPrint(d.rune) && !IsBidiControl(d.rune) ? d.rune : U'?');
  }
  // Trimming follows the cut, so leading blanks use up part of max.
  size_t a = 0, b = runes.size();
  while (a < b && isSpace(runes[a])) ++a;
  while (b > a && isSpace(runes[b - 1])) --b;
  std::string out;
  for (size_t i = a; i < b; ++i) AppendRune(out, runes[i]);
  // An empty result, from "" or from blanks only, fails PrintableText and gives "onbekend".
  return PrintableText(out, max) ? out : std::string("onbekend");
}

// Takes the base name after the last slash or backslash and accepts prefix and extension in any
// case. Example: "orvanta-abcde12345 (2).exe" is 26 bytes, the code is "abcde12345", and the rest
// " (2)" loses its blank to leave "(2)", three bytes with a digit inside, so the code is returned.
std::string LinkTokenFromPath(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  constexpr std::string_view kPrefix = "orvanta-";
  constexpr std::string_view kExt = ".exe";
  // 22 bytes is the shortest name accepted: prefix 8, code 10, extension 4.
  if (name.size() < kPrefix.size() + 10 + kExt.size()) return {};
  if (!equalFold(name.substr(0, kPrefix.size()), kPrefix)) return {};
  if (!equalFold(name.substr(name.size() - kExt.size()), kExt)) return {};
  const std::string_view code = name.substr(kPrefix.size(), 10);
  std::string_view rest = name.substr(kPrefix.size() + 10, name.size() - kPrefix.size() - 10 - kExt.size());
  // Letters of either case pass this shape check; a code with upper-case letters is refused only
  // by the last loop.
  for (char c : code) {
    const char l = lower(c);
    if (!isDigit(c) && !(l >= 'a' && l <= 'z')) return {};
  }
  if (!rest.empty()) {  // copy marker: an optional blank and one to three digits in parentheses
    if (rest.front() == ' ') rest.remove_prefix(1);
    // After at most one blank the marker must be 3 to 5 bytes: "()" is too short, "(1234)" too
    // long, and a second blank leaves a blank where "(" must be.
    if (rest.size() < 3 || rest.size() > 5 || rest.front() != '(' || rest.back() != ')') return {};
    for (char c : rest.substr(1, rest.size() - 2))
      if (!isDigit(c)) return {};
  }
  // Any upper-case letter in the code yields empty, even though an upper-case prefix or extension
  // was accepted.
  for (char c : code)
    if (c >= 'A' && c <= 'Z') return {};
  return std::string(code);
}

// Only a kUndecided outcome can lead to Platform::Retry; any other result, or a declined retry,
// ends the loop.
LoopEnd ConnectionLoop(std::stop_token stop, agent::Platform& platform, const agent::Options& options, bool window,
                       const RunFn& run, agent::Writer& out, std::istream& in) {
  while (true) {
    out.Write("Verbinden met KESTAMIR...\n");
    const agent::RunOutcome r = run(stop, options);
    // Checked before the error is printed, so a stopped run writes nothing more and Main can end
    // the process at once.
    if (stop.stop_requested()) return {0, true};
    if (r.err) out.Write("Fout: " + r.err.text() + "\n");
    if (r.result == agent::kUndecided && platform.Retry(kRetryQuestion)) continue;
    break;
  }
  // Without a window the console stays open until one line, or end of input, is read from in.
  if (!window) {
    out.Write("\nDruk op Enter om dit venster te sluiten.\n");
    std::string line;
    std::getline(in, line);
    return {0, false};
  }
  // The window is told the runs ended; the wait below never sees its predicate hold, so only the
  // stop token wakes it.
  platform.Finished("");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  return {0, false};
}

int Main(int argc, char** argv, const Config& config) {
  // Skips argv[0] when present; an argc of 0 gives an empty span.
  const Arguments args(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  // Runs before signals, logs or the platform exist, so a handled command line creates none of
  // them.
  if (config.RunSpecialMode) {
    if (const std::optional<int> code = config.RunSpecialMode(args)) return *code;
  }
  std::stop_source process;
  StopOnSignals(process);
  // The windowless fallback is built only after out is chosen, because it writes to out.
  std::shared_ptr<agent::Platform> platform = config.NewPlatform ? config.NewPlatform() : nullptr;
  // The mode word is compared exactly: "Systeem" starts the ordinary agent.
  const bool system = !args.empty() && std::string_view(args[0]) == "systeem";
  const std::shared_ptr<agent::Writer> stdout_writer = agent::StandardOutput();
  // The system account never writes its logs to the temporary folder, which users can
  // write to: without LocalAppData it keeps them in memory and on standard output.
  const std::filesystem::path text_log = agent::DefaultTextLogPath(system);
  std::shared_ptr<agent::Writer> out = stdout_writer;
  if (text_log.empty()) {
    stdout_writer->Write(kTextLogNotKept);
  } else {
    out = agent::OpenTextLog(text_log, stdout_writer);
  }
  if (!platform) platform = std::make_shared<WindowlessPlatform>(out);

  agent::Options o;
  o.ServerURL = config.ServerURL;
  o.Policy = config.Policy ? config.Policy() : trust::DefaultPolicy();
  o.Platform = platform;
  o.Out = out;
  // Host and user names are cut to 63 and 64 characters.
  o.Host = clean(hostname(), 63);
  o.User = clean(username(), 64);
  o.OS = osVersion();
  o.Build = OV_VERSION_TEXT;
  o.Link = LinkTokenFromPath(executablePath());
  o.TURNHosts = {OV_TURN_HOST};
  o.NewSession = config.NewSession;
  o.Dial = config.Dial;
  // The host mode's wake-up requests and health reports; only a run with a device key
  // calls them. One sender for the process, so that its 10-second rule holds across runs.
  const auto wol =
      std::make_shared<agent::WolSender>(out, SystemClock(), config.WolNet ? *config.WolNet : agent::SystemWolNet());
  // Handle's result is dropped.
  o.OnWake = [wol](const protocol::Wol& w, std::stop_token) { (void)wol->Handle(w); };
  o.OnHealth = agent::HealthLoop;

  if (system) {
    // A missing SystemSetup refuses the mode just as a false return does: exit code 1, before the
    // session log is opened.
    if (!config.SystemSetup || !config.SystemSetup(o, args.subspan(1))) return 1;
    // The set-up may swap the platform, so the local pointer follows it; the banner below reads
    // o.Build after set-up for the same reason.
    if (o.Platform) platform = o.Platform;
  }

  stdout_writer->Write("Orvanta " + o.Build + ", hulp op afstand van KESTAMIR\n");
  const std::filesystem::path session_log = agent::DefaultLogPath(system);
  o.Log = agent::OpenSessionLog(session_log);
  if (system && config.SystemEventLog) config.SystemEventLog(o.Log);
  stdout_writer->Write(session_log.empty() ? std::string(kSessionLogInMemory) : "Logboek: " + session_log.string() + "\n");
  stdout_writer->Write("[meting] encoder: " + platform->EncoderSettings() + "\n");

  std::stop_source stop = process;
  std::jthread closeWatcher;
  std::shared_ptr<agent::UI> ui = std::dynamic_pointer_cast<agent::UI>(platform);
  // A window exists only when the platform also implements agent::UI and StartUI succeeds.
  const bool window = ui != nullptr && platform->StartUI();
  std::optional<std::stop_callback<std::function<void()>>> link;
  if (window) {
    o.UI = ui;
    // A fresh source for the window mode, linked one way: a stop of process, such as from a
    // signal, reaches it through the callback below. The watcher and the button capture this new
    // source, so they must be created after this line.
    stop = std::stop_source();
    link.emplace(process.get_token(), std::function<void()>([s = stop]() mutable { s.request_stop(); }));
    if (agent::Request* closes = platform->CloseRequests()) {
      // Runs on its own thread so that a close request ends the wait in ConnectionLoop; the
      // jthread is joined when Main returns.
      closeWatcher = std::jthread([closes, stop]() mutable {
        if (closes->Pop(stop.get_token())) stop.request_stop();
      });
    }
    if (!system && config.ElevateButton) {
      config.ElevateButton(stop.get_token(), platform, ui, out, [stop]() mutable { stop.request_stop(); });
    }
  }
  if (system && config.SystemReady) config.SystemReady(args.subspan(1));
  if (!system && config.SelfUpdate) {
    // Without a window the check gets a NoUI, so it asks no one.
    const std::shared_ptr<agent::UI> asked = window ? ui : std::make_shared<agent::NoUI>();
    if (config.SelfUpdate(stop.get_token(), asked, o)) {  // a newer release has taken over
      // Signals the threads waiting on this token before Main returns and the close watcher is
      // joined.
      stop.request_stop();
      return 0;
    }
  }

  const RunFn run = config.Run ? config.Run : [](std::stop_token s, agent::Options opts) {
    return agent::Run(s, std::move(opts));
  };
  // The loop writes to standard output only, not through the text-log writer out.
  const LoopEnd end = ConnectionLoop(stop.get_token(), *platform, o, window, run, *stdout_writer,
                                     config.In != nullptr ? *config.In : std::cin);
  // std::_Exit flushes nothing, so C stdio is flushed first.
  std::fflush(stdout);
  if (end.at_once) std::_Exit(end.code);  // no static destructors under live threads
  // Wakes any thread still waiting on this token before the close watcher is joined.
  stop.request_stop();
  return end.code;
}

}  // namespace orvanta::startup
