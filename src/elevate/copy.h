#pragma once
// The elevated copy's portable rules: its name, the lexical path checks, and the test
// that an executable runs from its elevation folder.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::elevate {

inline constexpr std::string_view kDefaultCopyName = "Orvanta.exe";

// The base name of the executable when it is fit to be the copy's name, else
// "Orvanta.exe": at most 120 bytes, extension ".exe" in any case, only printable
// characters, none of \ / : * ? " < > | and no percent sign (the service manager
// expands %...% in a binary path).
std::string copyName(std::string_view executable);

// A Windows path cleaned lexically: "/" read as "\", repeated separators and "."
// dropped, ".." taking away the element before it (never the root).
std::string CleanPath(std::string_view path);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// The executable lies directly in folder (compared cleaned and without regard to case),
// and neither the folder nor the executable is a reparse point (isReparse is true also
// when the attributes cannot be read).
Error checkIn(std::string_view executable, std::string_view folder,
              const std::function<bool(const std::string&)>& isReparse);

}  // namespace orvanta::elevate
