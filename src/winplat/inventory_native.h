#pragma once
// The inventory's Windows readers (inventory_win.cpp). Each fills out in the layout of
// inventory.h and returns 0, or its own result code: WmiQuery a negative COM or WMI
// result or kReaderOverflow; InvUsers the account service's error number or
// kReaderOverflow; InvWifi 1 when there is no WLAN service. COM is initialised and
// released on the calling thread for every query.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winplat/inventory.h"

namespace orvanta::winplat {

// Runs a WQL query in the namespace and writes the named properties (comma-separated) of
// every object: at most 5001 rows, 10 s of waiting per object, output below limit bytes.
int32_t WmiQuery(std::u16string_view ns, std::u16string_view query, std::u16string_view fields, size_t limit,
                 std::string& out);
// The local accounts (at most 200): name, full name, administrator, disabled, last
// logon in seconds since 1970.
int32_t InvUsers(size_t limit, std::string& out);
// The names of the wireless networks the first 8 interfaces are connected to, as items.
int32_t InvWifi(std::string& out);

// The uninstall entries under HKEY_USERS of the account that token (a token handle)
// belongs to: the user's own list as a LocalSystem process reads it. An error when that
// account's hive is not loaded.
Result<std::vector<UninstallEntry>> UserUninstall(void* token);

// The running system. When the process runs as LocalSystem, the user's own programs are
// those of the user of its session, not its own.
std::unique_ptr<InventorySource> NewNativeInventorySource();

}  // namespace orvanta::winplat
