/*
 * Tests the portable half of the inventory against FakeSource, which answers each reader with
 * canned text in the shared layout. RowWriter and the decoders are checked on their own first.
 * Then collect runs over equipped(), a fully answered system, and over copies that remove or break
 * single sources, checking both the record's fields and the order and wording of the error lines.
 * CollectWithin is driven by a FakeClock: the callback advances the clock to produce a collection
 * time, and gates hold a collection open to test the time limit and cancellation.
 */
#include "winplat/inventory.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "agent/channels/inventory.h"
#include "base/signal.h"

namespace orvanta::winplat {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Builds reader output by hand: the row separator before every row but the first, the field
// separator before every field but the first. An empty Rows gives "", which splitRows reads back
// as no rows.
std::string layout(const Rows& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += kRowSep;
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j) out += kFieldSep;
      out += rows[i][j];
    }
  }
  return out;
}

// Joins items with the item separator, but only once out holds something. Leading empty strings
// therefore vanish: items({"", "x"}) gives "x". An empty string after a non-empty one keeps its
// place: items({"a", "", "b"}) gives "a", two separators, "b".
std::string items(std::initializer_list<std::string_view> list) {
  std::string out;
  for (std::string_view s : list) {
    if (!out.empty()) out += kItemSep;
    out += s;
  }
  return out;
}

// A system described by its readers' answers. A WMI query is answered by the entry whose
// key is the class it names; an unknown class fails as WMI does (invalid class).
class FakeSource final : public InventorySource {
 public:
  struct Answer {
    int32_t rc = 0;
    std::string out;
  };
  std::map<std::string, Answer> wmi;
  // wifi defaults to result 1, the reader's answer when there is no WLAN service, so a bare
  // FakeSource has no wireless networks.
  Answer users, wifi{1, ""};
  std::optional<std::string> guid;
  // The default hostname feeds the MachineID fallback in the failing-sources test, which expects
  // it lowercased after "host:".
  Result<std::string> host = std::string("Werkplek-7");
  ReleaseValues release;
  // A place without an entry answers with an empty list, like a key that cannot be opened; only an
  // explicit Fail produces an error line.
  std::map<UninstallPlace, Result<std::vector<UninstallEntry>>> uninstall;
  // now is two hours after the LastBoot that equipped() gives, so the expected uptime is 7200 s.
  WallTime now = WallTime(std::chrono::seconds(1'700'000'000));  // 2023-11-14T22:13:20Z
  // Every query as "namespace|query", so a test can check which queries ran and in which order.
  std::vector<std::string> queried;

  int32_t Wmi(std::string_view ns, std::string_view query, std::string_view, size_t limit, std::string& out) override {
    EXPECT_EQ(limit, kWmiLimit);
    queried.push_back(std::string(ns) + "|" + std::string(query));
    for (const auto& [cls, a] : wmi) {
      // Matches on " FROM " followed by the key, in the map's alphabetical key order. A key that
      // is a prefix of another class name would also answer that class's query.
      if (query.find(" FROM " + cls) == std::string_view::npos) continue;
      out = a.out;
      return a.rc;
    }
    return static_cast<int32_t>(0x80041010);
  }
  int32_t Users(size_t limit, std::string& out) override {
    EXPECT_EQ(limit, kUsersLimit);
    out = users.out;
    return users.rc;
  }
  int32_t Wifi(std::string& out) override {
    out = wifi.out;
    return wifi.rc;
  }
  std::optional<std::string> MachineGuid() override { return guid; }
  Result<std::string> Hostname() override { return host; }
  ReleaseValues Release() override { return release; }
  Result<std::vector<UninstallEntry>> Uninstall(UninstallPlace place) override {
    auto it = uninstall.find(place);
    return it == uninstall.end() ? std::vector<UninstallEntry>{} : it->second;
  }
  WallTime Now() override { return now; }
};

// A well-equipped computer: two processors, a storage namespace, BitLocker on C:.
FakeSource equipped() {
  // The processor rows are name, cores, threads: 8 + 8 cores gives 16, and 16 + an unreadable "x"
  // gives 16 threads. The OS install time carries offset +060, so 10:15:00 local becomes
  // 09:15:00Z.
  FakeSource s;
  s.guid = "6F1C2B3A-0000-4D5E-9ABC-DEF012345678";
  // With build "22631" from Win32_OperatingSystem, UBR 2861 gives Build "22631.2861", and "23H2"
  // replaces the version "10.0.22631".
  s.release = {std::string("23H2"), 2861};
  s.wmi["Win32_OperatingSystem"] = {0, layout({{"Microsoft Windows 11 Pro", "10.0.22631", "22631", "64-bit",
                                                "20230301101500.000000+060", "20231114201320.500000+000"}})};
  s.wmi["Win32_ComputerSystem"] = {
      0, layout({{"PC-7", "WORKGROUP", "0", "Voorbeeld BV", "Model X", "17179869184", "PC-7\\jan"}})};
  s.wmi["Win32_BIOS"] = {0, layout({{"SN123", "1.2.3"}})};
  s.wmi["Win32_Processor"] = {0, layout({{"Rekenaar 8C", "8", "16"}, {"Rekenaar 8C", "8", "x"}})};
  s.wmi["Win32_VideoController"] = {0, layout({{"Beeldkaart A"}, {"Beeldkaart B"}})};
  // Media type 4 is expected as "SSD", 3 as "HDD" and 0 as "". The fourth row has only two fields
  // and is skipped.
  s.wmi["MSFT_PhysicalDisk"] = {0, layout({{"Schijf 1", "512110190592", "4"}, {"Schijf 2", "1000", "3"},
                                           {"Schijf 3", "5", "0"}, {"kort", "1"}})};
  // Volumes are matched to these rows by drive letter regardless of case; protection state 1 gives
  // "aan", 0 "uit", and 2 leaves the field empty.
  s.wmi["Win32_EncryptableVolume"] = {0, layout({{"c:", "1"}, {"D:", "0"}, {"E:", "2"}})};
  s.wmi["Win32_LogicalDisk"] = {0, layout({{"C:", "Systeem", "NTFS", "1000", "400"},
                                           {"D:", "", "NTFS", "2000", "2000"},
                                           {"E:", "Data", "exFAT", "10", "1"}})};
  // Fields are name, full name, administrator, disabled and last logon. A last logon of 0 is
  // expected to come back as an empty time.
  s.users = {0, layout({{"jan", "Jan Jansen", "1", "0", "1700000000"}, {"gast", "", "0", "1", "0"}})};
  // The second adapter has only empty or blank fields, so its address and gateway lists are
  // expected to stay unset. The blank DNS item of the first adapter is dropped.
  s.wmi["Win32_NetworkAdapterConfiguration"] = {
      0, layout({{"Ethernet", "00:11:22:33:44:55", items({"192.168.1.10", "fe80::1"}), items({"192.168.1.1"}),
                  items({"192.168.1.1", " ", "9.9.9.9"})},
                 {"Tunnel", "", "", " ", ""}})};
  // The empty middle item is dropped and the rest joined with ", ", giving "Thuis, Kantoor".
  s.wifi = {0, items({"Thuis", "", "Kantoor"})};
  s.wmi["AntiVirusProduct"] = {0, layout({{"Scanner A", "397568"}, {"Scanner B", "393472"}})};
  s.wmi["MSFT_NetFirewallProfile"] = {0, layout({{"Domain", "1"}, {"Public", "0"}})};
  s.wmi["Win32_QuickFixEngineering"] = {0, layout({{"KB1", "3/14/2024"}, {"KB2", ""}})};
  s.wmi["Win32_Battery"] = {0, layout({{"87", "2"}})};
  // Of the four entries only "Editor" is expected to survive. A SystemComponent of 1 excludes a
  // component, a non-empty parent excludes an update, and an empty name excludes a nameless entry.
  s.uninstall[UninstallPlace::Machine64] = std::vector<UninstallEntry>{
      {"Editor", "2.0", "Voorbeeld", "20240101", "", 0},
      {"Stuurprogramma", "1", "", "", "", 1},
      {"Editor-update", "2.0.1", "", "", "Editor", 0},
      {"", "1", "", "", "", 0}};
  s.uninstall[UninstallPlace::Machine32] =
      std::vector<UninstallEntry>{{"Oud programma", "", "", "", "", 0}};
  s.uninstall[UninstallPlace::User] = std::vector<UninstallEntry>{{"Eigen app", "0.1", "", "", "", 0}};
  return s;
}

TEST(InvWriter, LayoutSeparatorsAndValues) {
  RowWriter w(4096);
  // Row and Field are called even for the first row and field; the writer itself decides that no
  // separator goes before them.
  w.Row();
  w.Field();
  // Carriage return, line feed and tab are each below 0x20, so each becomes one blank: "\r\n"
  // turns into two blanks.
  w.Text(u"naam\r\nmet\tregels");
  w.Field();
  w.Flag(true);
  w.Field();
  w.Signed(-42);
  w.Field();
  // UINT64_MAX, to show that Unsigned writes the full unsigned range in decimal.
  w.Unsigned(18446744073709551615ull);
  w.Field();
  w.Item(0, u"10.0.0.1");
  w.Item(1, u"");  // an empty element keeps its place
  w.Item(2, u"fe80::1");
  w.Row();
  w.Field();
  w.Text(u"");
  w.Field();
  // U+00E9 is one UTF-16 unit but two UTF-8 bytes, C3 A9, in the output.
  w.Text(u"caf\u00e9");
  EXPECT_EQ(w.rows(), 2u);
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.Take(), layout({{"naam  met regels", "1", "-42", "18446744073709551615",
                               "10.0.0.1\x1d\x1d" "fe80::1"},
                              {"", "caf\xc3\xa9"}}));
}

TEST(InvWriter, ValuesAreCutAt4096UnitsAndTheOutputStaysBelowItsLimit) {
  RowWriter big(kWmiLimit);
  // 5000 units of 'x' are cut to 4096, and each ASCII unit is one byte, so the output is exactly
  // kMaxWideUnits bytes long.
  big.Text(std::u16string(5000, u'x'));
  EXPECT_EQ(big.Take().size(), kMaxWideUnits);

  RowWriter w(10);
  w.Append("123456789");  // limit - 1 bytes fit
  EXPECT_FALSE(w.failed());
  w.Append("0");
  EXPECT_TRUE(w.failed());
  RowWriter v(10);
  v.Append("12345");
  v.Append("123456");  // does not fit: nothing of it is added ...
  v.Append("1");       // ... and nothing after it
  EXPECT_TRUE(v.failed());
  EXPECT_EQ(v.Take(), "12345");
}

// A missing expectation means the call must fail. A sign is accepted only by atoi, UINT64_MAX fits
// only atou, INT64_MAX fits both, and hex, trailing letters and a doubled sign fail both.
TEST(InvDecode, Numbers) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  } cases[] = {
      {" 42\t", 42, 42},
      {"+7", 7, std::nullopt},
      {"-3", -3, std::nullopt},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ull},
      {"", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> i = atoi(c.text);
    const Result<uint64_t> u = atou(c.text);
    EXPECT_EQ(i ? std::optional<int64_t>(*i) : std::nullopt, c.i);
    EXPECT_EQ(u ? std::optional<uint64_t>(*u) : std::nullopt, c.u);
  }
}

// The offset is in minutes east of UTC and is subtracted: +060 turns 12:34 into 11:34Z, -300 turns
// it into 17:34Z. A missing or unreadable offset counts as UTC, while a wrong length, a non-digit
// or an impossible date gives "".
TEST(InvDecode, Dates) {
  const std::pair<std::string_view, std::string_view> cim[] = {
      {"20231015123456.000000+060", "2023-10-15T11:34:56Z"},
      {"20231015123456.000000-300", "2023-10-15T17:34:56Z"},
      {"20231231233000.123456-060", "2024-01-01T00:30:00Z"},
      {"20231015123456.000000", "2023-10-15T12:34:56Z"},  // no offset
      {"20231015123456.000000+abc", "2023-10-15T12:34:56Z"},
      {"20231015123456.00000", ""},  // 20 characters
      {"2023101512345x.000000+000", ""},
      {"20230230120000.000000+000", ""},  // 30 February
      {"********************+000", ""},
  };
  for (const auto& [in, want] : cim) EXPECT_EQ(wmiTime(in), want) << in;

  // Single- and two-digit months and days are accepted and padded, and surrounding blanks are
  // trimmed. Two-digit years, trailing text, impossible dates and the day-first order fail.
  const std::pair<std::string_view, std::string_view> us[] = {
      {"3/14/2024", "2024-03-14"}, {" 03/04/2024 ", "2024-03-04"}, {"12/31/1999", "1999-12-31"},
      {"2/29/2023", ""},           {"14/3/2024", ""},              {"3/14/24", ""},
      {"3/14/2024x", ""},          {"", ""},                       {"20240314", ""},
  };
  for (const auto& [in, want] : us) EXPECT_EQ(usDate(in), want) << in;

  EXPECT_EQ(unixTime(0), "");
  EXPECT_EQ(unixTime(1'700'000'000), "2023-11-14T22:13:20Z");
}

TEST(InvDecode, UptimeNeverWrapsForABootTimeAhead) {
  const WallTime now = WallTime(std::chrono::seconds(1'700'000'000));
  // The boot time is one hour before now: 3600 s.
  EXPECT_EQ(uptimeSec("2023-11-14T21:13:20Z", now), 3600u);
  // 3600.5 s is truncated to whole seconds.
  EXPECT_EQ(uptimeSec("2023-11-14T21:13:19.5Z", now), 3600u);  // truncated
  // Even one second ahead of now gives 0 instead of wrapping around as an unsigned difference.
  EXPECT_EQ(uptimeSec("2023-11-14T22:13:21Z", now), 0u);
  EXPECT_EQ(uptimeSec("2030-01-01T00:00:00Z", now), 0u);
  EXPECT_EQ(uptimeSec("", now), 0u);
}

TEST(InvDecode, RowsListsAndErrorTexts) {
  EXPECT_TRUE(splitRows("").empty());
  // A row holding one empty field is still a row, so the second row survives as {""}.
  const std::vector<Row> rows = splitRows(layout({{"a", "", "c"}, {""}}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{"a", "", "c"}));
  EXPECT_EQ(rows[1], (Row{""}));
  EXPECT_EQ(list(items({" 10.0.0.1", "", "  ", "10.0.0.2 ", "fe80::1"})),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fe80::1"}));
  EXPECT_TRUE(list("").empty());

  // kReaderOverflow (-2) is shown as its unsigned 32-bit value, whereas codeError shows the same
  // number signed.
  EXPECT_EQ(wmiError(kReaderOverflow).text(), "wmi 0xfffffffe");
  EXPECT_EQ(wmiError(static_cast<int32_t>(0x80041017)).text(), "wmi 0x80041017");
  EXPECT_EQ(codeError(5).text(), "code 5");
  EXPECT_EQ(codeError(-2).text(), "code -2");
}

// After collect the record must already pass Validate without CollectWithin's normalisation. The
// GUID is expected lowercased into the MachineID, and "Microsoft " is expected removed from the OS
// name.
TEST(InvCollect, AWellEquippedComputer) {
  FakeSource src = equipped();
  protocol::Inventory inv = collect(src);

  EXPECT_EQ(inv.MachineID, agent::MachineID("6f1c2b3a-0000-4d5e-9abc-def012345678"));
  EXPECT_EQ(inv.OS.Name, "Windows 11 Pro");
  EXPECT_EQ(inv.OS.Version, "23H2");
  EXPECT_EQ(inv.OS.Build, "22631.2861");
  EXPECT_EQ(inv.OS.Arch, "64-bit");
  EXPECT_EQ(inv.OS.InstallDate, "2023-03-01T09:15:00Z");
  EXPECT_EQ(inv.OS.LastBoot, "2023-11-14T20:13:20Z");
  EXPECT_EQ(inv.Health.UptimeSec, 7200u);

  const protocol::InvComputer& c = inv.Computer;
  EXPECT_EQ(c.Name, "PC-7");
  EXPECT_FALSE(c.InDomain);
  EXPECT_EQ(c.RAM, 17179869184u);
  EXPECT_EQ(c.Serial, "SN123");
  EXPECT_EQ(c.BIOS, "1.2.3");
  EXPECT_EQ(c.CPU, "Rekenaar 8C");
  EXPECT_EQ(c.Cores, 16);
  EXPECT_EQ(c.Threads, 16);  // the second processor's unreadable count adds 0
  EXPECT_EQ(c.GPUs, (std::vector<std::string>{"Beeldkaart A", "Beeldkaart B"}));
  EXPECT_EQ(inv.LoggedOn, (std::vector<std::string>{"PC-7\\jan"}));

  ASSERT_EQ(inv.Disks->size(), 3u);  // the short row is skipped
  EXPECT_EQ((*inv.Disks)[0].Media, "SSD");
  EXPECT_EQ((*inv.Disks)[0].Size, 512110190592u);
  EXPECT_EQ((*inv.Disks)[1].Media, "HDD");
  EXPECT_EQ((*inv.Disks)[2].Media, "");
  ASSERT_EQ(inv.Volumes->size(), 3u);
  EXPECT_EQ((*inv.Volumes)[0].BitLocker, "aan");  // "c:" matched case-blind
  EXPECT_EQ((*inv.Volumes)[1].BitLocker, "uit");
  EXPECT_EQ((*inv.Volumes)[2].BitLocker, "");  // protection state 2 is not entered
  EXPECT_EQ((*inv.Volumes)[0].Free, 400u);

  ASSERT_EQ(inv.Users->size(), 2u);
  EXPECT_TRUE((*inv.Users)[0].Admin);
  EXPECT_EQ((*inv.Users)[0].LastLogon, "2023-11-14T22:13:20Z");
  EXPECT_TRUE((*inv.Users)[1].Disabled);
  EXPECT_EQ((*inv.Users)[1].LastLogon, "");

  ASSERT_EQ(inv.Adapters->size(), 2u);
  const protocol::InvNet& a = (*inv.Adapters)[0];
  EXPECT_EQ(a.IPv4, (std::vector<std::string>{"192.168.1.10"}));
  EXPECT_EQ(a.IPv6, (std::vector<std::string>{"fe80::1"}));
  EXPECT_EQ(a.DNS, (std::vector<std::string>{"192.168.1.1", "9.9.9.9"}));
  EXPECT_FALSE((*inv.Adapters)[1].IPv4.has_value());
  EXPECT_FALSE((*inv.Adapters)[1].Gateway.has_value());
  EXPECT_EQ(inv.WiFi, "Thuis, Kantoor");

  ASSERT_EQ(inv.Security.AV->size(), 2u);
  EXPECT_TRUE((*inv.Security.AV)[0].Enabled);
  EXPECT_TRUE((*inv.Security.AV)[0].UpToDate);
  EXPECT_FALSE((*inv.Security.AV)[1].Enabled);
  EXPECT_EQ(inv.Security.Firewall->size(), 2u);
  EXPECT_TRUE((*inv.Security.Firewall)[0].Enabled);
  ASSERT_EQ(inv.Security.Updates->size(), 2u);
  EXPECT_EQ((*inv.Security.Updates)[0].Installed, "2024-03-14");
  EXPECT_EQ((*inv.Security.Updates)[1].Installed, "");
  EXPECT_EQ(inv.Health.Battery, 87);
  EXPECT_TRUE(inv.Health.OnAC);

  ASSERT_EQ(inv.Software->size(), 3u);  // components, updates and nameless entries left out
  EXPECT_EQ((*inv.Software)[0].Name, "Editor");
  EXPECT_EQ((*inv.Software)[1].Name, "Oud programma");
  EXPECT_EQ((*inv.Software)[2].Name, "Eigen app");
  EXPECT_FALSE(inv.Errors.has_value());
  EXPECT_FALSE(inv.Validate()) << inv.Validate().text();
}

// An empty DisplayVersion does not replace the WMI version. A missing UBR leaves the build as it
// is, while a UBR of 0 is still appended as ".0".
TEST(InvCollect, ReleaseValuesOnlyAmendWhatTheyCan) {
  struct Case {
    ReleaseValues rel;
    std::string version, build;
  } cases[] = {
      {{std::string(""), 2861}, "10.0.22631", "22631.2861"},  // readable but empty: the version stays
      {{std::nullopt, std::nullopt}, "10.0.22631", "22631"},
      {{std::string("24H2"), 0}, "24H2", "22631.0"},
  };
  for (const Case& c : cases) {
    FakeSource src = equipped();
    src.release = c.rel;
    protocol::Inventory inv = collect(src);
    EXPECT_EQ(inv.OS.Version, c.version);
    EXPECT_EQ(inv.OS.Build, c.build);
  }
  FakeSource noOS = equipped();
  noOS.wmi.erase("Win32_OperatingSystem");
  // Without the OS row there is no build, and the UBR 2861 from equipped() is then not written on
  // its own.
  EXPECT_EQ(collect(noOS).OS.Build, "");  // no revision without a build
}

// A bare FakeSource knows no WMI class, so every WMI source fails with the invalid-class result.
// The expected list fixes both the wording and the order of the error lines, which is the order in
// which collect reads its sources.
TEST(InvCollect, EverySourceFailingGivesItsLineInOrder) {
  FakeSource src;  // no WMI class known, no MachineGuid
  src.users = {2221, ""};
  src.wmi["Win32_QuickFixEngineering"] = {kReaderOverflow, "cut"};
  src.uninstall[UninstallPlace::User] = Fail(Error("geen gebruiker aangemeld"));
  protocol::Inventory inv = collect(src);

  // Without a MachineGuid the MachineID falls back to "host:" and the lowercased hostname.
  EXPECT_EQ(inv.MachineID, agent::MachineID("host:werkplek-7"));
  EXPECT_EQ(inv.Errors, (std::vector<std::string>{
                            "machine: geen MachineGuid",
                            "os: wmi 0x80041010",
                            "computer: wmi 0x80041010",
                            "bios: wmi 0x80041010",
                            "cpu: wmi 0x80041010",
                            "gpu: wmi 0x80041010",
                            "schijven: wmi 0x80041010",
                            "bitlocker: niet te lezen (beheerdersrechten nodig)",
                            "volumes: wmi 0x80041010",
                            "gebruikers: code 2221",
                            "netwerk: wmi 0x80041010",
                            "virusscanner: wmi 0x80041010",
                            "firewall: wmi 0x80041010",
                            "updates: wmi 0xfffffffe",
                            "software: geen gebruiker aangemeld",
                        }));
  // Both disk queries ran, the storage namespace first.
  EXPECT_NE(std::find(src.queried.begin(), src.queried.end(),
                      "ROOT\\Microsoft\\Windows\\Storage|SELECT FriendlyName,Size,MediaType FROM MSFT_PhysicalDisk"),
            src.queried.end());
  // -1 is the expected battery value when Win32_Battery cannot be read; OnAC then stays false.
  EXPECT_EQ(inv.Health.Battery, -1);
  EXPECT_FALSE(inv.Health.OnAC);
  EXPECT_EQ(inv.WiFi, "");
  // Lists nothing was added to stay unset (null), not empty.
  EXPECT_FALSE(inv.Disks.has_value());
  EXPECT_FALSE(inv.Software.has_value());

  src.host = Fail(Error("geen naam"));
  // With the hostname failing as well, the fallback keeps its bare prefix.
  EXPECT_EQ(collect(src).MachineID, agent::MachineID("host:"));
}

// Without MSFT_PhysicalDisk the disks come from Win32_DiskDrive, which has no media type. Without
// Win32_EncryptableVolume the volumes are still listed, and the only error line is the BitLocker
// one.
TEST(InvCollect, DisksFallBackWithoutMediaAndVolumesWithoutBitLocker) {
  FakeSource src = equipped();
  src.wmi.erase("MSFT_PhysicalDisk");
  src.wmi.erase("Win32_EncryptableVolume");
  src.wmi["Win32_DiskDrive"] = {0, layout({{"Oude schijf", "250059350016"}})};
  protocol::Inventory inv = collect(src);
  ASSERT_EQ(inv.Disks->size(), 1u);
  EXPECT_EQ((*inv.Disks)[0].Model, "Oude schijf");
  EXPECT_EQ((*inv.Disks)[0].Media, "");
  for (const protocol::InvVolume& v : *inv.Volumes) EXPECT_EQ(v.BitLocker, "");
  EXPECT_EQ(inv.Errors, (std::vector<std::string>{"bitlocker: niet te lezen (beheerdersrechten nodig)"}));
}

TEST(InvCollectWithin, NormalisesValidatesAndTimesTheCollection) {
  FakeClock clock;
  FakeSource src = equipped();
  // The logged-on user is given as "\tjan  ": collect keeps it as read, and CollectWithin's
  // normalisation is expected to trim it to "jan".
  src.wmi["Win32_ComputerSystem"].out = layout({{"PC-7", "", "0", "", "", "1", "\tjan  "}});
  Result<agent::InventoryPlatform::Collected> got =
      CollectWithin(clock, {}, std::chrono::seconds(90), [&] {
        // 3.7 s pass on the fake clock during the collection; CollectSec is expected to truncate
        // them to 3.
        clock.Advance(std::chrono::milliseconds(3700));
        return collect(src);
      });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->error) << got->error.text();
  EXPECT_EQ(got->inventory.Health.CollectSec, 3);
  EXPECT_EQ(got->inventory.LoggedOn, (std::vector<std::string>{"jan"}));
  EXPECT_EQ((*got->inventory.Software)[0].Name, "Editor");  // sorted by name
  EXPECT_EQ((*got->inventory.Software)[1].Name, "Eigen app");

  // A record that fails validation comes back with its error.
  src.wmi["Win32_Processor"] = {0, layout({{"Veel", "5000", "1"}})};
  // An empty Machine64 list leaves only the 32-bit and user entries, so the normalisation runs on
  // a shorter software list.
  src.uninstall[UninstallPlace::Machine64] = std::vector<UninstallEntry>{};
  got = CollectWithin(clock, {}, std::chrono::seconds(90), [&] {
    protocol::Inventory inv = collect(src);
    inv.MachineID = "kort";
    return inv;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error.text(), "machine_id ongeldig");
  EXPECT_EQ(got->inventory.Computer.Cores, 4096);
}

TEST(InvCollectWithin, TheLimitOrTheCallerEndsTheWaitWhileTheCollectionRunsOn) {
  FakeClock clock;
  for (bool cancel : {false, true}) {
    // The gates are shared pointers captured by value, so the collection thread can still open and
    // wait on them after CollectWithin has returned.
    auto release = std::make_shared<Gate>();
    auto finished = std::make_shared<Gate>();
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] {
      return CollectWithin(clock, stop.get_token(), std::chrono::seconds(90), [release, finished] {
        release->Wait();
        finished->Open();
        return protocol::Inventory{};
      });
    });
    // The limit is only advanced, or the stop requested, once CollectWithin is waiting on the
    // clock; otherwise the advance could come before the wait begins.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    if (cancel) {
      stop.request_stop();
    } else {
      clock.Advance(std::chrono::seconds(90));
    }
    Result<agent::InventoryPlatform::Collected> got = waiter.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), cancel ? "afgebroken" : "tijdslimiet overschreden");
    release->Open();  // the late record is dropped
    // Waits for the abandoned collection to end, so no thread from one round is still running in
    // the next round or after the test.
    finished->Wait();
  }
}

}  // namespace
}  // namespace orvanta::winplat
