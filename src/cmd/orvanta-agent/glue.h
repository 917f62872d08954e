#pragma once
// What the start-up asks of the operating system.

#include <stop_token>
#include <string>

namespace orvanta {
// Restricts DLL loading to the system folder on Windows; nothing elsewhere.
void RestrictDllSearch();
}  // namespace orvanta

namespace orvanta::startup {

// The computer's host name; "onbekend" when it cannot be read.
std::string hostname();
// The current user's account name without its domain; "onbekend" when unknown.
std::string username();
// The operating system and its version.
std::string osVersion();
// The executable's path; empty when it cannot be determined.
std::string executablePath();
// Fires stop on an interrupt or termination request of the process. Call before any
// other thread is started.
void StopOnSignals(std::stop_source stop);

}  // namespace orvanta::startup
