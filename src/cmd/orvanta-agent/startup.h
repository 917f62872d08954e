#pragma once
// The program's start-up and connection loop, apart from the operating system's glue
// (glue.h): the names sent in "hello", the link code from the file name, the options,
// the runs with their retry question, and the end.

#include <functional>
#include <istream>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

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

// What differs between the shipped program and a test build of it.
struct Config {
  std::string ServerURL;
  std::function<trust::Policy()> Policy;  // DefaultPolicy when empty
  agent::SessionFactory NewSession;
  net::DialOptions Dial;
};

// The whole start-up after the DLL search is restricted; returns the exit code.
int Main(int argc, char** argv, const Config& config);

}  // namespace orvanta::startup
