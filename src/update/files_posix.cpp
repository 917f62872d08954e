// The files of a fetch on POSIX systems, where the tests run: no share modes, so a held
// file is only open for reading; the Windows build holds it against every writer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "update/files.h"

namespace orvanta::update {

namespace fs = std::filesystem;

namespace {

// Builds the message from errno as it is when called, so it must run right after the failing
// system call, before any other call can change errno.
Error errnoError() { return Error(std::error_code(errno, std::generic_category()).message()); }

class PosixHeld final : public HeldFile {
 public:
  PosixHeld(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  // Closing comes before unlinking, and the unlink goes by path_, so after a successful MoveTo it
  // is the new name that is removed unless Keep was called.
  ~PosixHeld() override {
    ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }
  const fs::path& Path() const override { return path_; }
  Error Rewind() override { return ::lseek(fd_, 0, SEEK_SET) < 0 ? errnoError() : Error(); }
  Result<size_t> Read(std::span<uint8_t> into) override {
    while (true) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal (EINTR) is tried again; any other failure ends the read
      // with the errno text.
      if (errno != EINTR) return Fail(errnoError());
    }
  }
  Error MoveTo(const fs::path& to) override {
    // rename replaces a file already at to; path_ changes only on success, so the destructor still
    // unlinks the name the file really has.
    if (::rename(path_.c_str(), to.c_str()) != 0) return errnoError();
    path_ = to;
    return {};
  }
  void Keep() override { keep_ = true; }
  // Gives the address of the descriptor, not the descriptor itself; the pointer is valid only
  // while this object lives.
  void* Native() override { return &fd_; }

 private:
  int fd_;
  fs::path path_;
  bool keep_ = false;
};

class PosixWriting final : public Writing {
 public:
  PosixWriting(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWriting() override {
    if (fd_ >= 0) ::close(fd_);
    // Without a successful Hold the partial file is unlinked here; after Hold the returned
    // PosixHeld decides whether it is removed.
    if (!held_) ::unlink(path_.c_str());
  }
  const fs::path& Path() const override { return path_; }
  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      // A short write drops only the n bytes written and loops for the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError();
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<std::unique_ptr<HeldFile>> Hold() override {
    const int closed = ::close(fd_);
    // fd_ is set to -1 before close's result is checked, so the destructor never closes the
    // descriptor a second time, even when close failed.
    fd_ = -1;
    if (closed != 0) return Fail(errnoError());
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(errnoError());
    held_ = true;
    return std::make_unique<PosixHeld>(fd, path_);
  }

 private:
  int fd_;
  fs::path path_;
  bool held_ = false;
};

class PosixFiles final : public Files {
 public:
  Result<std::unique_ptr<Writing>> Create(const fs::path& dir, std::string_view stem) override {
    auto name = TemporaryName(stem);
    if (!name) return Fail(name.error());
    const fs::path path = dir / *name;
    // O_EXCL makes the open fail if a file of that name already exists, instead of writing into
    // it; mode 0600 gives access to the owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(errnoError());
    return std::make_unique<PosixWriting>(fd, path);
  }
};

}  // namespace

Files& SystemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace orvanta::update
