/*
 * Opens and writes the agent's text log. OpenTextLog makes the folder, moves an over-size file
 * aside under the name from OldTextLogPath, opens the file unbuffered and wraps it in a TextLog;
 * on any failure it returns the mirror alone. TextLog::Write passes text to the mirror unchanged,
 * then stamps the line-start time and appends to the file until the byte count passes the cap. The
 * line-start flag carries over between calls, so a line built from several writes gets one prefix.
 */
#include "agent/text_log.h"

#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "base/file.h"

namespace orvanta::agent {

namespace fs = std::filesystem;

namespace {

class StdoutWriter final : public Writer {
 public:
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

// "2026-12-14 09:05:03 " in local time.
std::string Prefix(WallTime now) {
  const std::tm local = LocalTime(now);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

std::shared_ptr<Writer> StandardOutput() {
  static const std::shared_ptr<Writer> out = std::make_shared<StdoutWriter>();
  return out;
}

fs::path OldTextLogPath(const fs::path& path) {
  std::string s = path.string();
  const size_t sep = s.find_last_of("/\\");
  const size_t dot = s.rfind('.');
  // Only a dot after the last separator counts as the extension, so "/a.b/agent" gets ".old.log"
  // added rather than being cut at "a.".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) s.erase(dot);
  return fs::path(s + ".old.log");
}

std::shared_ptr<Writer> OpenTextLog(const fs::path& path, std::shared_ptr<Writer> mirror, Clock& clock) {
  if (!MakeFolder(path.parent_path())) return mirror;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // Rotation is checked only at open; a missing file sets ec and is created by OpenWrite below.
  if (!ec && static_cast<int64_t>(size) > kTextLogRotateSize) {
    const fs::path old = OldTextLogPath(path);
    (void)MoveReplacing(path, old);  // on failure the file is simply appended to
  }
  std::FILE* f = OpenWrite(path, true);
  if (f == nullptr) return mirror;
  std::setvbuf(f, nullptr, _IONBF, 0);  // one write per call, nothing held back
  return std::shared_ptr<Writer>(new TextLog(f, std::move(mirror), clock));
}

TextLog::TextLog(std::FILE* f, std::shared_ptr<Writer> mirror, Clock& clock)
    : f_(f), mirror_(std::move(mirror)), clock_(clock) {}

TextLog::~TextLog() {
  if (f_ != nullptr) std::fclose(f_);
}

void TextLog::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  if (mirror_) mirror_->Write(text);
  // The cap is tested before the write, so the write that crosses 8 MiB still goes out whole; only
  // later calls are dropped.
  if (f_ == nullptr || size_ > kTextLogCap) return;
  std::string out;
  out.reserve(text.size() + 32);
  std::string prefix;
  size_t pos = 0;
  while (pos < text.size()) {
    if (bol_) {
      // The clock is read once per call, so every line started in the same call carries the same
      // time.
      if (prefix.empty()) prefix = Prefix(clock_.Now());
      out += prefix;
      bol_ = false;
    }
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, nl + 1 - pos));
    bol_ = true;
    pos = nl + 1;
  }
  // Counts the bytes actually written, prefixes included, which is what the cap test compares.
  size_ += static_cast<int64_t>(std::fwrite(out.data(), 1, out.size(), f_));
}

Error TextLog::Close() {
  std::lock_guard lock(mu_);
  if (f_ == nullptr) return Error("logboek is niet open");
  const int rc = std::fclose(f_);
  f_ = nullptr;
  if (rc != 0) return Error("logboek sluiten mislukt");
  return {};
}

}  // namespace orvanta::agent
