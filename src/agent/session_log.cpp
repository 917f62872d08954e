/*
 * Keeps the agent's session log, a file of one JSON line per entry, together with an in-memory
 * list of the newest entries. openSessionLog first prunes expired lines through pruneLog, then
 * opens the file for appending and hands back a SessionLog that writes unbuffered from then on.
 * pruneLog streams the file into a side copy and swaps it in only when at least one line was
 * removed. SessionLog::Add stamps each entry under one mutex and appends it to memory, the file
 * and the readable echo. It then calls the hook after the lock is released.
 */
#include "agent/session_log.h"
#include "agent/text_log.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/quote.h"
#include "base/rfc3339.h"


namespace orvanta::agent {

namespace fs = std::filesystem;

namespace {

// A line longer than this is kept as it stands without being decoded.
constexpr size_t kMaxDecodedLine = 64 * 1024;

// Only the time field is decoded when deciding whether a line has expired, so other fields cannot
// make a line count as unreadable.
struct timeOnly {
  std::string Time;
  static constexpr auto JsonFields() { return json::Fields(json::Field<&timeOnly::Time>("time")); }
};

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Whether a whole line (without its line feed) is an entry older than cut_off.
bool expired(std::string_view line, UtcTime cut_off) {
  timeOnly t;
  // A line that fails to decode, has no time or has a time ParseUTC rejects is treated as not
  // expired and is kept.
  if (json::DecodeLenient(line, t)) return false;
  const std::optional<UtcTime> at = ParseUTC(t.Time);
  return at && *at < cut_off;
}

// The fraction of a second is dropped, so every entry's time is whole seconds.
std::string entryTime(WallTime t) { return FormatUTC(UtcTime{ToUtc(t).sec, 0}); }

}  // namespace

Result<int64_t> pruneLog(const fs::path& path, WallTime cut_off_time, const FileReplacer& replace) {
  std::FILE* in = OpenRead(path);
  if (in == nullptr) {
    // A log that does not exist yet counts as pruned with nothing removed.
    if (errno == ENOENT) return 0;
    return Fail(errnoText());
  }
  const UtcTime cut_off = ToUtc(cut_off_time);
  fs::path temp = path;
  temp += ".nieuw";
  std::FILE* out = nullptr;
  int64_t removed = 0;
  Error failure;
  std::string line;  // the current line, up to kMaxDecodedLine bytes
  bool long_line = false;
  // The side file is created only when the first bytes are written, so a prune that keeps
  // everything and removes nothing never touches the disk. The first error is kept and later ones
  // are ignored.
  auto write = [&](std::string_view bytes) {
    if (out == nullptr && !failure) {
      out = OpenWrite(temp, false);
      if (out == nullptr) failure = Error(errnoText());
    }
    if (out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() && !failure)
      failure = Error(errnoText());
  };
  // Ends one line: a long line gets only its feed because its bytes were already written, a blank
  // line vanishes, an expired line is counted and every other line is written with a feed added.
  auto endLine = [&](bool had_feed) {
    if (long_line) {
      write("\n");
    } else if (isBlank(line)) {
      // dropped, not counted
    } else if (expired(line, cut_off)) {
      ++removed;
    } else {
      line.push_back('\n');
      write(line);
    }
    (void)had_feed;
    line.clear();
    long_line = false;
  };
  char buf[16384];
  size_t n;
  while (!failure && (n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl);
      if (long_line) {
        write(part);
      } else if (line.size() + part.size() > kMaxDecodedLine) {
        long_line = true;
        write(line);
        write(part);
        line.clear();
      } else {
        line.append(part);
      }
      // A chunk without a line feed leaves the line open so the next read continues it.
      if (nl == std::string_view::npos) break;
      endLine(true);
      chunk.remove_prefix(nl + 1);
    }
  }
  const bool read_error = std::ferror(in) != 0;
  std::fclose(in);
  if (!failure && read_error) failure = Error("lezen mislukt");
  // A last line without a line feed is still judged, and if kept it gains one.
  if (!failure && (!line.empty() || long_line)) endLine(false);
  std::error_code ec;
  if (out != nullptr && std::fclose(out) != 0 && !failure) failure = Error(errnoText());
  // Nothing removed means the original is left byte for byte, blank lines included, and the side
  // copy is thrown away.
  if (failure || removed == 0) {
    if (out != nullptr) fs::remove(temp, ec);
    if (failure) return Fail(failure);
    return 0;
  }
  // When every line was removed or blank, nothing was ever written, so an empty side file is made
  // for the replacement.
  if (out == nullptr) {  // every line was removed or blank
    out = OpenWrite(temp, false);
    if (out == nullptr) return Fail(errnoText());
    std::fclose(out);
  }
  if (Error err = replace(temp, path)) {  // the log stays as it was
    fs::remove(temp, ec);
    return Fail(err);
  }
  return removed;
}

std::shared_ptr<SessionLog> openSessionLog(const fs::path& path, std::shared_ptr<Writer> out, Clock& clock) {
  std::shared_ptr<SessionLog> log(new SessionLog(out, clock));
  if (path.empty()) return log;
  const std::string shown = path.string();
  // Pruning runs before the file is opened for appending, so the replace does not swap the file
  // out from under an open handle. A failed prune is reported and the old log is kept.
  const Result<int64_t> pruned = pruneLog(path, clock.Now() - kSessionLogRetention);
  if (out) {
    if (!pruned) {
      out->Write("Let op: het logboek " + shown + " is niet opgeschoond: " + pruned.error().text() + "\n");
    } else if (*pruned > 0) {
      out->Write(std::to_string(*pruned) + " regels ouder dan de bewaartermijn uit het logboek verwijderd.\n");
    }
  }
  // When the folder cannot be made or the file cannot be opened, the log still works but keeps
  // entries in memory only.
  std::FILE* f = MakeFolder(path.parent_path()) ? OpenWrite(path, true) : nullptr;
  if (f == nullptr) {
    if (out) out->Write("Let op: het logboek " + shown + " is niet te openen; sessies worden alleen hier getoond.\n");
    return log;
  }
  // Unbuffered, so each entry reaches the file within its own fwrite call.
  std::setvbuf(f, nullptr, _IONBF, 0);
  log->file_ = f;
  log->path_ = path;
  std::error_code ec;
  // The existing size seeds the cap count; if it cannot be read, counting starts at zero.
  const auto size = fs::file_size(path, ec);
  if (!ec) log->size_ = static_cast<int64_t>(size);
  return log;
}

std::shared_ptr<SessionLog> OpenSessionLog(const fs::path& path) {
  return openSessionLog(path, StandardOutput(), SystemClock());
}

SessionLog::~SessionLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void SessionLog::SetHook(std::function<void(const LogEntry&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<LogEntry> SessionLog::Entries() {
  std::lock_guard lock(mu_);
  return entries_;
}

bool SessionLog::HasFile() {
  std::lock_guard lock(mu_);
  return file_ != nullptr;
}

void SessionLog::Add(LogEntry e) {
  std::function<void(const LogEntry&)> hook;
  {
    std::lock_guard lock(mu_);
    // Any time the caller set is overwritten by the clock.
    e.Time = entryTime(now_.Now());
    if (e.Mode.empty()) e.Mode = "attended";
    // Trims to 999 before pushing, so the list never holds more than 1000. On the 1001st add, the
    // oldest entry is dropped.
    if (entries_.size() >= kSessionLogMemory) entries_.erase(entries_.begin(), entries_.end() - (kSessionLogMemory - 1));
    entries_.push_back(e);
    if (file_ != nullptr) {
      auto writeLine = [&](const LogEntry& entry) {
        Result<std::string> line = json::Encode(entry);
        if (!line) return;
        line->push_back('\n');
        size_ += static_cast<int64_t>(std::fwrite(line->data(), 1, line->size(), file_));
      };
      const Result<std::string> encoded = json::Encode(e);
      const int64_t length = encoded ? static_cast<int64_t>(encoded->size()) : 0;
      // Only refusals are held back by the cap; every other outcome is still written past it. The
      // length leaves out the line feed.
      if (size_ + length >= kSessionLogCap && e.Outcome == kOutcomeRefused) {
        // full_ is never reset, so each SessionLog writes the marker once and afterwards drops
        // refusals silently.
        if (!full_) {
          full_ = true;
          LogEntry marker;
          marker.Time = e.Time;
          marker.Mode = e.Mode;
          marker.Outcome = std::string(kOutcomeRefused);
          marker.Reason = "log_full";
          marker.Detail = "het logboek is vol; verdere weigeringen staan niet in dit bestand";
          writeLine(marker);
        }
      } else {
        writeLine(e);
      }
    }
    if (out_) {
      std::string echo = "[logboek] " + e.Time + " " + e.Outcome;
      if (!e.Operator.empty()) echo += " operator=" + e.Operator + " sleutel=" + Quote(e.Credential);
      if (!e.Reason.empty()) echo += " reden=" + e.Reason + " (" + e.Check + ")";
      if (!e.Duration.empty()) echo += " duur=" + e.Duration;
      echo += "\n";
      out_->Write(echo);
    }
    // The hook is copied under the lock and called after it is released, so a hook may call back
    // into the log, for example Entries, without deadlocking on the non-recursive mutex.
    hook = hook_;
  }
  if (hook) hook(e);
}

fs::path DefaultLogPath(bool system_account) {
  const fs::path local = EnvPath("LocalAppData");
  if (!local.empty()) return local / "Orvanta" / "sessies.log";
  // A system-account process without LocalAppData gets an empty path rather than a file in the
  // temporary folder.
  if (system_account) return {};
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return temp / "Orvanta" / "sessies.log";
}

fs::path DefaultTextLogPath(bool system_account) {
  fs::path p = DefaultLogPath(system_account);
  if (p.empty()) return p;
  return p.parent_path() / "agent.log";
}

}  // namespace orvanta::agent
