#pragma once
// The session log: every decision about a remote session as one JSON line in
// sessies.log, pruned of old entries when opened, capped against floods of refusals,
// echoed as a readable line and kept in memory (the newest 1000 entries).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/text_log.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "json/json.h"

namespace orvanta::agent {

struct LogEntry {
  std::string Time{};
  std::string Operator{};
  std::string Credential{};
  std::string Mode{};
  std::string Outcome{};
  std::string Reason{};
  std::string Check{};
  std::string Detail{};
  std::string SessionID{};
  std::string Duration{};

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&LogEntry::Time>("time"), json::Field<&LogEntry::Operator>("operator"),
                        json::Field<&LogEntry::Credential>("credential"), json::Field<&LogEntry::Mode>("mode"),
                        json::Field<&LogEntry::Outcome>("outcome"),
                        json::Field<&LogEntry::Reason>("reason", json::kOmitEmpty),
                        json::Field<&LogEntry::Check>("check", json::kOmitEmpty),
                        json::Field<&LogEntry::Detail>("detail", json::kOmitEmpty),
                        json::Field<&LogEntry::SessionID>("session_id", json::kOmitEmpty),
                        json::Field<&LogEntry::Duration>("duration", json::kOmitEmpty));
  }
};

inline constexpr std::string_view kOutcomeAccepted = "geaccepteerd";
inline constexpr std::string_view kOutcomeRefused = "geweigerd";
inline constexpr std::string_view kOutcomeEnded = "beëindigd";
inline constexpr std::string_view kOutcomePrivacy = "privacymodus";

inline constexpr int64_t kSessionLogCap = 16 * 1024 * 1024;
inline constexpr size_t kSessionLogMemory = 1000;
inline constexpr std::chrono::hours kSessionLogRetention{365 * 24};

class SessionLog {
 public:
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Records one entry (time set here, empty mode made "attended"); any thread.
  void Add(LogEntry entry);
  // Called after each entry, outside the lock.
  void SetHook(std::function<void(const LogEntry&)> hook);

  // The newest entries, oldest first.
  std::vector<LogEntry> Entries();
  const std::filesystem::path& path() const { return path_; }
  // Whether entries reach a file.
  bool HasFile();

 private:
  friend std::shared_ptr<SessionLog> openSessionLog(const std::filesystem::path&, std::shared_ptr<Writer>, Clock&);
  SessionLog(std::shared_ptr<Writer> out, Clock& clock) : out_(std::move(out)), now_(clock) {}

  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::shared_ptr<Writer> out_;
  Clock& now_;
  std::function<void(const LogEntry&)> hook_;
  std::filesystem::path path_;
  int64_t size_ = 0;
  bool full_ = false;
  std::vector<LogEntry> entries_;
};

// Opens (and first prunes) the log at path; never fails: problems are written to out and
// the log is then kept in memory only. An empty path gives a memory-only log.
std::shared_ptr<SessionLog> openSessionLog(const std::filesystem::path& path, std::shared_ptr<Writer> out,
                                           Clock& clock);
// With standard output and the system clock.
std::shared_ptr<SessionLog> OpenSessionLog(const std::filesystem::path& path);

// Puts a file in the place of another in one step (MoveReplacing; tests make it fail).
using FileReplacer = std::function<Error(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Removes the lines whose "time" lies before cut_off; returns how many were removed.
// Streams the file, so a log of any size is pruned. The pruned copy replaces the log in
// one step; when that fails, the log stays as it was.
Result<int64_t> pruneLog(const std::filesystem::path& path, WallTime cut_off,
                         const FileReplacer& replace = MoveReplacing);

// "<LocalAppData>/Orvanta/sessies.log", or the temporary folder when LocalAppData is not
// set. A process of the system account gets an empty path (memory only) in that case:
// the temporary folder of such a process is writable by users.
std::filesystem::path DefaultLogPath(bool system_account = false);
// "agent.log" in the folder of the session log; empty when that is (system account
// without LocalAppData).
std::filesystem::path DefaultTextLogPath(bool system_account = false);

}  // namespace orvanta::agent
