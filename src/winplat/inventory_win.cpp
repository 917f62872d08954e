// The inventory's Windows readers: WQL queries over WMI, the local account list, the
// connected wireless networks and the registry. Every COM object, system text, variant,
// account buffer, WLAN list and registry key is held by a small owner that releases it
// on every path, and COM is released on the thread that initialised it.
//
// The WLAN API is loaded from the system folder when it is needed: systems without the
// wireless service (servers) do not have the library at all.
#include <windows.h>
#include <lm.h>
#include <oleauto.h>
#include <sddl.h>
#include <wbemidl.h>
#include <wlanapi.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstring>

#include "base/system_library.h"
#include "winplat/inventory_native.h"
#include "winplat/native.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {

namespace {

// A null pointer gives an empty view; the cast relies on wchar_t being a 16-bit unit on Windows.
std::u16string_view units(const wchar_t* s) {
  return s ? std::u16string_view(reinterpret_cast<const char16_t*>(s)) : std::u16string_view();
}
// The pointer is only valid while s lives and is not changed.
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// ---- Owners -----------------------------------------------------------------------------

template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  // Hands out the slot for a COM out-parameter; it is meant for an empty owner, because a pointer
  // already held is not released first.
  T** put() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  // SysAllocStringLen copies exactly s.size() units, so the view need not end in a zero unit. A
  // null result is the allocation failure that WmiQuery checks.
  explicit Bstr(std::u16string_view s)
      : b_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()), static_cast<UINT>(s.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

class Variant {
 public:
  // VariantInit makes the variant VT_EMPTY, so VariantClear in the destructor has a valid variant
  // to clear even when IWbemClassObject::Get never filled it.
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  VARIANT* put() { return &v_; }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// COM for the calling thread as a multi-threaded apartment; released when this call
// initialised it (also when it was already initialised the same way: the count is kept).
class Apartment {
 public:
  Apartment() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // Success, or the thread already lives in another apartment (the query still runs).
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // Used once per owner: the handle is written only on success and closed by the destructor.
  bool Open(HKEY parent, const wchar_t* path, REGSAM access) {
    return RegOpenKeyExW(parent, path, 0, access, &h_) == ERROR_SUCCESS;
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE* put() { return &h_; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// ---- WMI --------------------------------------------------------------------------------

constexpr long kObjectWaitMs = 10000;
// The comma-separated list is cut to this many characters before it is split.
constexpr size_t kMaxFieldList = 1023;  // characters of the field list
constexpr size_t kMaxFields = 48;

// Makes CoInitializeSecurity run for the first query of the process only, whichever thread gets
// there first; its result is ignored, and the proxy blanket set on each connection follows
// regardless.
std::atomic<int> g_secured{0};

// Writes one property in the shared layout: text as UTF-8, booleans as flags, integers of each
// width as decimal. Any other type writes nothing, so the field stays empty but keeps its place in
// the row.
void writeValue(RowWriter& w, const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return w.Text(units(v.bstrVal));
    case VT_BOOL: return w.Flag(v.boolVal != VARIANT_FALSE);
    // Cast so that a CHAR above 0x7F is written as a negative number on every compiler.
    case VT_I1: return w.Signed(static_cast<signed char>(v.cVal));
    case VT_I2: return w.Signed(v.iVal);
    case VT_I4: return w.Signed(v.lVal);
    case VT_INT: return w.Signed(v.intVal);
    case VT_UI1: return w.Unsigned(v.bVal);
    case VT_UI2: return w.Unsigned(v.uiVal);
    case VT_UI4: return w.Unsigned(v.ulVal);
    case VT_UINT: return w.Unsigned(v.uintVal);
    case VT_I8: return w.Signed(v.llVal);
    case VT_UI8: return w.Unsigned(v.ullVal);
    case VT_ARRAY | VT_BSTR: {
      SAFEARRAY* sa = v.parray;
      LONG lo = 0, hi = -1;
      if (sa == nullptr || FAILED(SafeArrayGetLBound(sa, 1, &lo)) || FAILED(SafeArrayGetUBound(sa, 1, &hi))) return;
      // At most 65 elements, counted from the array's lower bound. Bounds that cannot be read
      // write nothing; hi starts at -1 so the loop would not run anyway.
      for (int64_t k = 0; k < static_cast<int64_t>(kMaxArrayItems) && lo + k <= hi; ++k) {
        LONG at = static_cast<LONG>(lo + k);
        BSTR b = nullptr;
        // A null or unreadable element writes nothing, but the next element still uses its own
        // index. A missing first element thus leaves an empty item before the second.
        if (SUCCEEDED(SafeArrayGetElement(sa, &at, &b)) && b != nullptr) w.Item(static_cast<size_t>(k), units(b));
        // SafeArrayGetElement hands out a copy of the string, which is freed here whether or not
        // it was written; b stays null when the call failed.
        SysFreeString(b);
      }
      return;
    }
    default: return;  // null, empty, floating point, dates, objects, other arrays
  }
}

// Splits at commas, keeping empty names, so "Name,,Size" gives three names with an empty middle
// one. Only the first 1023 characters and at most 48 names are used; anything past them is
// ignored.
std::vector<std::u16string> fieldNames(std::u16string_view list) {
  list = list.substr(0, kMaxFieldList);
  std::vector<std::u16string> names;
  size_t start = 0;
  while (names.size() < kMaxFields) {
    const size_t at = list.find(u',', start);
    names.emplace_back(list.substr(start, at == std::u16string_view::npos ? std::u16string_view::npos : at - start));
    if (at == std::u16string_view::npos) break;
    start = at + 1;
  }
  return names;
}

// ---- WLAN -------------------------------------------------------------------------------

constexpr DWORD kMaxInterfaces = 8;

// The WLAN API from the system folder, for one call.
class Wlan {
 public:
  // Loads the library from the system folder only. A missing library or export leaves the pointers
  // null, and Open then reports failure.
  Wlan() : dll_(LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (dll_ == nullptr) return;
    load(open_, "WlanOpenHandle");
    load(close_, "WlanCloseHandle");
    load(enum_, "WlanEnumInterfaces");
    load(query_, "WlanQueryInterface");
    load(free_, "WlanFreeMemory");
  }
  Wlan(const Wlan&) = delete;
  Wlan& operator=(const Wlan&) = delete;
  // The handle is closed before the library is freed, because close_ points into that library.
  ~Wlan() {
    if (handle_ != nullptr) close_(handle_, nullptr);
    if (dll_ != nullptr) FreeLibrary(dll_);
  }

  // All five functions must be present before a handle is opened, since Names and the destructor
  // call them without checking. Client version 2 is requested.
  bool Open() {
    if (!open_ || !close_ || !enum_ || !query_ || !free_) return false;
    DWORD negotiated = 0;
    return open_(2, nullptr, &negotiated, &handle_) == ERROR_SUCCESS;
  }

  // The connected network names of the first interfaces, as items.
  void Names(RowWriter& w) {
    WLAN_INTERFACE_INFO_LIST* list = nullptr;
    if (enum_(handle_, nullptr, &list) != ERROR_SUCCESS || list == nullptr) return;
    size_t added = 0;
    // Only the first 8 interfaces are looked at, and only connected ones are queried.
    for (DWORD i = 0; i < list->dwNumberOfItems && i < kMaxInterfaces; ++i) {
      const WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
      if (info.isState != wlan_interface_state_connected) continue;
      DWORD size = 0;
      void* data = nullptr;
      if (query_(handle_, &info.InterfaceGuid, wlan_intf_opcode_current_connection, nullptr, &size, &data, nullptr) !=
              ERROR_SUCCESS ||
          data == nullptr) {
        continue;
      }
      const DOT11_SSID& ssid = static_cast<WLAN_CONNECTION_ATTRIBUTES*>(data)->wlanAssociationAttributes.dot11Ssid;
      // The SSID length is clamped to the 32-byte maximum of DOT11_SSID. A 32-byte UTF-8 name
      // never needs more than 32 UTF-16 units, so name is large enough.
      const int len = static_cast<int>(ssid.uSSIDLength > DOT11_SSID_MAX_LENGTH ? DOT11_SSID_MAX_LENGTH : ssid.uSSIDLength);
      wchar_t name[DOT11_SSID_MAX_LENGTH];
      const int n = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(ssid.ucSSID), len, name,
                                        DOT11_SSID_MAX_LENGTH);
      // An empty SSID converts to 0 units and is skipped. added counts only the names written, so
      // the items have no gaps.
      if (n > 0) w.Item(added++, std::u16string_view(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(n)));
      free_(data);
    }
    free_(list);
  }

 private:
  template <typename F>
  void load(F& f, const char* name) {
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
  }

  HMODULE dll_;
  HANDLE handle_ = nullptr;
  DWORD(WINAPI* open_)(DWORD, PVOID, PDWORD, PHANDLE) = nullptr;
  DWORD(WINAPI* close_)(HANDLE, PVOID) = nullptr;
  DWORD(WINAPI* enum_)(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST*) = nullptr;
  DWORD(WINAPI* query_)(HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*, PWLAN_OPCODE_VALUE_TYPE) = nullptr;
  VOID(WINAPI* free_)(PVOID) = nullptr;
};

// ---- Registry ---------------------------------------------------------------------------

constexpr DWORD kMaxRegValue = 1 << 20;  // bytes
constexpr wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The first query gets the type and the size in bytes, the second reads the value. Only string
// types up to 1 MiB are accepted.
std::optional<std::string> regText(HKEY key, const wchar_t* name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > kMaxRegValue) return std::nullopt;
    // Room for size/2 units plus one more, so a value stored without a terminating zero still ends
    // in one.
    std::u16string buf(size / 2 + 1, u'\0');
    DWORD got = size;
    const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    // The value grew between the two queries; the size is read again, and after 3 attempts the
    // value counts as unreadable.
    if (rc == ERROR_MORE_DATA) continue;  // grew in between
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    buf.resize(got / 2);
    return Utf8(buf);  // up to the first zero unit
  }
  return std::nullopt;
}

// Only a REG_DWORD of exactly 4 bytes is accepted; any other type or size is unreadable.
std::optional<uint32_t> regDword(HKEY key, const wchar_t* name) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// The entries under an opened uninstall key; view is the registry view flag (or 0).
std::vector<UninstallEntry> uninstallEntries(HKEY list, REGSAM view) {
  std::vector<UninstallEntry> out;
  // Subkeys are read by index, at most 5000 of them. ERROR_NO_MORE_ITEMS, or any other failure,
  // ends the list.
  for (DWORD i = 0; i < kMaxUninstallKeys; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    const LSTATUS rc = RegEnumKeyExW(list, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) continue;  // a name longer than keys may have
    if (rc != ERROR_SUCCESS) break;
    Key sub;
    // The same view flag is used for the subkey, so an entry is read from the view its list was
    // opened in. A subkey that cannot be opened is skipped.
    if (!sub.Open(list, name, KEY_QUERY_VALUE | view)) continue;
    UninstallEntry e;
    e.name = regText(sub.get(), L"DisplayName").value_or("");
    e.systemComponent = regDword(sub.get(), L"SystemComponent").value_or(0);
    e.parent = regText(sub.get(), L"ParentKeyName").value_or("");
    e.version = regText(sub.get(), L"DisplayVersion").value_or("");
    e.publisher = regText(sub.get(), L"Publisher").value_or("");
    e.installed = regText(sub.get(), L"InstallDate").value_or("");
    // An entry is kept even with no name; collect leaves nameless, component and update entries
    // out.
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<UninstallEntry> uninstallAt(HKEY root, const wchar_t* path, REGSAM view) {
  Key list;
  // A list that cannot be opened gives no entries, not an error.
  if (!list.Open(root, path, KEY_ENUMERATE_SUB_KEYS | view)) return {};
  return uninstallEntries(list.get(), view);
}

// The token's account (a TOKEN_USER record).
Result<std::vector<unsigned char>> tokenUser(HANDLE token) {
  DWORD size = 0;
  // This call only reports the size needed and fails by design; a size of 0 means the token cannot
  // be read.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return Fail(SystemError("GetTokenInformation", GetLastError()));
  }
  return buf;
}

// The SID points into the buffer, so the vector must outlive every use of the pointer.
PSID userSid(const std::vector<unsigned char>& user) { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }

// The token's account as a SID text.
Result<std::u16string> tokenSid(HANDLE token) {
  Result<std::vector<unsigned char>> user = tokenUser(token);
  if (!user) return Fail(user.error());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(userSid(*user), &text)) return Fail(SystemError("ConvertSidToStringSid", GetLastError()));
  std::u16string sid(units(text));
  LocalFree(text);
  return sid;
}

// Any failure to read the process token counts as not LocalSystem, so the user's list is then read
// from HKEY_CURRENT_USER.
bool runningAsSystem() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  Result<std::vector<unsigned char>> user = tokenUser(token.get());
  return user && IsWellKnownSid(userSid(*user), WinLocalSystemSid) != FALSE;
}

// The user's own list as LocalSystem reads it: that of the user logged on to this
// process's session.
Result<std::vector<UninstallEntry>> sessionUserUninstall() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return Fail(SystemError("ProcessIdToSessionId", GetLastError()));
  }
  // Looked up once per process from the system folder; a missing function becomes an
  // ERROR_PROC_NOT_FOUND error.
  static const auto queryUserToken =
      SystemFunction<decltype(&WTSQueryUserToken)>(L"wtsapi32.dll", "WTSQueryUserToken");
  if (queryUserToken == nullptr) return Fail(SystemError("WTSQueryUserToken", ERROR_PROC_NOT_FOUND));
  Handle token;
  // Fails when no user is logged on to that session, which Uninstall turns into the wrapped error
  // of the user's list.
  if (!queryUserToken(session, token.put())) return Fail(SystemError("WTSQueryUserToken", GetLastError()));
  return UserUninstall(token.get());
}

class NativeSource final : public InventorySource {
 public:
  // Decided once per source: every Uninstall(User) on this object takes the same path.
  NativeSource() : system_(runningAsSystem()) {}

  int32_t Wmi(std::string_view ns, std::string_view query, std::string_view fields, size_t limit,
              std::string& out) override {
    return WmiQuery(Wstr(ns), Wstr(query), Wstr(fields), limit, out);
  }
  int32_t Users(size_t limit, std::string& out) override { return InvUsers(limit, out); }
  int32_t Wifi(std::string& out) override { return InvWifi(out); }

  std::optional<std::string> MachineGuid() override {
    Key k;
    // The 64-bit view is forced, so a 32-bit build reads the same key as a 64-bit one.
    if (!k.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", KEY_QUERY_VALUE | KEY_WOW64_64KEY)) {
      return std::nullopt;
    }
    return regText(k.get(), L"MachineGuid");
  }

  Result<std::string> Hostname() override {
    wchar_t name[256];
    DWORD n = 256;
    // On success n holds the length without the terminating zero, which is the length of the view
    // below.
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) {
      return Fail(SystemError("GetComputerNameEx", GetLastError()));
    }
    return Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name), n));
  }

  ReleaseValues Release() override {
    Key k;
    if (!k.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                KEY_QUERY_VALUE | KEY_WOW64_64KEY)) {
      return {};
    }
    return {regText(k.get(), L"DisplayVersion"), regDword(k.get(), L"UBR")};
  }

  Result<std::vector<UninstallEntry>> Uninstall(UninstallPlace place) override {
    switch (place) {
      case UninstallPlace::Machine64: return uninstallAt(HKEY_LOCAL_MACHINE, kUninstall, KEY_WOW64_64KEY);
      case UninstallPlace::Machine32: return uninstallAt(HKEY_LOCAL_MACHINE, kUninstall, KEY_WOW64_32KEY);
      case UninstallPlace::User: break;
    }
    // LocalSystem's own current user is SYSTEM: the programs of the session's user are
    // in that user's hive.
    if (!system_) return uninstallAt(HKEY_CURRENT_USER, kUninstall, 0);
    Result<std::vector<UninstallEntry>> got = sessionUserUninstall();
    if (!got) return Fail(Error::Wrap("programma's van de gebruiker niet te lezen", got.error()));
    return got;
  }

  WallTime Now() override { return SystemClock().Now(); }

 private:
  bool system_;
};

}  // namespace

// Runs in this order: apartment, one-time process security, locator, connection, proxy blanket,
// query. Any failure returns its HRESULT with out left empty. The objects are then read one at a
// time into a RowWriter, and out is set only on full success.
int32_t WmiQuery(std::u16string_view ns, std::u16string_view query, std::u16string_view fields, size_t limit,
                 std::string& out) {
  out.clear();
  Apartment com;  // declared first: released after every object below
  if (!com.usable()) return com.result();
  int unset = 0;
  if (g_secured.compare_exchange_strong(unset, 1)) {
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE, nullptr);
  }
  const Bstr nsText(ns), language(u"WQL"), queryText(query);
  // A string that could not be allocated means the query cannot be built, so E_OUTOFMEMORY is
  // returned.
  if (!nsText.get() || !language.get() || !queryText.get()) return E_OUTOFMEMORY;
  Com<IWbemLocator> locator;
  Com<IWbemServices> services;
  Com<IEnumWbemClassObject> results;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.put()));
  if (SUCCEEDED(hr)) hr = locator->ConnectServer(nsText.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put());
  if (SUCCEEDED(hr)) {
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  }
  if (SUCCEEDED(hr)) {
    hr = services->ExecQuery(language.get(), queryText.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                             nullptr, results.put());
  }
  if (FAILED(hr)) return hr;

  const std::vector<std::u16string> names = fieldNames(fields);
  RowWriter w(limit);
  for (;;) {
    Com<IWbemClassObject> object;
    ULONG got = 0;
    // Waits up to 10 s for each object.
    hr = results->Next(kObjectWaitMs, 1, object.put(), &got);
    if (FAILED(hr)) return hr;                     // the rows read so far are dropped
    // A timeout is a success code other than WBEM_S_NO_ERROR: it ends the rows with what was read
    // so far, which is returned as success.
    if (hr != WBEM_S_NO_ERROR || got == 0) break;  // the end, or a slow provider
    w.Row();
    for (const std::u16string& name : names) {
      w.Field();
      Variant value;
      // A property that cannot be read leaves its field empty; Field has already been written, so
      // later fields keep their places.
      if (SUCCEEDED(object->Get(wide(name), 0, value.put(), nullptr, nullptr))) writeValue(w, value.get());
    }
    // The cap is checked after a row is written, so at most 5001 rows are output.
    if (w.failed() || w.rows() >= kMaxWmiRows) break;
  }
  if (w.failed()) return kReaderOverflow;
  out = w.Take();
  return 0;
}

// Reads level-2 records of normal accounts, page by page, with the resume handle, stopping once
// 200 accounts are written.
int32_t InvUsers(size_t limit, std::string& out) {
  out.clear();
  static const auto userEnum = SystemFunction<decltype(&NetUserEnum)>(L"netapi32.dll", "NetUserEnum");
  static const auto bufferFree = SystemFunction<decltype(&NetApiBufferFree)>(L"netapi32.dll", "NetApiBufferFree");
  if (userEnum == nullptr || bufferFree == nullptr) return ERROR_PROC_NOT_FOUND;
  RowWriter w(limit);
  DWORD resume = 0;
  NET_API_STATUS status = NERR_Success;
  size_t accounts = 0;
  do {
    BYTE* buf = nullptr;
    DWORD read = 0, total = 0;
    status = userEnum(nullptr, 2, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    // Freed whatever the answer: the service may hand a buffer with an error too.
    const std::unique_ptr<BYTE, decltype(&NetApiBufferFree)> owner(buf, bufferFree);
    // An error on a later page ends the loop but keeps the accounts of the pages before it.
    if (status != NERR_Success && status != ERROR_MORE_DATA) break;
    const auto* user = reinterpret_cast<const USER_INFO_2*>(buf);
    // accounts advances with each written account, so it also stops the outer loop at 200.
    for (DWORD i = 0; user != nullptr && i < read && accounts < kMaxAccounts; ++i, ++accounts) {
      w.Row();
      w.Field();
      w.Text(units(user[i].usri2_name));
      w.Field();
      w.Text(units(user[i].usri2_full_name));
      w.Field();
      w.Flag(user[i].usri2_priv == USER_PRIV_ADMIN);
      w.Field();
      w.Flag((user[i].usri2_flags & UF_ACCOUNTDISABLE) != 0);
      w.Field();
      // The service's last logon is in seconds since 1970; 0 is written as it is and decoded by
      // unixTime as empty.
      w.Unsigned(user[i].usri2_last_logon);
    }
  } while (status == ERROR_MORE_DATA && accounts < kMaxAccounts);
  if (w.failed()) return kReaderOverflow;
  // An error is returned only when no account was read at all. Otherwise the rows read so far are
  // returned as success.
  if (status != NERR_Success && status != ERROR_MORE_DATA && accounts == 0) return static_cast<int32_t>(status);
  out = w.Take();
  return 0;
}

int32_t InvWifi(std::string& out) {
  out.clear();
  Wlan wlan;
  // A library that cannot be loaded and a handle that cannot be opened both give 1.
  if (!wlan.Open()) return 1;
  RowWriter w(kWifiLimit);
  wlan.Names(w);
  // No connected interface is still success, with empty output.
  out = w.Take();  // on reaching the limit the names after it are left out
  return 0;
}

Result<std::vector<UninstallEntry>> UserUninstall(void* token) {
  // The account's hive is found under HKEY_USERS by the SID text, which exists there only while
  // that user's profile is loaded.
  Result<std::u16string> sid = tokenSid(static_cast<HANDLE>(token));
  if (!sid) return Fail(sid.error());
  Key hive;
  // The hive key is opened only to reach the Uninstall path below it, which uninstallAt opens for
  // enumeration itself.
  if (!hive.Open(HKEY_USERS, wide(*sid), KEY_ENUMERATE_SUB_KEYS)) return Fail("register van de gebruiker niet geladen");
  return uninstallAt(hive.get(), kUninstall, 0);
}

std::unique_ptr<InventorySource> NewNativeInventorySource() { return std::make_unique<NativeSource>(); }

}  // namespace orvanta::winplat
