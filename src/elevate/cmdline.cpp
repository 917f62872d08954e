/*
 * Builds Windows command lines for the elevation path. The program part and later arguments use
 * different quoting rules, so each has its own function. The two command-line builders quote only
 * the program and add the mode word, id and session as they are.
 */
#include "elevate/cmdline.h"

namespace orvanta::elevate {

std::string QuoteArg(std::string_view arg) {
  // An empty argument falls through and becomes "" so it still counts as one argument.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quotation mark are doubled, and the mark itself escaped.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');  // before the closing mark
  out += '"';
  return out;
}

Result<std::string> QuoteProgram(std::string_view program) {
  // The program part is read without escapes, so no quotation mark inside it can be written.
  if (program.find('"') != std::string_view::npos) return Fail("programmapad met aanhalingsteken");
  if (!program.empty() && program.find_first_of(" \t") == std::string_view::npos) return std::string(program);
  return "\"" + std::string(program) + "\"";
}

Result<std::string> ServiceCommandLine(std::string_view copy, std::string_view id, uint32_t session) {
  Result<std::string> program = QuoteProgram(copy);
  if (!program) return program;
  // Example: C:\Program Files\X\a.exe, id abc, session 2 gives "C:\Program Files\X\a.exe" dienst
  // abc 2.
  return *program + " dienst " + std::string(id) + " " + std::to_string(session);
}

Result<std::string> SystemCommandLine(std::string_view copy, std::string_view id) {
  Result<std::string> program = QuoteProgram(copy);
  if (!program) return program;
  return *program + " systeem " + std::string(id);
}

}  // namespace orvanta::elevate
