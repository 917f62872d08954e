/*
 * Tests for the inventory record. They cover Validate's rules one fault at a time, the exact JSON
 * form with null versus empty lists, and the gzip member the encoder writes. They also cover the
 * limit on the JSON size, the cutting of streams into parts, and whether a full part still fits a
 * message envelope. Valid builds the record every fault case starts from, and Gunzip undoes the
 * compression so the round trip can be compared with the JSON text.
 */
#include "protocol/inventory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "base/base64url.h"
#include "protocol/envelope.h"

namespace orvanta::protocol {
namespace {

// Every list holds one passing entry, so a case can index element 0 or resize a list without first
// making it non-null.
Inventory Valid() {
  Inventory inv;
  // Forty-three letters meet the machine id's length and character rules.
  inv.MachineID = std::string(43, 'A');
  inv.OS = {"Windows 11 Pro", "23H2", "22631.3296", "64-bit", "2024-01-02T03:04:05Z", "2024-05-01T08:00:00Z"};
  inv.Computer.Name = "PC-1";
  inv.Computer.Cores = 4;
  inv.Computer.Threads = 8;
  inv.Computer.RAM = 17179869184ULL;
  inv.Computer.GPUs = std::vector<std::string>{"Intel UHD"};
  inv.Disks = std::vector<InvDisk>{{"Samsung SSD", 512110190592ULL, "SSD"}};
  inv.Volumes = std::vector<InvVolume>{{"C:", "", "NTFS", 100, 40, "aan"}};
  inv.Users = std::vector<InvUser>{{"jan", "Jan de Vries", true, false, ""}};
  inv.LoggedOn = std::vector<std::string>{"jan"};
  InvNet net;
  net.Name = "Ethernet";
  net.MAC = "00-1A-2B-3C-4D-5E";
  net.IPv4 = std::vector<std::string>{"192.168.1.10"};
  inv.Adapters = std::vector<InvNet>{net};
  inv.Security.AV = std::vector<InvAV>{{"Defender", true, true}};
  inv.Security.Firewall = std::vector<InvFirewall>{{"Domain", true}};
  inv.Security.Updates = std::vector<InvUpdate>{{"KB5034441", "2024-01-09"}};
  // Battery -1 means no battery, the lower end of the allowed range.
  inv.Health = {3600, -1, true, 5};
  inv.Software = std::vector<InvApp>{{"7-Zip", "23.01", "Igor", "20240101"}};
  return inv;
}

TEST(InventoryValidate, SingleFaults) {
  using Mut = std::function<void(Inventory&)>;
  // Each case changes one thing, and an empty wanted text means Validate must still pass. This
  // pins the inclusive boundaries, such as 4096 cores, 3000 programs and 32-character firewall
  // profiles. The last two cases break two rules at once to fix which check runs first.
  struct Case {
    Mut mutate;
    std::string want;
  } cases[] = {
      {[](Inventory&) {}, ""},
      {[](Inventory& i) { i.MachineID.pop_back(); }, "machine_id ongeldig"},
      {[](Inventory& i) { i.MachineID += "A"; }, "machine_id ongeldig"},
      {[](Inventory& i) { i.MachineID[5] = '+'; }, "machine_id ongeldig"},
      {[](Inventory& i) { i.MachineID[5] = '/'; }, "machine_id ongeldig"},
      {[](Inventory& i) { i.MachineID.clear(); }, "machine_id ongeldig"},
      {[](Inventory& i) { i.OS.Name.clear(); i.Computer.CPU.clear(); }, ""},
      {[](Inventory& i) { i.OS.Name = "a\tb"; }, "ongeldige tekst in os of computer"},
      {[](Inventory& i) { i.Computer.CPU = "x\u202e"; }, "ongeldige tekst in os of computer"},
      {[](Inventory& i) { i.WiFi = std::string(257, 'w'); }, "ongeldige tekst in os of computer"},
      {[](Inventory& i) { i.Computer.Cores = -1; }, "cores ongeldig"},
      {[](Inventory& i) { i.Computer.Threads = 8193; }, "cores ongeldig"},
      {[](Inventory& i) { i.Computer.Cores = 4096; i.Computer.Threads = 8192; }, ""},
      {[](Inventory& i) { i.Computer.GPUs = std::vector<std::string>(9, "g"); }, "gpus: te veel (9)"},
      {[](Inventory& i) { i.Computer.GPUs = std::vector<std::string>{""}; }, "gpus: ongeldige tekst"},
      {[](Inventory& i) { i.LoggedOn = std::vector<std::string>(33, "u"); }, "logged_on: te veel (33)"},
      {[](Inventory& i) { i.Errors = std::vector<std::string>(33, "e"); }, "errors: te veel (33)"},
      {[](Inventory& i) { i.Errors = std::vector<std::string>{std::string(257, 'e')}; }, "errors: ongeldige tekst"},
      {[](Inventory& i) { i.Disks->resize(33); }, "te veel elementen in een lijst"},
      {[](Inventory& i) { i.Volumes->resize(65); }, "te veel elementen in een lijst"},
      {[](Inventory& i) { i.Users->resize(201, InvUser{"u", "", false, false, ""}); }, "te veel elementen in een lijst"},
      {[](Inventory& i) { i.Adapters->resize(33); }, "te veel elementen in een lijst"},
      {[](Inventory& i) { i.Software->resize(3000, InvApp{"a", "", "", ""}); }, ""},
      {[](Inventory& i) { i.Software->resize(3001, InvApp{"a", "", "", ""}); }, "te veel elementen in een lijst"},
      {[](Inventory& i) { (*i.Disks)[0].Media = "ssd"; }, "disks: ongeldig"},
      {[](Inventory& i) { (*i.Disks)[0].Media = ""; }, ""},
      {[](Inventory& i) { (*i.Disks)[0].Model.assign(1, '\x01'); }, "disks: ongeldig"},
      {[](Inventory& i) { (*i.Volumes)[0].Free = 101; }, "volumes: ongeldig"},
      {[](Inventory& i) { (*i.Volumes)[0].Free = 100; }, ""},
      {[](Inventory& i) { (*i.Volumes)[0].BitLocker = "Aan"; }, "volumes: ongeldig"},
      {[](Inventory& i) { (*i.Volumes)[0].Label.assign(1, '\n'); }, "volumes: ongeldig"},
      {[](Inventory& i) { (*i.Users)[0].Name.clear(); }, "users: ongeldig"},
      {[](Inventory& i) { (*i.Users)[0].FullName.clear(); (*i.Users)[0].LastLogon.clear(); }, ""},
      {[](Inventory& i) { (*i.Users)[0].LastLogon.assign(1, '\t'); }, "users: ongeldig"},
      {[](Inventory& i) { (*i.Adapters)[0].MAC.assign(1, '\t'); }, "adapters: ongeldig"},
      {[](Inventory& i) { (*i.Adapters)[0].DNS = std::vector<std::string>(17, "1.1.1.1"); }, "adapters: te veel (17)"},
      {[](Inventory& i) { (*i.Adapters)[0].Gateway = std::vector<std::string>{""}; }, "adapters: ongeldige tekst"},
      {[](Inventory& i) { i.Security.AV->resize(9); }, "security: te veel"},
      {[](Inventory& i) { i.Security.Firewall->resize(5); }, "security: te veel"},
      {[](Inventory& i) { i.Security.Updates->resize(51); }, "security: te veel"},
      {[](Inventory& i) { (*i.Security.AV)[0].Name.clear(); }, "av: ongeldig"},
      {[](Inventory& i) { (*i.Security.Firewall)[0].Profile = std::string(33, 'p'); }, "firewall: ongeldig"},
      {[](Inventory& i) { (*i.Security.Firewall)[0].Profile = std::string(32, 'p'); }, ""},
      {[](Inventory& i) { (*i.Security.Updates)[0].ID = std::string(32, 'K'); }, ""},
      {[](Inventory& i) { (*i.Security.Updates)[0].ID = std::string(33, 'K'); }, "updates: ongeldig"},
      {[](Inventory& i) { (*i.Security.Updates)[0].Installed.assign(1, '\x7f'); }, "updates: ongeldig"},
      {[](Inventory& i) { i.Health.Battery = 100; }, ""},
      {[](Inventory& i) { i.Health.Battery = -2; }, "health: ongeldig"},
      {[](Inventory& i) { i.Health.Battery = 101; }, "health: ongeldig"},
      {[](Inventory& i) { i.Health.CollectSec = 601; }, "health: ongeldig"},
      {[](Inventory& i) { i.Health.CollectSec = -1; }, "health: ongeldig"},
      {[](Inventory& i) { (*i.Software)[0].Name.clear(); }, "software: ongeldig"},
      {[](Inventory& i) { (*i.Software)[0].Publisher = "a\u200eb"; }, "software: ongeldig"},
      // The order of the checks: the machine id before everything else.
      {[](Inventory& i) { i.MachineID.clear(); i.Health.Battery = 500; }, "machine_id ongeldig"},
      {[](Inventory& i) { i.Computer.Cores = -1; i.Computer.GPUs->resize(9); }, "cores ongeldig"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Inventory inv = Valid();
    c.mutate(inv);
    // The index in the failure message names the failing case.
    EXPECT_EQ(inv.Validate().text(), c.want) << "case " << n;
    ++n;
  }
}

// Inflates a gzip member (15 window bits plus 16) into an 8 MiB buffer in one call. inflate must
// report Z_STREAM_END, so a truncated stream fails the test.
std::string Gunzip(const Bytes& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(8 << 20, '\0');
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // The string is shrunk to the bytes inflate actually wrote.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(InventoryEncoding, JsonForm) {
  Inventory inv;
  inv.MachineID = "m";
  // Errors set to an empty vector writes [], while every list left unset writes null.
  inv.Errors = std::vector<std::string>{};
  EXPECT_EQ(*json::Encode(inv),
            R"({"machine_id":"m","os":{"name":"","version":"","build":"","arch":"","install_date":"","last_boot":""},)"
            R"("computer":{"name":"","domain":"","in_domain":false,"manufacturer":"","model":"","serial":"","bios":"",)"
            R"("cpu":"","cores":0,"threads":0,"ram":0,"gpus":null},"disks":null,"volumes":null,"users":null,)"
            R"("logged_on":null,"adapters":null,"wifi":"","security":{"av":null,"firewall":null,"updates":null},)"
            R"("health":{"uptime_sec":0,"battery":0,"on_ac":false,"collect_sec":0},"software":null,"errors":[]})");
  // Shows the three list states side by side: a filled list, null for nullopt, and [] for an empty
  // vector.
  InvNet n{"eth", "m", std::vector<std::string>{"1.2.3.4"}, std::nullopt, std::vector<std::string>{}, std::nullopt};
  EXPECT_EQ(*json::Encode(n), R"({"name":"eth","mac":"m","ipv4":["1.2.3.4"],"ipv6":null,"gateway":[],"dns":null})");
  EXPECT_EQ(*json::Encode(InvVolume{"C:", "Systeem", "NTFS", 10, 5, "uit"}),
            R"({"mount":"C:","label":"Systeem","fs":"NTFS","size":10,"free":5,"bitlocker":"uit"})");
  EXPECT_EQ(*json::Encode(InvUser{"jan", "", true, false, ""}),
            R"({"name":"jan","full_name":"","admin":true,"disabled":false,"last_logon":""})");
  EXPECT_EQ(*json::Encode(InvDisk{"d", 1, "HDD"}), R"({"model":"d","size":1,"media":"HDD"})");
  EXPECT_EQ(*json::Encode(InvAV{"av", true, false}), R"({"name":"av","enabled":true,"up_to_date":false})");
  EXPECT_EQ(*json::Encode(InvFirewall{"Public", false}), R"({"profile":"Public","enabled":false})");
  EXPECT_EQ(*json::Encode(InvUpdate{"KB1", ""}), R"({"id":"KB1","installed":""})");
  EXPECT_EQ(*json::Encode(InvApp{"a", "1", "p", "20240101"}),
            R"({"name":"a","version":"1","publisher":"p","installed":"20240101"})");
  // Data is written as base64, so the bytes 1, 2, 3 become "AQID".
  EXPECT_EQ(*json::Encode(InventoryPart{1, 0, 2, {1, 2, 3}}), R"({"id":1,"part":0,"parts":2,"data":"AQID"})");
}

TEST(InventoryEncoding, GzipRoundTrip) {
  Inventory inv = Valid();
  // The valid record is small enough to compress into a single part.
  auto parts = EncodeInventory(inv, 1);
  ASSERT_TRUE(parts.has_value()) << parts.error().text();
  ASSERT_EQ(parts->size(), 1u);
  const InventoryPart& p = (*parts)[0];
  EXPECT_EQ(p.ID, 1);
  EXPECT_EQ(p.Part, 0);
  EXPECT_EQ(p.Parts, 1);
  // gzip member: magic, deflate, no flags (name, comment, extra), zero time, best
  // compression, unknown system.
  ASSERT_GE(p.Data.size(), 10u);
  // The first ten bytes form the gzip header. Comparing them exactly fixes the header fields set
  // in GzipInventoryJSON, including 255 as the system byte.
  EXPECT_EQ(Bytes(p.Data.begin(), p.Data.begin() + 10), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255}));
  // Decompressing must give back exactly the JSON text that json::Encode writes.
  EXPECT_EQ(Gunzip(p.Data), *json::Encode(inv));

  Inventory bad = Valid();
  bad.Health.Battery = 200;
  // Validation runs before encoding, so a bad battery value yields that rule's message instead of
  // parts.
  auto refused = EncodeInventory(bad, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "health: ongeldig");
}

TEST(InventoryEncoding, JsonSizeLimit) {
  // Programs with long names, then one publisher text that brings the JSON to the size.
  auto sized = [](size_t want) {
    Inventory inv = Valid();
    inv.Software->clear();
    const InvApp app{std::string(256, 'n'), std::string(256, 'v'), "", std::string(256, 'i')};
    const size_t base = json::Encode(inv)->size();
    // Each further program adds its own encoding plus the comma that separates it from its
    // neighbour.
    const size_t per = json::Encode(app)->size() + 1;  // with its comma
    // Subtracting two keeps the first estimate below want and leaves room for the small last
    // record pushed next.
    inv.Software->resize((want - base) / per - 2, app);
    InvApp last{"x", "", "", ""};
    inv.Software->push_back(last);
    size_t have = json::Encode(inv)->size();
    // Whole records are added while more than 700 bytes remain, because the last record's three
    // filler texts can take up to 768 more characters.
    while (want - have > 700) {
      inv.Software->insert(inv.Software->begin(), app);
      have += per;
    }
    // Plain letters need no escaping in JSON, so each added character adds exactly one byte. The
    // gap is split over Version, Publisher and then Installed, with at most 256 in each of the
    // first two.
    const size_t rest = want - have;  // filled with version, publisher and installed texts
    last.Version.assign(std::min<size_t>(rest, 256), 'v');
    last.Publisher.assign(std::min<size_t>(rest - last.Version.size(), 256), 'p');
    last.Installed.assign(rest - last.Version.size() - last.Publisher.size(), 'i');
    inv.Software->back() = last;
    EXPECT_EQ(json::Encode(inv)->size(), want);
    return inv;
  };
  // JSON of exactly kMaxInventoryJSON bytes is accepted, and one byte more is refused with the
  // size message.
  EXPECT_TRUE(EncodeInventory(sized(kMaxInventoryJSON), 1).has_value());
  auto big = EncodeInventory(sized(kMaxInventoryJSON + 1), 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "pc-gegevens te groot");
}

TEST(InventoryEncoding, Parts) {
  // Each case gives a stream length, the expected part count and the size of the last part. 40960
  // bytes fill one part and 40961 spill one byte into a second. 655360 bytes fill all sixteen, and
  // 1 byte makes a single short part.
  struct Case {
    size_t stream;
    size_t parts;
    size_t last;
  } cases[] = {
      {40960, 1, 40960}, {40961, 2, 1}, {655360, 16, 40960}, {1, 1, 1},
  };
  for (const Case& c : cases) {
    Bytes stream(c.stream);
    // Multiplying the index by 7 fills the stream with varying bytes, so rejoining parts in the
    // wrong order would not match.
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7);
    auto parts = SplitInventory(stream, 5);
    ASSERT_TRUE(parts.has_value()) << c.stream;
    ASSERT_EQ(parts->size(), c.parts);
    EXPECT_EQ(parts->back().Data.size(), c.last);
    Bytes joined;
    for (size_t i = 0; i < parts->size(); ++i) {
      EXPECT_EQ((*parts)[i].Part, static_cast<int64_t>(i));
      EXPECT_EQ((*parts)[i].Parts, static_cast<int64_t>(c.parts));
      EXPECT_EQ((*parts)[i].ID, 5);
      joined.insert(joined.end(), (*parts)[i].Data.begin(), (*parts)[i].Data.end());
    }
    EXPECT_EQ(joined, stream);
  }
  // One byte past sixteen full parts needs a seventeenth part and is refused.
  auto over = SplitInventory(Bytes(655361), 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "pc-gegevens te groot na compressie");

  // A full part fits one envelope, with the largest numbers and a session id.
  InventoryPart full{INT64_MAX, 15, 16, Bytes(kInventoryPartSize, 0xff)};
  // Base64 without padding turns 40960 bytes into 54614 characters, since 40960 × 4 / 3 is
  // 54613.33 rounded up.
  EXPECT_EQ(EncodeB64(full.Data).size(), 54614u);
  // INT64_MAX and part 15 of 16 give the numeric fields their widest form. A 16-byte session id is
  // added, and the whole message must still be within kMaxMessage.
  auto msg = Marshal("inventory", Bytes(16, 1), full);
  ASSERT_TRUE(msg.has_value());
  EXPECT_LE(msg->size(), kMaxMessage);
}

}  // namespace
}  // namespace orvanta::protocol
