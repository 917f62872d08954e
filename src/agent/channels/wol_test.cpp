#include "agent/channels/wol.h"

#include <gtest/gtest.h>

#include "testplat/testplat.h"

namespace orvanta::agent {
namespace {

NetInterface iface(std::initializer_list<std::pair<protocol::IPv4, protocol::IPv4>> addrs, bool up = true,
                   bool broadcast = true, bool loopback = false) {
  NetInterface n;
  n.up = up;
  n.broadcast = broadcast;
  n.loopback = loopback;
  for (auto [ip, mask] : addrs) n.v4.push_back({ip, mask});
  return n;
}

constexpr protocol::IPv4 kMask24{255, 255, 255, 0};

TEST(WakeOnLan, MagicPacket) {
  const MagicPacket p = MakeMagicPacket({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
  ASSERT_EQ(p.size(), 102u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  for (size_t i = 6; i < 102; ++i) EXPECT_EQ(p[i], 0xaa + (i - 6) % 6 * 0x11) << i;
}

TEST(WakeOnLan, Targets) {
  using L = std::vector<std::string>;
  EXPECT_EQ(WolTargets(std::nullopt), L{"255.255.255.255:9"});
  EXPECT_EQ(WolTargets(std::vector{iface({{{192, 168, 1, 10}, kMask24}})}),
            (L{"255.255.255.255:9", "192.168.1.255:9"}));
  // Loopback, down and non-broadcast interfaces add nothing; a /0 mask gives the
  // limited broadcast itself, which is not repeated.
  EXPECT_EQ(WolTargets(std::vector{iface({{{127, 0, 0, 1}, {255, 0, 0, 0}}}, true, false, true),
                                   iface({{{10, 0, 0, 5}, kMask24}}, false),
                                   iface({{{10, 0, 1, 5}, kMask24}}, true, false),
                                   iface({{{10, 0, 2, 5}, {0, 0, 0, 0}}}),
                                   iface({{{172, 16, 5, 1}, {255, 255, 0, 0}}})}),
            (L{"255.255.255.255:9", "172.16.255.255:9"}));
  // Two interfaces on one subnet: the target twice.
  EXPECT_EQ(WolTargets(std::vector{iface({{{192, 168, 1, 10}, kMask24}}), iface({{{192, 168, 1, 11}, kMask24}})}),
            (L{"255.255.255.255:9", "192.168.1.255:9", "192.168.1.255:9"}));
  std::vector<NetInterface> many;
  for (uint8_t i = 0; i < 20; ++i) many.push_back(iface({{{10, i, 0, 1}, kMask24}}));
  const L capped = WolTargets(many);
  ASSERT_EQ(capped.size(), 16u);
  EXPECT_EQ(capped.back(), "10.14.0.255:9");
}

class FakeNet final : public WolNet {
 public:
  std::optional<std::vector<NetInterface>> Interfaces() override {
    return std::vector{iface({{{192, 168, 1, 10}, kMask24}})};
  }
  Error SendBroadcast(const protocol::IPv4& ip, uint16_t port, std::span<const uint8_t> packet) override {
    sends.push_back(protocol::FormatIPv4(ip) + ":" + std::to_string(port));
    EXPECT_EQ(packet.size(), 102u);
    return fail ? Error("netwerk onbereikbaar") : Error();
  }
  std::vector<std::string> sends;
  bool fail = false;
};

TEST(WakeOnLan, RateLimitAndOutput) {
  auto out = std::make_shared<testplat::TextSink>();
  FakeClock clock;
  FakeNet net;
  WolSender wol(out, clock, net);
  protocol::Wol bad{{"AA:BB:CC:DD:EE:FF"}};
  EXPECT_FALSE(wol.Handle(bad));  // invalid: refused before the rate rule
  EXPECT_EQ(out->Text(), "");

  protocol::Wol one{{"aa:bb:cc:dd:ee:ff"}};
  EXPECT_TRUE(wol.Handle(one));
  EXPECT_EQ(net.sends, (std::vector<std::string>{"255.255.255.255:9", "192.168.1.255:9"}));
  EXPECT_EQ(out->Text(), "Wake-on-LAN: magic packet voor 1 MAC-adres(sen), 2 keer verstuurd\n");

  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(wol.Handle(one));
  EXPECT_EQ(net.sends.size(), 2u);
  clock.Advance(std::chrono::seconds(5));
  net.fail = true;
  EXPECT_FALSE(wol.Handle(protocol::Wol{{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}}));
  EXPECT_EQ(net.sends.size(), 6u);
  EXPECT_EQ(out->Text(), "Wake-on-LAN: magic packet voor 1 MAC-adres(sen), 2 keer verstuurd\n"
                         "Wake-on-LAN: magic packet voor 2 MAC-adres(sen), 0 keer verstuurd\n");
}

}  // namespace
}  // namespace orvanta::agent
