// "verhoog": the elevated copy in its protected folder, the one-shot service, and the
// wait for the LocalSystem agent to report that it runs.
#include <windows.h>
#include <sddl.h>
#undef StartService  // ours: the one-shot service

#include <cstring>
#include <vector>

#include "base/image_file.h"
#include "crypto/crypto.h"
#include "elevate/cmdline.h"
#include "elevate/copy.h"
#include "elevate/elevate.h"
#include "elevate/host.h"
#include "elevate/modes.h"
#include "elevate/readiness.h"
#include "elevate/ready.h"
#include "elevate/service.h"
#include "elevate/win.h"

namespace orvanta::elevate {

namespace {

constexpr uint64_t kMaxExe = 209'715'200;
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Opens a file for reading, sharing only reading: nobody may write, rename or delete it
// while the handle is open.
HANDLE openLocked(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

bool isReparseW(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes a folder with everything in it; a reparse point inside is removed itself, never
// followed. Errors are ignored.
void removeAll(const std::wstring& folder) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      const bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), fd.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
      if (dir && (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) removeAll(path);
      else if (dir) RemoveDirectoryW(path.c_str());
      else DeleteFileW(path.c_str());
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  RemoveDirectoryW(folder.c_str());
}

// A file in the folder is open without delete sharing (a running elevation holds its
// copy so), so the folder belongs to an elevation that still runs.
bool inUse(const std::wstring& folder) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool used = false;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    HANDLE h = CreateFileW((folder + L"\\" + fd.cFileName).c_str(), DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      used = used || GetLastError() == ERROR_SHARING_VIOLATION;
    } else {
      CloseHandle(h);
    }
  } while (!used && FindNextFileW(find, &fd));
  FindClose(find);
  return used;
}

// The readiness event of the id exists: its "verhoog" still runs (it makes the event
// before the folder and holds it to its end), even while the folder is still empty or its
// copy not yet held. An event that cannot be opened for another reason than its absence
// counts as there.
bool running(const std::string& id) {
  win::Handle event(OpenEventW(SYNCHRONIZE, FALSE, ReadyEventName(id).c_str()));
  return event || GetLastError() != ERROR_FILE_NOT_FOUND;
}

Result<std::wstring> programFiles() {
  Result<std::string> dir = Dir("0000000000000000");
  if (!dir) return Fail(dir.error());
  std::wstring w = win::Wide(*dir);
  return w.substr(0, w.size() - kDirPrefix.size() - 16);
}

}  // namespace

Error HoldOwnExecutable() { return HoldOwnImage(); }

void cleanupStale() {
  Result<std::wstring> base = programFiles();
  if (!base) return;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileExW((*base + L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::pair<std::wstring, std::string>> stale;  // folder and id
  do {
    const std::string name = win::Narrow(fd.cFileName);
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    if (name.rfind(kDirPrefix, 0) != 0 || !ValidID(std::string_view(name).substr(kDirPrefix.size()))) continue;
    stale.emplace_back(*base + fd.cFileName, name.substr(kDirPrefix.size()));
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  for (const auto& [folder, id] : stale) {
    if (isReparseW(folder) || running(id) || inUse(folder)) continue;
    removeAll(folder);
  }
}

Error createSecureDir(const std::string& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr))
    return win::LastError();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL ok = CreateDirectoryW(win::Wide(folder).c_str(), &sa);
  const DWORD code = GetLastError();
  LocalFree(sd);
  return ok ? Error() : win::SystemError(code);
}

// Copies the held executable to destination (which must not exist), verifies the copy by
// SHA-256 against what was read, and returns the copy opened for reading with read
// sharing only, so that it stays as verified until the service has started it.
Result<win::Handle> copyLocked(const std::string& destination) {
  win::Handle own;
  if (Error err = HoldOwnExecutable()) return Fail(err);
  HANDLE src = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), OwnImage(), GetCurrentProcess(), &src, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return Fail(Error::Wrap("eigen exe niet te openen", win::LastError()));
  own = win::Handle(src);
  const std::wstring dst = win::Wide(destination);
  win::Handle out(CreateFileW(dst.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return Fail(win::LastError());
  crypto::Sha256Hasher hash;
  std::vector<uint8_t> buf(1 << 16);
  uint64_t total = 0;
  Error copyErr;
  OVERLAPPED at{};
  while (total <= kMaxExe) {
    at.Offset = static_cast<DWORD>(total);
    at.OffsetHigh = static_cast<DWORD>(total >> 32);
    DWORD got = 0;
    if (!ReadFile(own.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      copyErr = win::LastError();
      break;
    }
    if (got == 0) break;
    const DWORD take = static_cast<DWORD>(std::min<uint64_t>(got, kMaxExe + 1 - total));
    DWORD put = 0;
    if (!WriteFile(out.get(), buf.data(), take, &put, nullptr) || put != take) {
      copyErr = win::LastError();
      break;
    }
    hash.Update(crypto::ByteView(buf.data(), take));
    total += take;
  }
  const bool closed = CloseHandle(out.release()) != FALSE;
  if (copyErr) return Fail(copyErr);
  if (!closed) return Fail(win::LastError());
  if (total > kMaxExe) return Fail("de exe is te groot");
  const crypto::Digest want = hash.Final();
  // The copy is read back through the handle that is then held.
  win::Handle copy(openLocked(dst));
  if (!copy) return Fail("de gekopieerde exe wijkt af van het origineel");
  crypto::Sha256Hasher again;
  uint64_t read = 0;
  while (read <= kMaxExe) {
    DWORD got = 0;
    if (!ReadFile(copy.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) break;
    if (got == 0) break;
    again.Update(crypto::ByteView(buf.data(), got));
    read += got;
  }
  if (again.Final() != want) return Fail("de gekopieerde exe wijkt af van het origineel");
  return copy;
}

struct Prepared {
  std::string id, copy;
  win::Handle held;
  ReadyEvent ready;
};

Result<Prepared> Prepare() {
  if (!IsElevated()) return Fail("geen beheerdersrechten");
  cleanupStale();
  Result<std::string> id = NewID();
  if (!id) return Fail(id.error());
  Result<std::string> folder = Dir(*id);
  if (!folder) return Fail(folder.error());
  // The readiness event before the folder, which shows the id to every user: nobody can
  // make the event first, and while it exists no other "verhoog" removes the folder.
  Result<ReadyEvent> ready = ReadyEvent::Create(*id);
  if (!ready) return Fail(ready.error());
  if (Error err = createSecureDir(*folder)) return Fail(Error::Wrap("map " + *folder, err));
  const std::wstring wfolder = win::Wide(*folder);
  Result<std::string> exe = ExecutablePath();
  if (!exe) {
    removeAll(wfolder);
    return Fail(exe.error());
  }
  const std::string copy = *folder + "\\" + copyName(*exe);
  Result<win::Handle> held = copyLocked(copy);
  if (!held) {
    removeAll(wfolder);
    return Fail(held.error());
  }
  return Prepared{*id, copy, std::move(*held), std::move(*ready)};
}

namespace {

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// After the service started: the LocalSystem agent's readiness, or the service's stop
// with its exit code, or the time limit counted from the start of "verhoog" (then the
// service is told to stop).
Error waitReady(SC_HANDLE service, HANDLE ready, MonoTime started) {
  ReadinessWait w;
  w.Ready = [ready](Duration wait) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return WaitForSingleObject(ready, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  };
  w.Stopped = [service]() -> std::optional<uint32_t> {
    SERVICE_STATUS_PROCESS st{};
    DWORD size = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &size) ||
        st.dwCurrentState != SERVICE_STOPPED)
      return std::nullopt;
    return st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? st.dwServiceSpecificExitCode : st.dwWin32ExitCode;
  };
  w.Stop = [service] {
    SERVICE_STATUS ignored;
    ControlService(service, SERVICE_CONTROL_STOP, &ignored);
  };
  return WaitForReadiness(SystemClock(), started, w);
}

}  // namespace

// held is the copy, opened against changes; it is let go before the folder is removed.
// started is the start of "verhoog", from which the wait for the agent is counted.
Error StartService(const std::string& id, const std::string& copy, uint32_t session, win::Handle& held,
                   const ReadyEvent& ready, MonoTime started) {
  Result<std::string> folder = Dir(id);
  if (!folder) return folder.error();
  if (Error err = checkIn(copy, *folder, isReparse)) return err;
  const std::wstring wfolder = win::Wide(*folder);
  Result<std::string> binary = ServiceCommandLine(copy, id, session);
  if (!binary) return binary.error();

  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!manager.h) return Error::Wrap("dienstbeheer", win::LastError());
  const std::wstring name = win::Wide(std::string(kServicePrefix) + id);
  // The display name carries the id too: display names are unique among services, and the
  // service of an earlier elevation stays until its agent ends.
  const std::wstring display = win::Wide("Orvanta met beheerdersrechten (" + id + ")");
  ServiceHandle service{CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                       win::Wide(*binary).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
  if (!service.h) {
    const Error err = win::LastError();
    held.reset();
    removeAll(wfolder);
    return Error::Wrap("dienst maken", err);
  }
  std::wstring description = win::Wide("Tijdelijk, voor één sessie van hulp op afstand door KESTAMIR. Verdwijnt vanzelf.");
  SERVICE_DESCRIPTIONW desc{description.data()};
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &desc);

  Error err;
  if (!::StartServiceW(service.h, 0, nullptr)) err = win::LastError();
  const bool deleted = DeleteService(service.h) != FALSE;
  if (!err && !deleted) err = Error::Wrap("dienst verwijderen", win::LastError());
  if (err) {
    held.reset();
    removeAll(wfolder);
    return Error::Wrap("dienst starten", err);
  }
  if (Error notReady = waitReady(service.h, ready.get(), started)) {
    held.reset();
    removeAll(wfolder);  // what is still in use stays for the next "verhoog" or the restart
    return notReady;
  }
  return {};
}

int runElevated() {
  const MonoTime started = SystemClock().Monotonic();
  // What stands at the program's path must be what runs, or nothing is copied.
  Error err = HoldOwnExecutable();
  if (!err) {
    Result<uint32_t> session = MySession();
    if (!session || *session == 0) {
      err = Error("geen gebruikerssessie");
    } else if (Result<Prepared> p = Prepare(); !p) {
      err = p.error();
    } else {
      err = StartService(p->id, p->copy, *session, p->held, p->ready, started);
    }
  }
  if (!err) return 0;
  const std::wstring text = win::Wide("Beheerdersrechten geven is niet gelukt:\n\n" + err.text());
  MessageBoxW(nullptr, text.c_str(), L"Orvanta", MB_OK | MB_ICONEXCLAMATION);
  return 1;
}

}  // namespace orvanta::elevate
