/*
 * Builds the compact host health summary from a full inventory and checks a summary's limits.
 * HealthFromInventory trims rather than fails: it canonicalises MAC and IPv4 texts, cuts names to
 * a code-point length, and drops entries that are unusable or past each list's cap. Validate
 * refuses any record that breaks the same caps or is not in canonical form.
 */
#include "protocol/health.h"

#include "base/text.h"
#include "base/unicode.h"
#include "protocol/address.h"

namespace orvanta::protocol {

namespace {

using orvanta::Error;

// The first `n` code points of s (invalid bytes count as one each).
std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Stepping by each decoded width keeps multi-byte characters whole. For "éa" with n = 1, the cut
  // stops after the two bytes of "é".
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).width;
  return s.substr(0, i);
}

void TakeIPv4(const InvList<std::string>& from, std::vector<std::string>& to) {
  if (!from) return;
  for (const std::string& s : *from) {
    // Only entries that parse count toward the cap of four. The cap is checked before parsing, so
    // every later entry is ignored.
    if (to.size() >= 4) return;
    if (auto ip = ParseIPv4(s)) to.push_back(FormatIPv4(*ip));
  }
}

}  // namespace

HostHealth HealthFromInventory(const Inventory& inv) {
  HostHealth h;
  if (inv.Adapters) {
    for (const InvNet& n : *inv.Adapters) {
      // The cap of eight counts usable adapters only; skipped adapters take no slot.
      if (h.Nets.size() >= 8) break;
      const std::optional<MAC> mac = ParseMAC(n.MAC);
      if (!mac) continue;
      const std::string canonical = FormatMAC(*mac);
      // Parsing accepts several MAC notations, but only the canonical text that ValidMAC accepts
      // is stored.
      if (!ValidMAC(canonical)) continue;
      HealthNet net;
      net.MAC = canonical;
      TakeIPv4(n.IPv4, net.IPv4);
      TakeIPv4(n.Gateway, net.GW);
      h.Nets.push_back(std::move(net));
    }
  }
  if (inv.Volumes) {
    for (const InvVolume& v : *inv.Volumes) {
      const std::string_view mount = CutRunes(v.Mount, 64);
      // The mount is cut before the checks, so an over-long mount is shortened and kept, not
      // dropped. A zero size or more free than size drops the volume, and `continue` rather than
      // `break` keeps scanning past a full list.
      if (mount.empty() || v.Size == 0 || v.Free > v.Size || h.Vols.size() >= 32 || !PrintableText(mount, 64)) {
        continue;
      }
      h.Vols.push_back(HealthVol{std::string(mount), v.Size, v.Free});
    }
  }
  if (inv.Security.AV) {
    for (const InvAV& a : *inv.Security.AV) {
      const std::string_view name = CutRunes(a.Name, 80);
      if (name.empty() || h.AV.size() >= 8 || !PrintableText(name, 80)) continue;
      h.AV.push_back(HealthAV{std::string(name), a.Enabled});
    }
  }
  return h;
}

Error HostHealth::Validate() const {
  if (Vols.size() > 32 || AV.size() > 8) return Error("host_health: te veel regels");
  for (const HealthVol& v : Vols) {
    if (!PrintableText(v.Mount, 64) || v.Size < v.Free || v.Size > kMaxHealthVolume) {
      return Error("host_health: volume ongeldig");
    }
  }
  for (const HealthAV& a : AV) {
    if (!PrintableText(a.Name, 80)) return Error("host_health: virusscanner ongeldig");
  }
  if (Nets.size() > 8) return Error("host_health: te veel netwerkkaarten");
  for (const HealthNet& n : Nets) {
    if (!ValidMAC(n.MAC) || n.IPv4.size() > 4 || n.GW.size() > 4) return Error("host_health: netwerkkaart ongeldig");
    for (const std::vector<std::string>* list : {&n.IPv4, &n.GW}) {
      for (const std::string& s : *list) {
        const std::optional<IPv4> ip = ParseIPv4(s);
        // Round-tripping through FormatIPv4 rejects any text that parses but differs from the
        // canonical form HealthFromInventory writes.
        if (!ip || FormatIPv4(*ip) != s) return Error("host_health: IPv4-adres ongeldig");
      }
    }
  }
  return {};
}

}  // namespace orvanta::protocol
