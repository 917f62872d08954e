// LocalFiles on Win32: known folders and drives, folder listings, downloads through a
// size-limited reader, uploads under a hidden temporary name renamed (never replacing a
// file) when the transfer is complete.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include "agent/channels/file_errors.h"
#include "crypto/crypto.h"
#include "winplat/local_files.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {

namespace {

std::wstring W(std::string_view utf8) {
  const std::u16string s = Wstr(utf8);
  return std::wstring(s.begin(), s.end());
}

std::string U(const wchar_t* w) { return Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w))); }

Error lastError(std::string_view what) { return LocalFileError(GetLastError(), what); }

// The attributes of a path; nullopt with the error when they cannot be read.
Result<DWORD> attributes(const std::wstring& path, std::string_view what) {
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Fail(lastError(what));
  return a;
}

// The facts of what a path names, read through a handle that follows links, so that a
// link gives its target's; nullopt when it cannot be opened (a missing target among
// them). Opening for its attributes only neither reads the file nor conflicts with how
// others share it.
std::optional<FileFacts> followedFacts(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileFacts> out;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    out = FileFacts{info.dwFileAttributes, (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                    GetFileType(h) == FILE_TYPE_DISK};
  }
  CloseHandle(h);
  return out;
}

bool isFolder(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class LocalReader final : public agent::FileReader {
 public:
  LocalReader(HANDLE f, std::string name, int64_t size) : f_(f), name_(std::move(name)), size_(size) {}
  ~LocalReader() override { (void)Close(); }
  Error Close() override {
    if (f_ == INVALID_HANDLE_VALUE) return {};
    const BOOL ok = CloseHandle(f_);
    f_ = INVALID_HANDLE_VALUE;
    return ok ? Error() : lastError("sluiten");
  }
  std::string Name() override { return name_; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    const int64_t left = size_ - done_;
    if (left <= 0 || f_ == INVALID_HANDLE_VALUE) return 0;
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(left, static_cast<int64_t>(std::min<size_t>(buf.size(), 1 << 20))));
    DWORD got = 0;
    if (!ReadFile(f_, buf.data(), want, &got, nullptr)) return Fail(lastError("lezen"));
    done_ += got;
    return static_cast<size_t>(got);
  }
  int64_t Size() override { return size_; }

 private:
  HANDLE f_;
  std::string name_;
  int64_t size_;
  int64_t done_ = 0;
};

class LocalWriter final : public agent::FileWriter {
 public:
  // asked: the name the console asked for; candidate: the number of the free variant
  // chosen for it.
  LocalWriter(HANDLE f, std::wstring temp, std::string dir, std::string asked, int candidate)
      : f_(f),
        temp_(std::move(temp)),
        dir_(std::move(dir)),
        name_(UploadCandidate(asked, candidate)),
        asked_(std::move(asked)),
        candidate_(candidate) {}
  ~LocalWriter() override {
    if (f_ != INVALID_HANDLE_VALUE || !committed_) Abort();
  }
  void Abort() override {
    if (f_ != INVALID_HANDLE_VALUE) CloseHandle(f_);
    f_ = INVALID_HANDLE_VALUE;
    if (!committed_) DeleteFileW(temp_.c_str());
    committed_ = true;  // nothing left to remove
  }
  Error Commit() override {
    if (f_ == INVALID_HANDLE_VALUE) return Error("upload al afgesloten");
    const BOOL closed = CloseHandle(f_);
    f_ = INVALID_HANDLE_VALUE;
    if (!closed) return lastError("sluiten");
    SetFileAttributesW(temp_.c_str(), FILE_ATTRIBUTE_NORMAL);
    // The name chosen at the start, or the next free one when another file took it
    // meanwhile; an existing file is never replaced.
    for (int i = candidate_; i < kUploadCandidates; ++i) {
      const std::string name = UploadCandidate(asked_, i);
      if (name.size() > protocol::kMaxFileName) break;
      if (MoveFileExW(temp_.c_str(), LongPath(LocalJoin(dir_, name)).c_str(), 0)) {
        name_ = name;
        committed_ = true;
        return {};
      }
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return LocalFileError(err, "hernoemen");
    }
    return agent::ErrNoFreeName();
  }
  std::string Name() override { return name_; }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (f_ == INVALID_HANDLE_VALUE) return Fail(Error("upload al afgesloten"));
    DWORD n = 0;
    if (!WriteFile(f_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return Fail(lastError("schrijven"));
    return static_cast<size_t>(n);
  }

 private:
  HANDLE f_;
  std::wstring temp_;
  std::string dir_;
  std::string name_;  // the chosen name
  std::string asked_;
  int candidate_;
  bool committed_ = false;
};

// A hidden name in the upload's folder that no one else uses.
std::string tempName() {
  static std::atomic<uint64_t> counter{0};
  const auto digest = crypto::Sha256(std::to_string(GetCurrentProcessId()) + "/" + std::to_string(GetTickCount64()) +
                                     "/" + std::to_string(counter.fetch_add(1)));
  char name[48];
  std::snprintf(name, sizeof name, ".orvanta-%02x%02x%02x%02x%02x%02x%02x%02x.deel", digest[0], digest[1], digest[2],
                digest[3], digest[4], digest[5], digest[6], digest[7]);
  return name;
}

class LocalFiles final : public agent::FileSystem {
 public:
  std::vector<protocol::FileEntry> Roots() override {
    std::vector<protocol::FileEntry> out;
    const std::pair<const char*, const KNOWNFOLDERID*> known[] = {
        {"Bureaublad", &FOLDERID_Desktop},
        {"Documenten", &FOLDERID_Documents},
        {"Downloads", &FOLDERID_Downloads},
        {"Gebruikersmap", &FOLDERID_Profile},
    };
    for (const auto& [label, id] : known) {
      PWSTR path = nullptr;
      if (SHGetKnownFolderPath(*id, 0, nullptr, &path) == S_OK && path != nullptr && path[0] != 0 && isFolder(path)) {
        out.push_back({label, U(path), true, 0, 0});
      }
      CoTaskMemFree(path);
    }
    const DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      if ((drives & (1u << i)) == 0) continue;
      const char letter = static_cast<char>('A' + i);
      const std::string root = std::string(1, letter) + ":\\";
      switch (GetDriveTypeW(W(root).c_str())) {
        case DRIVE_REMOVABLE:
        case DRIVE_FIXED:
        case DRIVE_REMOTE:
        case DRIVE_CDROM:
          out.push_back({"Station " + std::string(1, letter) + ":", root, true, 0, 0});
          break;
        default:
          break;
      }
    }
    return out;
  }

  Result<agent::FileListing> List(std::string_view path) override {
    Result<std::string> dir = CheckLocalPath(path);
    if (!dir) return Fail(dir.error());
    Result<DWORD> a = attributes(LongPath(*dir), "map lezen");
    if (!a) return Fail(a.error());
    if ((*a & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(agent::ErrBadPath());
    agent::FileListing l;
    l.dir = *dir;
    l.parent = LocalParent(*dir);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(LongPath(LocalJoin(*dir, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) return l;
      return Fail(LocalFileError(err, "map lezen"));
    }
    do {
      const std::string name = U(fd.cFileName);
      if (name == "." || name == "..") continue;
      if (l.entries.size() >= kMaxListing) {
        l.cut = true;
        break;
      }
      if (!protocol::ValidFilePathText(name) || name.size() > protocol::kMaxFileName) continue;
      protocol::FileEntry e;
      e.N = name;
      e.M = UnixSeconds((uint64_t{fd.ftLastWriteTime.dwHighDateTime} << 32) | fd.ftLastWriteTime.dwLowDateTime);
      const FileFacts found{fd.dwFileAttributes, (uint64_t{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow, true};
      // A link is described by its target, read through the link (its own attributes
      // would give a size of 0 and list a link whose target is gone).
      if (!DescribeEntry(found, [&] { return followedFacts(LongPath(LocalJoin(*dir, name))); }, e)) continue;
      l.entries.push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    SortEntries(l.entries);
    return l;
  }

  Result<std::unique_ptr<agent::FileReader>> Open(std::string_view path) override {
    Result<std::string> p = CheckLocalPath(path);
    if (!p) return Fail(p.error());
    const std::wstring wp = LongPath(*p);
    // A regular file only: folders and devices are refused before anything is opened.
    Result<DWORD> a = attributes(wp, "openen");
    if (!a) return Fail(a.error());
    if (*a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return Fail(agent::ErrNotRegular());
    HANDLE f = CreateFileW(wp.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE) return Fail(lastError("openen"));
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f, &info)) {
      Error err = lastError("openen");
      CloseHandle(f);
      return Fail(err);
    }
    if (GetFileType(f) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(f);
      return Fail(agent::ErrNotRegular());
    }
    const int64_t size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    if (size > (int64_t{1} << 31)) {
      CloseHandle(f);
      return Fail(agent::ErrFileTooBig());
    }
    return std::make_unique<LocalReader>(f, ReportedName(*p), size);
  }

  Result<std::unique_ptr<agent::FileWriter>> Create(std::string_view dir, std::string_view name) override {
    Result<std::string> d = CheckLocalPath(dir);
    if (!d) return Fail(d.error());
    if (!protocol::ValidFileName(name)) return Fail(agent::ErrBadPath());
    Result<DWORD> a = attributes(LongPath(*d), "map lezen");
    if (!a) return Fail(a.error());
    if ((*a & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(agent::ErrBadPath());
    for (int i = 0; i < kUploadCandidates; ++i) {
      const std::string candidate = UploadCandidate(name, i);
      if (candidate.size() > protocol::kMaxFileName) return Fail(agent::ErrBadPath());
      if (GetFileAttributesW(LongPath(LocalJoin(*d, candidate)).c_str()) != INVALID_FILE_ATTRIBUTES) continue;
      const DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Fail(LocalFileError(err, "aanmaken"));
      // Written under a temporary name, renamed when the transfer is complete.
      std::wstring temp = LongPath(LocalJoin(*d, tempName()));
      HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
      if (f == INVALID_HANDLE_VALUE) return Fail(lastError("aanmaken"));
      return std::make_unique<LocalWriter>(f, std::move(temp), *d, std::string(name), i);
    }
    return Fail(agent::ErrNoFreeName());
  }
};

}  // namespace

std::shared_ptr<agent::FileSystem> NewLocalFiles() { return std::make_shared<LocalFiles>(); }

}  // namespace orvanta::winplat
