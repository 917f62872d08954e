#pragma once
// Test fixtures of the update module: manifests written from plain descriptions and
// signed by a test release key, a file held in memory, and the update service's content
// for the test server. Test code only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/platform.h"
#include "agent/text_log.h"
#include "base/bytes.h"
#include "trust/testkit.h"
#include "update/files.h"

namespace orvanta::update::testing {

struct ManifestSpec {
  std::string type = "orvanta.update";
  int64_t v = 1;
  std::string product = "orvanta";
  std::string version = "1.2.4";
  std::string url = "https://updates.example.test/orvanta-1.2.4.exe";
  Bytes sha256 = Bytes(32, 0x5a);
  int64_t size = 1000;
  std::string created = "2023-11-14T22:13:00Z";
  std::string extra;  // a further member, "name": value, when set
  std::string Json() const;
  // The hash and size of content.
  ManifestSpec& For(std::string_view content);
};

// The manifest envelope (JSON) of manifest, signed by key under key_id.
std::string SignManifest(const trust::testkit::RootKey& key, std::string_view key_id, std::string_view manifest);

// A file held in memory.
class MemoryFile final : public HeldFile {
 public:
  explicit MemoryFile(std::string content, std::filesystem::path path = "geheugen")
      : content_(std::move(content)), path_(std::move(path)) {}
  const std::filesystem::path& Path() const override { return path_; }
  Error Rewind() override {
    pos_ = 0;
    return {};
  }
  Result<size_t> Read(std::span<uint8_t> into) override;
  Error MoveTo(const std::filesystem::path& to) override {
    path_ = to;
    return {};
  }
  void Keep() override {}
  void* Native() override { return nullptr; }

 private:
  std::string content_;
  std::filesystem::path path_;
  size_t pos_ = 0;
};

// A window that keeps its status texts.
class RecordingUI final : public agent::UI {
 public:
  void CheckCode(std::string_view) override {}
  agent::Request* EndRequests() override { return nullptr; }
  void SessionEnded(std::string_view) override {}
  void SessionStarted(std::string_view, std::string_view) override {}
  void Status(std::string_view text) override { texts.emplace_back(text); }
  std::vector<std::string> texts;
};

// An output writer that keeps what was written.
class RecordingWriter final : public agent::Writer {
 public:
  void Write(std::string_view text) override { out += text; }
  std::string out;
};

}  // namespace orvanta::update::testing
