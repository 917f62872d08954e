// The Application event log through the registry and the event-logging API.
#include <windows.h>

#include <mutex>
#include <string>

#include "base/unicode.h"
#include "eventlog/eventlog.h"

namespace orvanta::eventlog {

namespace {

Error systemError(const char* op, LSTATUS code) {
  return Error(std::string(op) + " mislukt (code " + std::to_string(code) + ")");
}

LSTATUS setDword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

class WinEventSource final : public EventSource {
 public:
  ~WinEventSource() override {
    if (handle_ != nullptr) DeregisterEventSource(handle_);
  }

  Error Register() override {
    const std::wstring path(kRegistryKey);
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) return systemError("bron in het logboek registreren", rc);
    // A registration in place (an earlier elevation made it) is used as it is.
    if (disposition == REG_CREATED_NEW_KEY) {
      const std::wstring file(kMessageFile);
      rc = setDword(key, L"CustomSource", kCustomSource);
      if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
      }
      if (rc == ERROR_SUCCESS) rc = setDword(key, L"TypesSupported", kTypesSupported);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return systemError("bron in het logboek registreren", rc);
    return {};
  }

  Error Open() override {
    const std::u16string name = Utf16FromUtf8(kSource);
    HANDLE h = RegisterEventSourceW(nullptr, reinterpret_cast<const wchar_t*>(name.c_str()));
    if (h == nullptr) return systemError("RegisterEventSource", static_cast<LSTATUS>(GetLastError()));
    std::lock_guard lock(mu_);
    if (handle_ != nullptr) DeregisterEventSource(handle_);
    handle_ = h;
    return {};
  }

  void Report(uint32_t id, bool warning, std::string_view message) override {
    // The API takes zero-terminated strings: a message with a zero in it is not written.
    if (message.find('\0') != std::string_view::npos) return;
    const std::u16string text = Utf16FromUtf8(message);
    const wchar_t* strings[] = {reinterpret_cast<const wchar_t*>(text.c_str())};
    HANDLE h;
    {
      std::lock_guard lock(mu_);
      h = handle_;
    }
    if (h == nullptr) return;
    (void)ReportEventW(h, warning ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE, 0, id, nullptr, 1, 0, strings,
                       nullptr);
  }

 private:
  std::mutex mu_;
  HANDLE handle_ = nullptr;  // set once by Open; ReportEventW may be called on it from any thread
};

}  // namespace

std::shared_ptr<EventSource> NewSystemEventSource() { return std::make_shared<WinEventSource>(); }

}  // namespace orvanta::eventlog
