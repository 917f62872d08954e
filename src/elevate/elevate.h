#pragma once
// The elevation path's entry points on Windows (elevate_win.cpp, request_win.cpp,
// prepare_win.cpp, service_win.cpp). The start-up calls them; elsewhere they do not
// exist.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace orvanta::elevate {

// Opens the running executable for reading, sharing only reading, and keeps the handle
// for the life of the process: while the program runs its file can be neither written,
// renamed nor deleted, so the file that the UAC prompt names is the file that "verhoog"
// copies. Called first thing at start-up, in every mode. An error when the file could not
// be held or is not the running image (the file at the program's path was replaced before
// the hold): then nothing is held, and every mode of the elevation path refuses.
Error HoldOwnExecutable();

// The program's arguments, taken from its UTF-16 command line (element 0 the program).
std::vector<std::string> CommandLineArgs();
// "verhoog" and "dienst" for the start-up: the exit code when the command line names one.
std::optional<int> SpecialMode();

// One elevation attempt: the running executable started through the UAC prompt as
// "verhoog", waited for at most timeout; no error when it ended with exit code 0.
Error Request(Duration timeout);
// The same for a given executable (the elevation test starts the test program).
Error RequestFor(const std::string& executable, Duration timeout);

// "verhoog": the copy, the one-shot service, and the wait for the LocalSystem agent.
int runElevated();
// "dienst": the one-shot service process, given the arguments after the mode word.
int runService(std::span<const std::string> args);

// The LocalSystem agent's word to the waiting "verhoog" process that it runs: called
// once its checks passed and its window is up. Does nothing when nobody waits.
void SignalReady(std::span<const std::string> args);

}  // namespace orvanta::elevate
