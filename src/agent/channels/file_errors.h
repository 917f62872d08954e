#pragma once
// The errors a FileSystem returns and how the file channel turns them into wire codes.
// Every error here is recognised by its sentinel, also when another error wraps it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::agent {

inline constexpr Sentinel kBadPath{"bad path"};
inline constexpr Sentinel kNotRegular{"not regular"};
inline constexpr Sentinel kNoFreeName{"no free name"};
inline constexpr Sentinel kFileTooBig{"file too big"};
// The system's "does not exist" and "access denied" errors, marked by the file system
// that met them.
inline constexpr Sentinel kFileNotFound{"file not found"};
inline constexpr Sentinel kFileDenied{"access denied"};
// An error that chooses its own wire code.
inline constexpr Sentinel kFileCode{"file code"};

inline Error ErrBadPath() { return Error("ongeldig pad of ongeldige naam", kBadPath); }
inline Error ErrNotRegular() { return Error("geen gewoon bestand", kNotRegular); }
inline Error ErrNoFreeName() { return Error("geen vrije naam", kNoFreeName); }
inline Error ErrFileTooBig() { return Error("bestand te groot", kFileTooBig); }

inline constexpr std::string_view kFileErrorPrefix = "bestand: ";
// An error carrying the wire code `code`; its text is "bestand: <code>".
inline Error FileError(std::string_view code) { return Error(std::string(kFileErrorPrefix) + std::string(code), kFileCode); }

// The wire code of a file-system error, first match wins: a FileError's own code,
// "invalid", "exists", "too_big", "not_found", "denied", else "io".
inline std::string FileErrCode(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.kind() == &kFileCode && e.text().size() > kFileErrorPrefix.size()) {
      return e.text().substr(kFileErrorPrefix.size());
    }
  }
  if (err.Is(kBadPath) || err.Is(kNotRegular)) return "invalid";
  if (err.Is(kNoFreeName)) return "exists";
  if (err.Is(kFileTooBig)) return "too_big";
  if (err.Is(kFileNotFound)) return "not_found";
  if (err.Is(kFileDenied)) return "denied";
  return "io";
}

}  // namespace orvanta::agent
