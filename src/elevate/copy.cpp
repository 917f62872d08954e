/*
 * Path rules for the elevated copy, worked purely on strings. copyName takes the executable's base
 * name if it passes every test, else the default name. checkIn cleans both paths with CleanPath,
 * compares the executable's parent with the folder using EqualFold, and only then asks the given
 * reparse test about the folder and the executable.
 */
#include "elevate/copy.h"

#include <vector>

#include "base/unicode.h"

namespace orvanta::elevate {

namespace {

std::string_view baseName(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  // Both separators count, so D:/tools/agent.Exe gives agent.Exe.
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace

std::string copyName(std::string_view executable) {
  const std::string_view name = baseName(executable);
  const std::string fallback(kDefaultCopyName);
  // The limit is in bytes: 116 letters plus ".exe" is 120 and passes; 117 letters is 121 and falls
  // back.
  if (name.size() > 120) return fallback;
  const size_t dot = name.find_last_of('.');
  // The extension is taken from the last dot, so agent.exe.txt is tested as .txt and refused.
  if (dot == std::string_view::npos || !EqualFold(name.substr(dot), ".exe")) return fallback;
  for (size_t pos = 0; pos < name.size();) {
    // Each UTF-8 sequence is decoded to one rune; an invalid byte or a non-printable rune, such as
    // a tab or a format character, falls back.
    const DecodedRune d = DecodeRune(name, pos);
    if (!d.valid || !IsPrint(d.rune)) return fallback;
    if (std::u32string_view(U"\\/:*?\"<>|%").find(d.rune) != std::u32string_view::npos) return fallback;
    pos += d.width;
  }
  return std::string(name);
}

std::string CleanPath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  // The root: "X:\", "\\server\share\" or a leading "\"; kept as it is.
  size_t rootEnd = 0;
  // "C:\x" gives a root of 3 characters; "C:x" a root of just "C:".
  if (p.size() >= 2 && p[1] == ':') rootEnd = (p.size() >= 3 && p[2] == '\\') ? 3 : 2;
  else if (p.rfind("\\\\", 0) == 0) {
    size_t n = p.find('\\', 2);
    n = n == std::string::npos ? p.size() : p.find('\\', n + 1);
    rootEnd = n == std::string::npos ? p.size() : n + 1;
  } else if (!p.empty() && p[0] == '\\') rootEnd = 1;
  const std::string root = p.substr(0, rootEnd);
  std::vector<std::string> parts;
  size_t start = rootEnd;
  // The <= lets the last element, after the final separator, be read too.
  while (start <= p.size()) {
    size_t end = p.find('\\', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    if (part == "..") {
      // A ".." cancels the element before it. At an absolute root it is dropped; on a relative
      // path with nothing to cancel it is kept. So C:\..\a gives C:\a, but ..\a stays ..\a.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (root.empty()) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  if (out.size() > 1 && out.back() == '\\' && out.size() > rootEnd) out.pop_back();
  // An empty or fully cancelled relative path, such as a\.., gives ".".
  if (out.empty()) out = ".";
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune x = DecodeRune(a, i), y = DecodeRune(b, j);
    if (x.valid != y.valid) return false;
    // Runes that do not decode are compared byte for byte; the others are folded through upper
    // then lower case before comparing.
    if (!x.valid ? a[i] != b[j] : ToLower(ToUpper(x.rune)) != ToLower(ToUpper(y.rune))) return false;
    i += x.width;
    j += y.width;
  }
  // Both strings must be used up, so "ab" against "abc" is unequal.
  return i == a.size() && j == b.size();
}

Error checkIn(std::string_view executable, std::string_view folder,
              const std::function<bool(const std::string&)>& isReparse) {
  const std::string exe = CleanPath(executable);
  const size_t sep = exe.find_last_of('\\');
  // The parent keeps its trailing separator before cleaning, so "C:\a.exe" gives "C:\". With no
  // separator the parent is ".", which never equals an absolute folder.
  const std::string parent = sep == std::string::npos ? std::string(".") : CleanPath(exe.substr(0, sep + 1));
  if (!EqualFold(parent, CleanPath(folder))) return Error("draait niet uit " + std::string(folder));
  // The reparse test gets the paths as passed in, not the cleaned ones.
  if (isReparse(std::string(folder)) || isReparse(std::string(executable)))
    return Error("de map of de exe is een koppeling");
  return {};
}

}  // namespace orvanta::elevate
