#pragma once
// The text log: everything the agent writes to its output goes to a mirror (standard
// output in the program) unchanged and to agent.log with the local date and time at
// the start of each line.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace orvanta::agent {

// Where the agent's lines go. Writes never fail for the caller.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
};

// Standard output.
std::shared_ptr<Writer> StandardOutput();

// A file over this size at start is moved aside first.
inline constexpr int64_t kTextLogRotateSize = 2 * 1024 * 1024;
// After more than this many bytes in one process the file is no longer written.
inline constexpr int64_t kTextLogCap = 8 * 1024 * 1024;

class TextLog final : public Writer {
 public:
  ~TextLog() override;
  // Passes text to the mirror and, below the cap, to the file with a prefix at the
  // start of every line. One call is one unit: concurrent calls never interleave.
  void Write(std::string_view text) override;
  // Closes the file; an error when none is open.
  Error Close();

 private:
  friend std::shared_ptr<Writer> OpenTextLog(const std::filesystem::path&, std::shared_ptr<Writer>, Clock&);
  TextLog(std::FILE* f, std::shared_ptr<Writer> mirror, Clock& clock);

  std::mutex mu_;
  std::FILE* f_;
  std::shared_ptr<Writer> mirror_;
  Clock& clock_;
  bool bol_ = true;
  int64_t size_ = 0;
};

// The name a full log is moved to: the extension (from the last "." of the file name,
// the dot included) replaced by ".old.log", or ".old.log" added when there is none.
std::filesystem::path OldTextLogPath(const std::filesystem::path& path);

// Opens the text log at path, creating its folder (0700) and the file (0600, appended
// to). When the folder or the file cannot be made or opened, returns the mirror itself.
std::shared_ptr<Writer> OpenTextLog(const std::filesystem::path& path, std::shared_ptr<Writer> mirror,
                                    Clock& clock = SystemClock());

}  // namespace orvanta::agent
