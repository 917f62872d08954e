#pragma once
// Windows command lines as the elevation path writes them. CommandLineToArgvW (and
// CreateProcess, and the service manager) read the program part, the first token,
// without backslash escapes: a quoted program runs to the next quotation mark. Every
// later argument follows the usual rules, where backslashes escape a quotation mark.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::elevate {

// A later argument: unchanged unless it is empty or holds a blank, a tab or a quotation
// mark; then wrapped in quotation marks, with embedded quotation marks and the
// backslashes before them (and before the closing mark) escaped.
std::string QuoteArg(std::string_view arg);
// The program part: wrapped in quotation marks when it is empty or holds a blank or a
// tab, backslashes kept as they are. A program path holding a quotation mark cannot be
// written and is refused.
Result<std::string> QuoteProgram(std::string_view program);

// The one-shot service's binary path: copy dienst id session.
Result<std::string> ServiceCommandLine(std::string_view copy, std::string_view id, uint32_t session);
// The LocalSystem agent's command line: copy systeem id.
Result<std::string> SystemCommandLine(std::string_view copy, std::string_view id);

}  // namespace orvanta::elevate
