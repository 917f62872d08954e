// Candidate lines: "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ <type> [raddr <a> rport <p>] [extensions...]".

#include <charconv>
#include <vector>

#include "rtc/layers/ice_candidate.h"
#include "rtc/layers/net_util.h"

namespace orvanta::rtc {

namespace {

// Splits on runs of spaces and tabs and never yields an empty field, so "a  b\t" gives {"a", "b"};
// the views point into text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

template <typename T>
bool Number(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Always prints "udp" and ends with "generation 0"; raddr and rport appear only for a non-host
// type with a related address, and rport is printed even when it is 0.
std::string Candidate::ToSdp() const {
  std::string out = "candidate:" + foundation + " " + std::to_string(component) + " udp " + std::to_string(priority) +
                    " " + address + " " + std::to_string(port) + " typ " + type;
  if (type != "host" && !related_address.empty()) {
    out += " raddr " + related_address + " rport " + std::to_string(related_port);
  }
  out += " generation 0";
  return out;
}

Result<Candidate> Candidate::Parse(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto f = Fields(text);
  if (f.empty()) return Fail("kandidaat: leeg");
  if (f.size() < 8 || f[6] != "typ") return Fail("kandidaat: onvolledig");
  Candidate c;
  c.foundation = std::string(f[0]);
  if (c.foundation.size() > 32) return Fail("kandidaat: ongeldige foundation");
  if (!Number(f[1], c.component) || c.component < 1 || c.component > 256) return Fail("kandidaat: ongeldige component");
  if (!EqualFold(f[2], "udp")) return Fail("kandidaat: alleen UDP wordt ondersteund");
  if (!Number(f[3], c.priority)) return Fail("kandidaat: ongeldige prioriteit");
  if (IsMdnsName(f[4])) return Fail("kandidaat: .local-namen worden niet opgezocht");
  if (!ParseIpv4(f[4])) return Fail("kandidaat: alleen IPv4-adressen worden ondersteund");
  c.address = std::string(f[4]);
  if (!Number(f[5], c.port) || c.port == 0) return Fail("kandidaat: ongeldige poort");
  std::string_view type = f[7];
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return Fail("kandidaat: onbekend type");
  c.type = std::string(type);
  // The fields after the type are read as key/value pairs from index 8, so "generation 0 ufrag
  // EsAw" skips two pairs; a lone last key is ignored, and a raddr that ParseIpv4 refuses or an
  // unreadable rport leaves the field empty or 0 without failing the parse.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") {
      if (ParseIpv4(f[i + 1])) c.related_address = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      uint16_t p = 0;
      if (Number(f[i + 1], p)) c.related_port = p;
    }
  }
  // Only UDP passes the transport check, so a relay candidate's protocol is recorded as "udp".
  if (c.type == "relay") c.relay_protocol = "udp";
  return c;
}

}  // namespace orvanta::rtc
