/*
 * Extracts the SHA-256 DTLS fingerprints from an SDP text, one line at a time. SDPFingerprints
 * splits on line feeds and drops a trailing carriage return. Any line that mentions "fingerprint"
 * in any case must then pass a strict check: the exact lower-case prefix, "sha-256" in any case,
 * and exactly 32 colon-separated hex pairs. The first bad line ends the scan with an error, and an
 * SDP with no fingerprint line is refused too.
 */
#include "trust/sdp.h"

#include <cctype>

namespace orvanta::trust {

namespace {

// kWord is lower case, so only the line side is folded. For example, "a=x-FINGERPRINT-hint:1"
// matches at offset 4.
bool ContainsFingerprintAnyCase(std::string_view line) {
  static constexpr std::string_view kWord = "fingerprint";
  if (line.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= line.size(); ++i) {
    size_t j = 0;
    while (j < kWord.size() && std::tolower(static_cast<unsigned char>(line[i + j])) == kWord[j]) ++j;
    if (j == kWord.size()) return true;
  }
  return false;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns -1 for any character outside 0-9, a-f and A-F; the caller treats that as a malformed
// pair.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 pairs take 31 colons, so the byte count is the colon count plus one.
Result<Fingerprint32> parseFingerprintHex(std::string_view text) {
  // Count the parts first: a wrong count is reported before a malformed pair.
  size_t parts = 1;
  for (char c : text) parts += c == ':';
  if (parts != 32) return Fail("sha-256-fingerprint heeft geen 32 bytes");
  Fingerprint32 out{};
  for (size_t i = 0; i < 32; ++i) {
    // After the 32nd part, text is empty. Trailing text such as " extra" stays inside the last
    // part, which then has more than two characters and fails as malformed.
    size_t end = text.find(':');
    std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Each part must be exactly two characters: "A" or "ABC" gives -1.
    int hi = part.size() == 2 ? HexDigit(part[0]) : -1;
    int lo = part.size() == 2 ? HexDigit(part[1]) : -1;
    if (hi < 0 || lo < 0) return Fail("ongeldige fingerprint");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

// A last line without a line feed is still read: npos takes the rest of the text as the line, and
// the loop then breaks.
Result<std::vector<Fingerprint32>> SDPFingerprints(std::string_view sdp) {
  static constexpr std::string_view kPrefix = "a=fingerprint:";
  std::vector<Fingerprint32> out;
  while (true) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ContainsFingerprintAnyCase(line)) {
      // The prefix is case-sensitive, so "A=fingerprint:" or "a=Fingerprint:" is refused rather
      // than skipped.
      if (!line.starts_with(kPrefix)) return Fail("onverwachte regel met fingerprint");
      std::string_view rest = line.substr(kPrefix.size());
      size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) return Fail("fingerprint-regel zonder waarde");
      // Only the algorithm name is compared without regard to case.
      if (!EqualsIgnoringCase(rest.substr(0, blank), "sha-256")) return Fail("fingerprint is geen sha-256");
      auto fp = parseFingerprintHex(rest.substr(blank + 1));
      if (!fp) return Fail(fp.error());
      out.push_back(*fp);
    }
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  // Reached only when no line mentioned "fingerprint", since any such line has either added a
  // value or returned an error.
  if (out.empty()) return Fail("geen fingerprint in de SDP");
  return out;
}

}  // namespace orvanta::trust
