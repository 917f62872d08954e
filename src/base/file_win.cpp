/*
 * Windows versions of the file calls, using wide paths. No owner-only modes are set: files open
 * through _wfopen and folders come from create_directories. MoveFileExW replaces the target and
 * writes through, and its error text comes from GetLastError.
 */
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/file.h"

namespace orvanta {

namespace fs = std::filesystem;

std::FILE* OpenWrite(const fs::path& path, bool append) { return _wfopen(path.c_str(), append ? L"ab" : L"wb"); }

std::FILE* OpenRead(const fs::path& path) { return _wfopen(path.c_str(), L"rb"); }

bool MakeFolder(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::create_directories(dir, ec);
  return fs::is_directory(dir, ec);
}

Error MoveReplacing(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  return Error(std::system_category().message(static_cast<int>(GetLastError())));
}

fs::path EnvPath(const char* name) {
  // Each char is widened by itself, which keeps only ASCII names intact.
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(wide.c_str());
  return v == nullptr ? fs::path() : fs::path(v);
}

}  // namespace orvanta
