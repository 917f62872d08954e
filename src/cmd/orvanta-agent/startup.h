#pragma once
// The program's start-up and connection loop, apart from the operating system's glue
// (glue.h): the names sent in "hello", the link code from the file name, the options,
// the runs with their retry question, and the end.

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/channels/wol.h"
#include "agent/run.h"

namespace orvanta::startup {

// A name made printable (every character that is not a letter, mark, number,
// punctuation, symbol or ASCII space becomes "?"), cut to max characters and trimmed;
// "onbekend" when nothing printable is left.
std::string clean(std::string_view text, size_t max);

// The ten-character link code of an executable named orvanta-<code>.exe (with an
// optional copy marker such as " (2)"); empty when the name holds none or the code is
// not lower case.
std::string LinkTokenFromPath(std::string_view path);

inline constexpr std::string_view kRetryQuestion =
    "Er is (nog) geen verbinding met KESTAMIR gemaakt.\n\nWilt u het opnieuw proberen?";

// Said once by the system account's agent when LocalAppData is not set.
inline constexpr std::string_view kTextLogNotKept =
    "Let op: zonder LocalAppData schrijft de systeemagent geen agent.log; de uitvoer staat alleen hier.\n";
inline constexpr std::string_view kSessionLogInMemory =
    "Let op: zonder LocalAppData houdt de systeemagent het logboek alleen in het geheugen.\n";

using RunFn = std::function<agent::RunOutcome(std::stop_token, agent::Options)>;

struct LoopEnd {
  int code = 0;
  bool at_once = false;  // the program was stopped: end the process without delay
};

// Runs until a run decides, the user declines to retry, or stop fires; then puts the
// window into its ended state and waits for stop, or without a window asks for Enter
// on in. Writes to standard output through out.
LoopEnd ConnectionLoop(std::stop_token stop, agent::Platform& platform, const agent::Options& options,
                       bool window, const RunFn& run, agent::Writer& out, std::istream& in);

using Arguments = std::span<char* const>;  // the command line after the program's name

// What differs between the shipped program and a test build of it, and the program's
// parts that live elsewhere: the elevation path, the LocalSystem agent and the update
// check. A part that is empty is left out.
struct Config {
  std::string ServerURL;
  std::function<trust::Policy()> Policy;  // DefaultPolicy when empty
  agent::SessionFactory NewSession;
  net::DialOptions Dial;
  // The platform object, which is also the window's user interface; when empty, the
  // windowless platform (windowless.h), which refuses every consent question.
  std::function<std::shared_ptr<agent::Platform>()> NewPlatform;
  // The elevation path's modes: the exit code when it handled the command line.
  std::function<std::optional<int>(Arguments)> RunSpecialMode;
  // "systeem": the LocalSystem agent's checks and set-up, given the arguments after
  // "systeem"; may replace User, Platform and Build. False refuses (exit code 1).
  std::function<bool(agent::Options&, Arguments)> SystemSetup;
  std::function<void(const std::shared_ptr<agent::SessionLog>&)> SystemEventLog;
  // "systeem": tells the waiting "verhoog" process that the agent runs, once its checks
  // passed and its window is open; given the arguments after "systeem".
  std::function<void(Arguments)> SystemReady;
  // Starts the elevation button; stop is the function that ends the program.
  std::function<void(std::stop_token, std::shared_ptr<agent::Platform>, std::shared_ptr<agent::UI>,
                     std::shared_ptr<agent::Writer>, std::function<void()> stop)>
      ElevateButton;
  // The update check: true when a newer release took over (the program ends).
  std::function<bool(std::stop_token, std::shared_ptr<agent::UI>, const agent::Options&)> SelfUpdate;
  // The network that the host mode's wake-up packets go to; the system's when empty.
  agent::WolNet* WolNet = nullptr;
  RunFn Run;                     // agent::Run when empty
  std::istream* In = nullptr;    // standard input when empty
};

// The whole start-up after the DLL search is restricted; returns the exit code.
int Main(int argc, char** argv, const Config& config);

}  // namespace orvanta::startup
