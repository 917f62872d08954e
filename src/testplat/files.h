#pragma once
// A file system for tests, rooted in a temporary folder. Paths are written as on the
// console side: "/" is the root, "/a/b" a folder below it. Uploads are written under a
// temporary name and renamed when committed; failures can be injected.

#include <filesystem>
#include <mutex>

#include "agent/capabilities.h"

namespace orvanta::testplat {

class TempFiles final : public agent::FileSystem {
 public:
  // A fresh folder below the system's temporary folder, removed with the object.
  TempFiles();
  ~TempFiles() override;

  const std::filesystem::path& root() const { return root_; }
  // Writes a file (making its folders) below the root; path as the console writes it.
  void Put(std::string_view path, std::string_view content);
  // The content of a file below the root; nullopt when there is none.
  std::optional<std::string> Get(std::string_view path);
  // The names in a folder, temporary files included, sorted.
  std::vector<std::string> Names(std::string_view dir);
  // The next writes (or commits) fail with err.
  void FailWrites(Error err);
  void FailCommits(Error err);

  Result<std::unique_ptr<agent::FileWriter>> Create(std::string_view dir, std::string_view name) override;
  Result<agent::FileListing> List(std::string_view path) override;
  Result<std::unique_ptr<agent::FileReader>> Open(std::string_view path) override;
  std::vector<protocol::FileEntry> Roots() override;

 private:
  friend class TempWriter;
  Result<std::filesystem::path> local(std::string_view path);
  Error writeError();
  Error commitError();

  std::filesystem::path root_;
  std::mutex mu_;
  Error failWrites_, failCommits_;
};

// The error of a failed file-system call, marked not-found or denied where it is one.
Error FileSystemError(const std::error_code& ec, std::string_view what);

}  // namespace orvanta::testplat
