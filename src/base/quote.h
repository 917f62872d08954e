#pragma once
// Quoting of texts inside messages and log lines: a double-quoted string in which double
// quotes and backslashes are escaped, the usual control characters appear as \n, \t and
// so on, other non-printable code points as \uXXXX or \UXXXXXXXX and bytes that are not
// valid UTF-8 as \xNN.

#include <string>
#include <string_view>

namespace orvanta {

std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace orvanta
