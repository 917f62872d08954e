// The system's answers for image_file.h: the held handle's identity, the name of the file
// an image is mapped from (GetMappedFileNameW, which follows renames on Windows), and
// the running program's own hold.
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <string>
#include <system_error>

#include "base/image_file.h"
#include "base/system_library.h"

namespace orvanta {

namespace {

Error systemError(DWORD code) {
  return Error(std::system_category().message(static_cast<int>(code)) + " (code " + std::to_string(code) + ")");
}
Error lastError() { return systemError(GetLastError()); }

Result<FileIdentity> identity(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(lastError());
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::wstring wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

ImageFileQueries queries(HANDLE held, HANDLE process, const void* base) {
  ImageFileQueries q;
  q.Held = [held] { return identity(held); };
  q.MappedName = [process, base]() -> Result<std::u16string> {
    std::wstring buf(32768, L'\0');
    const DWORD n =
        GetMappedFileNameW(process, const_cast<void*>(base), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(lastError());
    return std::u16string(buf.begin(), buf.begin() + n);
  };
  q.IdentityAt = [](const std::u16string& path) -> Result<FileIdentity> {
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(lastError());
    Result<FileIdentity> id = identity(h);
    CloseHandle(h);
    return id;
  };
  return q;
}

// The same question asked of the memory manager: the held file mapped as an image is a
// view of the same file as this program's own image. Windows answers it as the name does;
// Wine keeps a mapped file's name from when the file was opened, so there only this
// question sees a running program's file renamed and replaced.
Error sameMappedFile(HANDLE held) {
  using AreSameFn = LONG(NTAPI*)(PVOID, PVOID);
  static const AreSameFn areSame = SystemFunction<AreSameFn>(L"ntdll.dll", "NtAreMappedFilesTheSame");
  if (areSame == nullptr) return lastError();
  HANDLE section = CreateFileMappingW(held, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
  if (section == nullptr) return lastError();
  void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  const DWORD code = GetLastError();
  CloseHandle(section);
  if (view == nullptr) return systemError(code);
  const LONG status = areSame(GetModuleHandleW(nullptr), view);
  UnmapViewOfFile(view);
  return status == 0 ? Error() : Error("ander bestand");
}

struct OwnHold {
  HANDLE handle = nullptr;
  Error err;
};

OwnHold holdOwn() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {nullptr, Error::Wrap("eigen exe niet vast te houden", lastError())};
  path.resize(n);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, Error::Wrap("eigen exe niet vast te houden", lastError())};
  Error err = HeldIsImageOf(h, GetCurrentProcess(), GetModuleHandleW(nullptr));
  if (!err) err = sameMappedFile(h);
  if (err) {
    CloseHandle(h);
    return {nullptr, Error::Wrap("eigen exe is niet het draaiende programma", err)};
  }
  return {h, Error()};
}

const OwnHold& ownHold() {
  static const OwnHold hold = holdOwn();
  return hold;
}

}  // namespace

Error HeldIsImageOf(void* held, void* process, const void* base) {
  return CompareImageFile(queries(held, process, base));
}

Result<const void*> ProcessImageBase(void* process) {
  using QueryFn = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  static const QueryFn query = SystemFunction<QueryFn>(L"ntdll.dll", "NtQueryInformationProcess");
  if (query == nullptr) return Fail(lastError());
  PROCESS_BASIC_INFORMATION info{};
  ULONG size = 0;
  if (const LONG status = query(process, ProcessBasicInformation, &info, sizeof info, &size); status != 0)
    return Fail(Error("procesgegevens: status " + std::to_string(static_cast<unsigned long>(status))));
  // The image's base address is the third pointer of the process environment block.
  const auto* at = reinterpret_cast<const char*>(info.PebBaseAddress) + 2 * sizeof(void*);
  void* base = nullptr;
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, at, &base, sizeof base, &got) || got != sizeof base) return Fail(lastError());
  if (base == nullptr) return Fail("procesgegevens: geen programma");
  return const_cast<const void*>(base);
}

Error HoldOwnImage() { return ownHold().err; }

void* OwnImage() { return ownHold().handle; }

}  // namespace orvanta
