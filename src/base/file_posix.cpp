/*
 * POSIX versions of the owner-only open and folder calls, the replacing move and the environment
 * lookup. Files are opened close-on-exec. The modes 0600 and 0700 apply only to files and folders
 * these calls create, and the process umask still narrows them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file.h"

namespace orvanta {

namespace fs = std::filesystem;

std::FILE* OpenWrite(const fs::path& path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, append ? "ab" : "wb");
  // fdopen failed, so the descriptor is closed here, with errno restored so that close cannot
  // change the value the caller reads.
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

// The "e" in the mode is the glibc extension for close-on-exec.
std::FILE* OpenRead(const fs::path& path) { return std::fopen(path.c_str(), "rbe"); }

bool MakeFolder(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // Parents are made first, recursively; for a relative path the recursion ends at an empty
  // parent, and for an absolute one at a folder that exists.
  if (!MakeFolder(dir.parent_path())) return false;
  // When mkdir fails because the folder appeared meanwhile, the is_directory check still counts
  // that as success.
  return ::mkdir(dir.c_str(), 0700) == 0 || fs::is_directory(dir, ec);
}

Error MoveReplacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(std::error_code(errno, std::generic_category()).message());
  // The rename is durable once the folder is written.
  const int dir = ::open(to.has_parent_path() ? to.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

fs::path EnvPath(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? fs::path() : fs::path(v);
}

}  // namespace orvanta
