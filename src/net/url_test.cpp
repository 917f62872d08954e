/*
 * Table tests for ParseUrl: accepted forms with every parsed field and the Host header, and
 * refused forms whose error must start with the shared prefix.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace orvanta::net {
namespace {

// Covers case folding, a dropped fragment, an explicit default port, a bare query and IPv4 and
// IPv6 literals.
TEST(ParseUrl, AcceptsTheDialledForms) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    bool ip;
    const char* host_header;
  };
  const Case cases[] = {
      {"wss://rv.example.net/agent", "wss", "rv.example.net", 443, "/agent", false, "rv.example.net"},
      {"WSS://RV.Example.NET:8443/agent?x=1#frag", "wss", "rv.example.net", 8443, "/agent?x=1", false,
       "rv.example.net:8443"},
      {"https://example.net", "https", "example.net", 443, "/", false, "example.net"},
      {"https://example.net:443?q", "https", "example.net", 443, "/?q", false, "example.net"},
      {"ws://127.0.0.1:9000/a", "ws", "127.0.0.1", 9000, "/a", true, "127.0.0.1:9000"},
      {"wss://[::1]:4433/agent", "wss", "::1", 4433, "/agent", true, "[::1]:4433"},
  };
  for (const Case& c : cases) {
    // One test runs every case, so the trace names which text failed.
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    // ASSERT leaves the whole test on failure, so an empty result is never dereferenced below.
    ASSERT_TRUE(url.has_value()) << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->ip_literal, c.ip);
    EXPECT_EQ(url->HostHeader(), c.host_header);
  }
}

// Includes CR LF in the path and IPv6 zones in every spelling, all of which must fail.
TEST(ParseUrl, RefusesWhatCouldMisdirectTheRequest) {
  const char* bad[] = {
      "rv.example.net/agent",             // no scheme
      "http://example.net/",              // scheme not served
      "ftp://example.net/",               //
      "wss://user:pw@example.net/agent",  // user information
      "wss:///agent",                     // empty host
      "wss://example.net:0/",             // port out of range
      "wss://example.net:65536/",         //
      "wss://example.net:/",              // empty port
      "wss://example.net:12a/",           //
      "wss://exa mple.net/",              // blank in host
      "wss://example.net/a b",            // blank in path
      "wss://example.net/a\r\nX: y",      // header injection
      "wss://[::1/agent",                 // unclosed bracket
      "wss://[fe80::1%eth0]/",            // zone, by name
      "wss://[fe80::1%ov-no-such-card]/", // a name no card bears
      "wss://[fe80::1%0]/",               // zone 0
      "wss://[fe80::1%25eth0]/",          // zone, percent-encoded
      "wss://[::1]x/",                    //
  };
  for (const char* text : bad) {
    auto url = ParseUrl(text);
    EXPECT_FALSE(url.has_value()) << text;
    if (!url) {
      // rfind at position 0 returning 0 checks that the message starts with the prefix.
      EXPECT_EQ(url.error().text().rfind("ongeldige url", 0), 0u) << url.error().text();
    }
  }
}

}  // namespace
}  // namespace orvanta::net
