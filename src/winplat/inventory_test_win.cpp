// The inventory against Wine: a whole collection from Wine's WMI, registry and account
// service that passes the record's validation, with whatever Wine cannot answer as the
// error lines of its sources; the WMI reader's results and limits; the user's program
// list read through HKEY_USERS as the LocalSystem agent reads it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "json/json.h"
#include "winplat/inventory_native.h"
#include "winplat/platform.h"

namespace orvanta::winplat {
namespace {

TEST(WinInventory, CollectedFromTheSystemPassesValidation) {
  auto p = Platform::New();
  Result<agent::InventoryPlatform::Collected> got = p->Inventory({}, std::chrono::seconds(90));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const protocol::Inventory& inv = got->inventory;
  if (Result<std::string> text = json::Encode(inv)) std::printf("inventory: %s\n", text->c_str());
  EXPECT_FALSE(got->error) << got->error.text();
  EXPECT_EQ(inv.MachineID.size(), 43u);
  EXPECT_FALSE(inv.OS.Name.empty());
  EXPECT_FALSE(inv.Computer.Name.empty());
  EXPECT_GT(inv.Computer.Threads, 0);
  EXPECT_GE(inv.Health.CollectSec, 0);

  // Every line names a source the collection knows.
  static constexpr std::string_view kKnown[] = {
      "machine: ", "os: ", "computer: ", "bios: ", "cpu: ", "gpu: ", "schijven: ", "bitlocker: ",
      "volumes: ", "gebruikers: ", "netwerk: ", "virusscanner: ", "firewall: ", "updates: ", "software: "};
  for (const std::string& line : inv.Errors.value_or(std::vector<std::string>{})) {
    bool known = false;
    for (std::string_view k : kKnown) known = known || line.starts_with(k);
    EXPECT_TRUE(known) << line;
  }
}

TEST(WinInventory, WmiReaderResultsAndLimits) {
  std::string out = "stale";
  // Rows and fields in the shared layout, numbers as decimal text.
  ASSERT_EQ(WmiQuery(u"ROOT\\CIMV2", u"SELECT Name,NumberOfLogicalProcessors FROM Win32_Processor",
                     u"Name,NumberOfLogicalProcessors", kWmiLimit, out),
            0);
  const std::vector<Row> rows = splitRows(out);
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_GT(atoi(rows[0][1]).value_or(0), 0) << out;

  // No results: success and no rows.
  EXPECT_EQ(WmiQuery(u"ROOT\\CIMV2", u"SELECT Name FROM Win32_Processor WHERE Name='keine-cpu'", u"Name", kWmiLimit,
                     out),
            0);
  EXPECT_EQ(out, "");

  // WMI's own refusals come back as its negative result codes.
  EXPECT_LT(WmiQuery(u"ROOT\\CIMV2", u"SELECT FROM WHERE", u"Name", kWmiLimit, out), 0);
  EXPECT_LT(WmiQuery(u"ROOT\\GeenNaamruimte", u"SELECT Name FROM Win32_Processor", u"Name", kWmiLimit, out), 0);
  EXPECT_EQ(out, "");

  // Output that reaches the limit is dropped.
  EXPECT_EQ(WmiQuery(u"ROOT\\CIMV2", u"SELECT Name FROM Win32_Processor", u"Name", 4, out), kReaderOverflow);
  EXPECT_EQ(out, "");
}

TEST(WinInventory, TheUsersOwnProgramsAreReadThroughTheirHive) {
  constexpr wchar_t kPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvantaInventarisTest";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t name[] = L"Testprogramma";
  const wchar_t version[] = L"1.2";
  RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
  RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
  RegCloseKey(key);

  auto has = [](const std::vector<UninstallEntry>& entries) {
    for (const UninstallEntry& e : entries) {
      if (e.name == "Testprogramma" && e.version == "1.2") return true;
    }
    return false;
  };
  // Not LocalSystem: the current user's own list.
  Result<std::vector<UninstallEntry>> own = NewNativeInventorySource()->Uninstall(UninstallPlace::User);
  ASSERT_TRUE(own.has_value()) << own.error().text();
  EXPECT_TRUE(has(*own));
  // The same list under HKEY_USERS, found from the account's token.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  Result<std::vector<UninstallEntry>> hive = UserUninstall(token);
  CloseHandle(token);
  RegDeleteKeyW(HKEY_CURRENT_USER, kPath);
  ASSERT_TRUE(hive.has_value()) << hive.error().text();
  EXPECT_TRUE(has(*hive));
}

TEST(WinInventory, AccountsAndWirelessNetworks) {
  std::string out;
  const int32_t users = InvUsers(kUsersLimit, out);
  std::printf("accounts: result %d, %zu rows\n", users, splitRows(out).size());
  if (users == 0) {
    for (const Row& r : splitRows(out)) EXPECT_EQ(r.size(), 5u);
  } else {
    EXPECT_GT(users, 0);  // the account service's error number
  }
  const int32_t wifi = InvWifi(out);
  std::printf("wireless: result %d, \"%s\"\n", wifi, out.c_str());
  EXPECT_TRUE(wifi == 0 || wifi == 1);
}

}  // namespace
}  // namespace orvanta::winplat
