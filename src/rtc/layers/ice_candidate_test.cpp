/*
 * Table-driven gtest checks of Candidate::Parse and ToSdp, of ParseServerUrl and of
 * LocalIpv4Addresses. Each loop streams the input text into every failing expectation, so a report
 * names the row that broke.
 */
#include <gtest/gtest.h>

#include "rtc/layers/ice_candidate.h"
#include "rtc/layers/net_util.h"

namespace orvanta::rtc {
namespace {

// The rows cover all four accepted types and each way a line may arrive: with "candidate:", with
// "a=", bare, with "UDP" in capitals, with a trailing "\r\n", and with extensions after the
// related address.
TEST(Candidate, ParsesBrowserLines) {
  struct Case {
    const char* text;
    const char* type;
    const char* address;
    uint16_t port;
    const char* raddr;
  };
  const Case cases[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 61665 typ srflx raddr 10.0.0.5 rport 61665 generation 0 "
       "ufrag EsAw network-cost 999",
       "srflx", "203.0.113.7", 61665, "10.0.0.5"},
      {"a=candidate:1 1 UDP 2122252543 10.77.0.2 50000 typ host", "host", "10.77.0.2", 50000, ""},
      {"1 1 udp 41885439 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0\r\n", "relay", "198.51.100.9", 3478,
       "0.0.0.0"},
      {"candidate:3 1 udp 1853824767 192.0.2.44 9 typ prflx", "prflx", "192.0.2.44", 9, ""},
  };
  for (const auto& c : cases) {
    auto cand = Candidate::Parse(c.text);
    ASSERT_TRUE(cand) << c.text << ": " << cand.error().text();
    EXPECT_EQ(cand->type, c.type) << c.text;
    EXPECT_EQ(cand->address, c.address) << c.text;
    EXPECT_EQ(cand->port, c.port) << c.text;
    EXPECT_EQ(cand->related_address, c.raddr) << c.text;
    EXPECT_EQ(cand->component, 1u);
  }
  // Parse sets relay_protocol only for relay candidates; row 2 is the relay one.
  EXPECT_EQ(Candidate::Parse(cases[2].text)->relay_protocol, "udp");
}

// Each line fails a different check: empty text (also all that remains of "a=candidate:" once both
// prefixes go), TCP, IPv6, two .local names, a host name, port 0, a port above 65535, an unknown
// type, a missing "typ" (only seven fields), a priority beyond uint32_t, and an address with a
// leading zero, which the test expects ParseIpv4 to refuse.
TEST(Candidate, RefusesWhatThisStackDoesNotUse) {
  for (const char* text : {
           "",
           "a=candidate:",
           "candidate:1 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active",
           "candidate:1 1 udp 2122262783 2001:db8::1 50000 typ host",
           "candidate:1 1 udp 2122262783 4f1a2b3c-1111-2222-3333-444455556666.local 50000 typ host",
           "candidate:1 1 udp 2122262783 HOST.LOCAL. 50000 typ host",
           "candidate:1 1 udp 2122262783 example.org 50000 typ host",
           "candidate:1 1 udp 2122262783 10.0.0.5 0 typ host",
           "candidate:1 1 udp 2122262783 10.0.0.5 70000 typ host",
           "candidate:1 1 udp 2122262783 10.0.0.5 5000 typ nonsense",
           "candidate:1 1 udp 2122262783 10.0.0.5 5000 host",
           "candidate:1 1 udp 99999999999 10.0.0.5 5000 typ host",
           "candidate:1 1 udp 1 010.0.0.5 5000 typ host",
       }) {
    EXPECT_FALSE(Candidate::Parse(text)) << text;
  }
}

TEST(Candidate, PrintedFormReadsBack) {
  Candidate c;
  c.foundation = "4711";
  // 1694498815 is CandidatePriority(kTypePrefSrflx, 65535): 100 << 24 is 1677721600, plus
  // 0xFFFFFF.
  c.priority = 1694498815;
  c.address = "203.0.113.7";
  c.port = 40000;
  c.type = "srflx";
  c.related_address = "10.77.0.1";
  c.related_port = 50000;
  EXPECT_EQ(c.ToSdp(),
            "candidate:4711 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.77.0.1 rport 50000 generation 0");
  auto back = Candidate::Parse(c.ToSdp());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->foundation, c.foundation);
  EXPECT_EQ(back->priority, c.priority);
  EXPECT_EQ(back->related_port, 50000);

  // With type host the related address and port are left out although they are still set.
  c.type = "host";
  EXPECT_EQ(c.ToSdp(), "candidate:4711 1 udp 1694498815 203.0.113.7 40000 typ host generation 0");
}

// Rows giving only the URL and false rely on the default member values; the accepted rows expect
// default ports 3478 for stun and turn and 5349 for turns, and a transport that does not fit the
// scheme (tcp for turn, udp for turns) is refused.
TEST(ServerUrl, ReadsUsableUrlsOnly) {
  struct Case {
    const char* url;
    bool ok;
    bool turn = false;
    const char* host = "";
    uint16_t port = 0;
    bool tls = false;
  };
  const Case cases[] = {
      {"stun:stun.example.org", true, false, "stun.example.org", 3478},
      {"stun:10.77.0.2:19302", true, false, "10.77.0.2", 19302},
      {"turn:turn.example.org:3479?transport=udp", true, true, "turn.example.org", 3479},
      {"turn:127.0.0.1", true, true, "127.0.0.1", 3478},
      {"turn:turn.example.org?transport=tcp", false},
      {"turns:turn.example.org", true, true, "turn.example.org", 5349, true},
      {"turns:10.77.0.2:443?transport=tcp", true, true, "10.77.0.2", 443, true},
      {"turns:turn.example.org?transport=udp", false},
      {"turns:", false},
      {"TURN:turn.example.org", false},
      {"turn:[2001:db8::1]:3478", false},
      {"stun:printer.local", false},
      {"stun:host:0", false},
      {"stun:host:99999", false},
      {"stun:", false},
      {"stun:bad host", false},
      {"http://example.org", false},
  };
  for (const auto& c : cases) {
    auto u = ParseServerUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->turn, c.turn) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->tls, c.tls) << c.url;
  }
}

TEST(NetUtil, LocalAddressesRespectLoopbackChoice) {
  for (const auto& a : LocalIpv4Addresses(false)) EXPECT_FALSE(a.loopback) << a.name;
  auto with = LocalIpv4Addresses(true);
  EXPECT_TRUE(std::any_of(with.begin(), with.end(), [](const auto& a) { return a.ip == 0x7F000001; }));
}

}  // namespace
}  // namespace orvanta::rtc
