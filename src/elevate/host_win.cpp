// The elevated processes' questions to Windows about themselves.
#include <windows.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <mutex>

#include "elevate/copy.h"
#include "elevate/elevate.h"
#include "elevate/host.h"
#include "elevate/modes.h"
#include "base/system_library.h"
#include "elevate/win.h"

namespace orvanta::elevate {

namespace win {

// The first call measures the length and the second converts; when the measure fails, the result
// is empty.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error SystemError(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the message buffer, which is why it is freed with LocalFree.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows-fout";
  // Example: code 5 gives "<message> (code 5)", or "Windows-fout (code 5)" when no text is found.
  return Error(text + " (code " + std::to_string(code) + ")");
}

}  // namespace win


bool IsElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  // Any failure to open or query the token counts as not elevated.
  return GetTokenInformation(token.get(), TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated != 0;
}

Result<std::string> Dir(std::string_view id) {
  // An id that ValidID refuses fails here, before any folder lookup.
  if (!ValidID(id)) return Fail("ongeldig ID");
  wchar_t* path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path);
  if (FAILED(hr)) {
    // The out pointer is freed even after a failure, as the known-folder call requires.
    if (path) CoTaskMemFree(path);
    return Fail(win::SystemError(static_cast<DWORD>(hr)));
  }
  std::string folder = win::Narrow(path);
  CoTaskMemFree(path);
  // A separator is added only when missing, giving e.g. C:\Program Files\Orvanta-verhoogd-<id>.
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + std::string(kDirPrefix) + std::string(id);
}

Result<std::string> ExecutablePath() {
  // 32768 wide characters, the limit of a Windows extended path.
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A count equal to the buffer size means the path was cut off, so it is treated as a failure.
  if (n == 0 || n >= buf.size()) return Fail(win::LastError());
  return win::Narrow(std::wstring_view(buf.data(), n));
}

bool isReparse(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::Wide(path).c_str());
  // An unreadable path counts as a reparse point, so checkIn refuses it too.
  return a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Error CheckRunningFrom(std::string_view id) {
  Result<std::string> folder = Dir(id);
  if (!folder) return folder.error();
  Result<std::string> exe = ExecutablePath();
  if (!exe) return exe.error();
  // The order matters: the lexical check says where the program was started from; only the hold
  // that follows ties that path to the running file.
  if (Error err = checkIn(*exe, *folder, isReparse)) return err;
  // The path is where the program was started from; the hold says that the file there is
  // the one that runs.
  return HoldOwnExecutable();
}

Result<uint32_t> MySession() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return Fail(win::LastError());
  return static_cast<uint32_t>(session);
}

Result<std::string> SessionUser(uint32_t session) {
  using QueryFn = BOOL(WINAPI*)(ULONG, PHANDLE);
  // Resolved once, on the first call, through a function-local static.
  static const QueryFn query = SystemFunction<QueryFn>(L"wtsapi32.dll", "WTSQueryUserToken");
  if (query == nullptr) return Fail(win::LastError());
  HANDLE raw = nullptr;
  if (!query(session, &raw)) return Fail(win::LastError());
  win::Handle token(raw);
  DWORD size = 0;
  // The first call only reports the size the TOKEN_USER block needs.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return Fail(win::LastError());
  std::string buf(size, '\0');
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return Fail(win::LastError());
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t name[257], domain[257];
  DWORD nameLen = 257, domainLen = 257;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, user->User.Sid, name, &nameLen, domain, &domainLen, &use))
    return Fail(win::LastError());
  // On success nameLen holds the name's length without the terminator; the domain is discarded.
  return win::Narrow(std::wstring_view(name, nameLen));
}

}  // namespace orvanta::elevate
