/*
 * Tests that HealthFromInventory keeps what fits and canonicalises what it keeps. They also test
 * that HostHealth::Validate reports each single rule break with its own message. The first test
 * feeds adapters, volumes and virus scanners that exceed or break every cap, then traces which
 * survive. The second mutates a known-good record one fault at a time.
 */
#include "protocol/health.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvanta::protocol {
namespace {

// Builds an adapter whose address lists are always set, never null.
InvNet Net(std::string mac, std::vector<std::string> ipv4, std::vector<std::string> gw) {
  InvNet n;
  n.MAC = std::move(mac);
  n.IPv4 = std::move(ipv4);
  n.Gateway = std::move(gw);
  return n;
}

TEST(HealthFromInventory, TakesWhatFits) {
  Inventory inv;
  std::vector<InvNet> nets = {
      Net("00-1A-2B-3C-4D-5E", {"10.0.0.1", "fe80::1", "10.0.0.2", "::ffff:10.0.0.9", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
          {"fe80::1", "10.0.0.254"}),
      Net("00:00:00:00:00:00", {}, {}),
      Net("FF-FF-FF-FF-FF-FF", {}, {}),
      Net("not a mac", {}, {}),
      Net("001a.2b3c.4d5f", {"192.168.001.1"}, {}),
  };
  // Together with the two usable adapters above, these make ten, two more than the cap of eight.
  for (int i = 0; i < 8; ++i) nets.push_back(Net("02:00:00:00:00:0" + std::to_string(i), {}, {}));
  inv.Adapters = nets;
  std::vector<InvVolume> vols = {
      {"C:", "", "", 100, 50, ""},
      {"D:", "", "", 0, 0, ""},
      {"E:", "", "", 10, 11, ""},
      {"", "", "", 10, 1, ""},
      {std::string(70, 'm'), "", "", 10, 1, ""},
      {"F:\t", "", "", 10, 1, ""},
  };
  inv.Volumes = vols;
  std::vector<InvAV> avs;
  for (int i = 0; i < 9; ++i) avs.push_back({"AV " + std::to_string(i), i % 2 == 0, false});
  avs.insert(avs.begin(), InvAV{"", true, true});
  avs.insert(avs.begin() + 1, InvAV{std::string(90, 'a'), false, false});
  inv.Security.AV = avs;

  HostHealth h = HealthFromInventory(inv);
  ASSERT_EQ(h.Nets.size(), 8u);
  EXPECT_EQ(h.Nets[0].MAC, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(h.Nets[0].IPv4, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(h.Nets[0].GW, std::vector<std::string>{"10.0.0.254"});
  // The three adapters in between are skipped, so the dotted-notation adapter comes second. Its
  // address with leading zeros is dropped, leaving no IPv4 entries.
  EXPECT_EQ(h.Nets[1].MAC, "00:1a:2b:3c:4d:5f");
  EXPECT_TRUE(h.Nets[1].IPv4.empty());
  EXPECT_EQ(h.Nets[7].MAC, "02:00:00:00:00:05");  // the ninth usable adapter is left out

  // Only "C:" and the 70-character mount, cut to 64, survive. The others have zero size, more free
  // than size, no mount, or a tab.
  ASSERT_EQ(h.Vols.size(), 2u);
  EXPECT_EQ(h.Vols[0].Mount, "C:");
  EXPECT_EQ(h.Vols[1].Mount, std::string(64, 'm'));

  // The empty name is dropped and the 90-character one is cut to 80. AV 0 through AV 6 fill the
  // seven remaining slots, and AV 0 is on because even numbers are enabled.
  ASSERT_EQ(h.AV.size(), 8u);
  EXPECT_EQ(h.AV[0].Name, std::string(80, 'a'));
  EXPECT_EQ(h.AV[1].Name, "AV 0");
  EXPECT_TRUE(h.AV[1].On);
  EXPECT_EQ(h.AV[7].Name, "AV 6");
  // Validate returns an error that tests false when the trimmed record passes, so the builder's
  // output meets the validator's rules.
  EXPECT_FALSE(h.Validate());

  // An empty inventory still writes all three lists, as empty arrays.
  EXPECT_EQ(*json::Encode(HealthFromInventory(Inventory{})), R"({"vols":[],"av":[],"nets":[]})");
  EXPECT_EQ(*json::Encode(h.Nets[0]),
            R"({"mac":"00:1a:2b:3c:4d:5e","ipv4":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4"],"gw":["10.0.0.254"]})");
  EXPECT_EQ(*json::Encode(h.Vols[0]), R"({"mount":"C:","size":100,"free":50})");
  EXPECT_EQ(*json::Encode(h.AV[1]), R"({"name":"AV 0","on":true})");
}

TEST(HostHealthValidate, SingleFaults) {
  // Each call builds a fresh passing record, so every case starts from the same state.
  auto valid = [] {
    HostHealth h;
    h.Vols = {{"C:", 100, 10}};
    h.AV = {{"Defender", true}};
    h.Nets = {{"00:1a:2b:3c:4d:5e", {"10.0.0.1"}, {"10.0.0.254"}}};
    return h;
  };
  using Mut = std::function<void(HostHealth&)>;
  // Each case applies one fault, and an empty wanted text means Validate must still pass. The
  // cases also show that an uppercase MAC and an IPv4 text with leading zeros are refused, though
  // both would parse.
  struct Case {
    Mut mutate;
    std::string want;
  } cases[] = {
      {[](HostHealth&) {}, ""},
      {[](HostHealth& h) { h.Vols.resize(33, h.Vols[0]); }, "host_health: te veel regels"},
      {[](HostHealth& h) { h.AV.resize(9, h.AV[0]); }, "host_health: te veel regels"},
      {[](HostHealth& h) { h.Vols[0].Mount = std::string(65, 'm'); }, "host_health: volume ongeldig"},
      {[](HostHealth& h) { h.Vols[0].Free = 101; }, "host_health: volume ongeldig"},
      {[](HostHealth& h) { h.Vols[0].Size = kMaxHealthVolume; }, ""},
      {[](HostHealth& h) { h.Vols[0].Size = kMaxHealthVolume + 1; }, "host_health: volume ongeldig"},
      {[](HostHealth& h) { h.AV[0].Name = std::string(81, 'a'); }, "host_health: virusscanner ongeldig"},
      {[](HostHealth& h) { h.Nets.resize(9, h.Nets[0]); }, "host_health: te veel netwerkkaarten"},
      {[](HostHealth& h) { h.Nets[0].MAC = "00:1A:2B:3C:4D:5E"; }, "host_health: netwerkkaart ongeldig"},
      {[](HostHealth& h) { h.Nets[0].MAC = "ff:ff:ff:ff:ff:ff"; }, "host_health: netwerkkaart ongeldig"},
      {[](HostHealth& h) { h.Nets[0].GW.resize(5, "10.0.0.1"); }, "host_health: netwerkkaart ongeldig"},
      {[](HostHealth& h) { h.Nets[0].GW[0] = "192.168.001.1"; }, "host_health: IPv4-adres ongeldig"},
      {[](HostHealth& h) { h.Nets[0].IPv4[0] = "fe80::1"; }, "host_health: IPv4-adres ongeldig"},
  };
  int n = 0;
  for (const Case& c : cases) {
    HostHealth h = valid();
    c.mutate(h);
    // The index in the failure message identifies the case, since a lambda prints nothing useful.
    EXPECT_EQ(h.Validate().text(), c.want) << "case " << n;
    ++n;
  }
}

}  // namespace
}  // namespace orvanta::protocol
