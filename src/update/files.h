#pragma once
// The files of a fetch: a release is written under a name of its own, then held open for
// reading only, so that no one can change it while it is checked, renamed and started.
// The system's implementation is in files_posix.cpp and files_win.cpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace orvanta::update {

// A checked file held open: readable by us, writable and removable by no one while it is
// held (on Windows: read sharing only). Closing it without Keep removes it.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
  virtual const std::filesystem::path& Path() const = 0;
  // Reading starts again at the first byte.
  virtual Error Rewind() = 0;
  // The bytes read, 0 at the end.
  virtual Result<size_t> Read(std::span<uint8_t> into) = 0;
  // Gives the held file the name to, replacing a file of that name, through the same
  // handle; the file stays held.
  virtual Error MoveTo(const std::filesystem::path& to) = 0;
  // The file stays where it is when closed.
  virtual void Keep() = 0;
  // Gives up the right to rename or remove the file, which stays where it is, held for
  // reading with only reading shared: a program started from it can then hold its own
  // file as well (a held right to delete refuses that hold). Afterwards MoveTo fails.
  // Where the system has no share modes there is nothing to give up.
  virtual Error ReadOnly() { return {}; }
  // The system's handle (a HANDLE on Windows), for the code-signature check.
  virtual void* Native() = 0;
};

// A file being written; discarded unless it is held.
class Writing {
 public:
  virtual ~Writing() = default;
  virtual const std::filesystem::path& Path() const = 0;
  virtual Error Write(std::string_view bytes) = 0;
  // Closes the file for writing and opens it again for reading only, held.
  virtual Result<std::unique_ptr<HeldFile>> Hold() = 0;
};

class Files {
 public:
  virtual ~Files() = default;
  // Makes dir with its missing parents.
  virtual Error MakeFolder(const std::filesystem::path& dir);
  // Creates a new file in dir whose name starts with stem and ends in ".deel", unique to
  // this call.
  virtual Result<std::unique_ptr<Writing>> Create(const std::filesystem::path& dir, std::string_view stem) = 0;
};

// stem, ".", 16 random hexadecimal digits, ".deel".
Result<std::string> TemporaryName(std::string_view stem);

// The system's files.
Files& SystemFiles();

}  // namespace orvanta::update
