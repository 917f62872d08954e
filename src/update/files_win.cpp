// The files of a fetch on Windows. A download is written through a handle that no one
// else may open; once written it is closed and opened again for reading and deleting,
// sharing reading only: no one can write, rename or remove it while it is held, and
// renaming it and removing it on failure go through that same handle. Before the placed
// release is started the right to delete is given up (ReadOnly).
#include <windows.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "update/files.h"

namespace orvanta::update {

namespace fs = std::filesystem;

namespace {

Error lastError() { return Error(std::system_category().message(static_cast<int>(GetLastError()))); }

class WinHeld final : public HeldFile {
 public:
  WinHeld(HANDLE h, fs::path path) : h_(h), path_(std::move(path)) {}
  ~WinHeld() override {
    if (!keep_) {
      FILE_DISPOSITION_INFO remove{TRUE};
      (void)SetFileInformationByHandle(h_, FileDispositionInfo, &remove, sizeof remove);
    }
    CloseHandle(h_);
  }
  const fs::path& Path() const override { return path_; }
  Error Rewind() override {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN) ? Error() : lastError();
  }
  Result<size_t> Read(std::span<uint8_t> into) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(into.size(), 1u << 30));
    if (!ReadFile(h_, into.data(), want, &got, nullptr)) return Fail(lastError());
    return static_cast<size_t>(got);
  }
  Error MoveTo(const fs::path& to) override {
    const std::wstring name = fs::absolute(to).wstring();
    std::vector<uint8_t> buf(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    if (!SetFileInformationByHandle(h_, FileRenameInfo, info, static_cast<DWORD>(buf.size()))) return lastError();
    path_ = to;
    return {};
  }
  void Keep() override { keep_ = true; }
  Error ReadOnly() override {
    // The file's handles are opened again from this one, never from the path: first one
    // that lets the right to delete be, then, once that right is let go, one that shares
    // only reading. Neither shares writing. Should another open the file in between to
    // rename it, the last handle still holds it (or fails): the file at the path is then
    // no longer the held one, and the start refuses what it finds there.
    HANDLE shared = ReOpenFile(h_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
    if (shared == INVALID_HANDLE_VALUE) return lastError();
    CloseHandle(h_);
    h_ = shared;
    keep_ = true;
    HANDLE only = ReOpenFile(shared, GENERIC_READ, FILE_SHARE_READ, 0);
    if (only == INVALID_HANDLE_VALUE) return lastError();
    CloseHandle(shared);
    h_ = only;
    return {};
  }
  void* Native() override { return h_; }

 private:
  HANDLE h_;
  fs::path path_;
  bool keep_ = false;
};

class WinWriting final : public Writing {
 public:
  WinWriting(HANDLE h, fs::path path) : h_(h), path_(std::move(path)) {}
  ~WinWriting() override {
    if (h_ != INVALID_HANDLE_VALUE) {
      FILE_DISPOSITION_INFO remove{TRUE};
      (void)SetFileInformationByHandle(h_, FileDispositionInfo, &remove, sizeof remove);
      CloseHandle(h_);
    } else if (!held_) {
      (void)DeleteFileW(path_.c_str());
    }
  }
  const fs::path& Path() const override { return path_; }
  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD done = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(h_, bytes.data(), want, &done, nullptr)) return lastError();
      bytes.remove_prefix(done);
    }
    return {};
  }
  Result<std::unique_ptr<HeldFile>> Hold() override {
    const BOOL closed = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (!closed) return Fail(lastError());
    // Reading and deleting, sharing reading only: a handle that another opened for
    // writing in the meantime makes this fail.
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(lastError());
    held_ = true;
    return std::make_unique<WinHeld>(h, path_);
  }

 private:
  HANDLE h_;
  fs::path path_;
  bool held_ = false;
};

class WinFiles final : public Files {
 public:
  Result<std::unique_ptr<Writing>> Create(const fs::path& dir, std::string_view stem) override {
    auto name = TemporaryName(stem);
    if (!name) return Fail(name.error());
    const fs::path path = dir / *name;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(lastError());
    return std::make_unique<WinWriting>(h, path);
  }
};

}  // namespace

Files& SystemFiles() {
  static WinFiles files;
  return files;
}

}  // namespace orvanta::update
