/*
 * Holds the stateless checks behind a session's set-up: it filters the offer's TURN URLs by scheme
 * and allowed host into one ICE server, takes the agent's single DTLS fingerprint from its own
 * answer SDP, matches the console's certificate hash against the signed fingerprint, and formats a
 * session's length. Each function only reads its inputs and returns a value, an optional or a
 * Result, so the caller decides what a refusal means.
 */
#include "agent/session/answer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "crypto/crypto.h"
#include "trust/sdp.h"

namespace orvanta::agent {
namespace {

// The bytes go through unsigned char so that std::tolower stays defined above 0x7f; strings of
// different lengths compare unequal.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The host name of "host", "host:port" or "[v6]:port"; nullopt when it does not read as
// the host-and-port part of a URL.
std::optional<std::string_view> HostOf(std::string_view hostport) {
  std::string_view host, port;
  // A bracketed host such as "[::1]:3478" yields host "::1" and port "3478"; any text after ']'
  // that does not start with ':' is refused.
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Without brackets the first colon splits, so "a:1:2" gets port "1:2", which then fails the
    // digit check.
    const size_t colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  // An empty port, as in "host:", passes because all_of over nothing is true; the character test
  // refuses user info ("user@host"), paths, fragments and percent escapes.
  if (!std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  const bool bad = std::ranges::any_of(host, [](unsigned char c) {
    return c <= ' ' || c >= 0x7f || c == '/' || c == '@' || c == '#' || c == '\\' || c == '%';
  });
  if (bad) return std::nullopt;
  return host;
}

}  // namespace

bool TurnHostAllowed(std::string_view url, std::span<const std::string> allowed) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  // The scheme compare is case-sensitive, so "TURN:" is refused even when every host is allowed.
  if (scheme != "turn" && scheme != "turns" && scheme != "stun") return false;
  if (allowed.empty()) return true;
  std::string_view rest = url.substr(colon + 1);
  // The query is dropped before the host is read: "turns:TURN.example.TEST:5349?transport=tcp"
  // leaves host "TURN.example.TEST", which EqualFold matches against "turn.example.test".
  rest = rest.substr(0, rest.find('?'));
  const std::optional<std::string_view> host = HostOf(rest);
  if (!host) return false;
  return std::ranges::any_of(allowed, [&](const std::string& name) { return EqualFold(*host, name); });
}

std::optional<IceServer> IceServers(const std::optional<protocol::TURN>& turn, std::span<const std::string> allowed) {
  if (!turn) return std::nullopt;
  IceServer server;
  for (const std::string& url : turn->URLs) {
    // Only kept URLs count toward the cap, so refused URLs early in the list do not use up any of
    // the four slots.
    if (server.urls.size() == kMaxTURNURLs) break;
    if (TurnHostAllowed(url, allowed)) server.urls.push_back(url);
  }
  // Exactly 128 bytes is still accepted; the limits apply to the user name and the credential
  // separately.
  if (server.urls.empty() || turn->Username.size() > kMaxTURNSecret || turn->Credential.size() > kMaxTURNSecret)
    return std::nullopt;
  server.username = turn->Username;
  server.credential = turn->Credential;
  return server;
}

Result<Bytes> OwnFingerprint(std::string_view answer_sdp) {
  Result<std::vector<trust::Fingerprint32>> fps = trust::SDPFingerprints(answer_sdp);
  if (!fps) return Fail(Error::Wrap("eigen fingerprint", fps.error()));
  // Every fingerprint found in the SDP must equal the first one, so the answer names a single
  // certificate.
  for (const trust::Fingerprint32& fp : *fps)
    if (fp != fps->front()) return Fail("eigen answer bevat verschillende fingerprints");
  return Bytes(fps->front().begin(), fps->front().end());
}

std::optional<trust::Reject> CheckConsoleCert(std::span<const uint8_t> cert, std::span<const uint8_t> expected) {
  if (cert.empty()) return trust::Reject{"C13", "fingerprint_mismatch", "geen certificaat van de console"};
  const crypto::Digest got = crypto::Sha256(crypto::ByteView(cert.data(), cert.size()));
  // An expected value of the wrong length, empty or 31 bytes, gets the same mismatch refusal
  // without any compare.
  if (expected.size() != got.size() || !std::ranges::equal(got, expected)) return ConsoleCertMismatch();
  return std::nullopt;
}

trust::Reject ConsoleCertMismatch() {
  return trust::Reject{"C13", "fingerprint_mismatch", "certificaat van de console hoort niet bij console_fp"};
}

std::string DurationText(Duration d) {
  // Rounds to the nearest second with llround: 59.5 s becomes 60, giving "1m0s", and 0.4 s gives
  // "0s"; hours are not capped into days.
  const int64_t total = std::llround(std::chrono::duration<double>(d).count());
  const int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[64];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%lldh%lldm%llds", static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(s));
  else if (m > 0)
    std::snprintf(buf, sizeof buf, "%lldm%llds", static_cast<long long>(m), static_cast<long long>(s));
  else
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  return buf;
}

}  // namespace orvanta::agent
