#pragma once
// The local shell: Windows PowerShell at its system path in a pseudo console, inside a
// job object that ends every program it started when the terminal closes. The portable
// rules (paths, command line, working folder) are here; the Win32 side is
// local_term_win.cpp.

#include <memory>
#include <string>
#include <string_view>

#include "agent/capabilities.h"
#include "agent/text_log.h"

namespace orvanta::winplat {

// <SystemRoot or C:\Windows>\System32\WindowsPowerShell\v1.0\powershell.exe
std::string PowershellPath(std::string_view systemRoot);
// The shell's command line: the quoted path and "-NoLogo -NoProfile".
std::string PowershellCommand(std::string_view path);
// USERPROFILE, or the folder that holds powershell.exe when it is empty.
std::string ShellFolder(std::string_view userProfile, std::string_view shellPath);

// The terminal starter of the user agent. Windows only. log (may be null) receives the
// line written when a shell's exit code cannot be read.
std::shared_ptr<agent::TermStarter> NewLocalTerm(std::shared_ptr<agent::Writer> log);

}  // namespace orvanta::winplat
