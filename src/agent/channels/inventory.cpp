/*
 * Brings a collected inventory within its record's limits and sends it. CleanText reduces any text
 * to one line of kept characters, and cleanList and the local filterList compact lists in place to
 * their first valid entries. Normalize applies these and the numeric clamps field by field, and
 * also orders updates and software. SendInventory collects through the platform's
 * InventoryPlatform capability, fills in the logged-on user, normalises and encodes the record
 * into parts and sends them. It writes one status line per outcome, or stops silently when the
 * session ends or a send fails.
 */
#include "agent/channels/inventory.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/base64url.h"
#include "base/text.h"
#include "base/unicode.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "protocol/messages.h"
#include "protocol/signed.h"

namespace orvanta::agent {

std::string MachineID(std::string_view input) {
  // The digest covers the label-framed message, not the bare input, so the same input under
  // another label gives another id.
  const Bytes framed = protocol::SignedMessage(protocol::kLabelMachine, input);
  const crypto::Digest digest = crypto::Sha256(framed);
  return EncodeB64(digest);
}

std::string CleanText(std::string_view text) {
  std::string out;
  size_t count = 0;
  bool gap = false;  // separators since the last retained character
  // count tracks the code points written, blanks included, against kMaxCleanText.
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    i += d.width;
    // Invalid bytes are skipped without opening a gap, so "a", two invalid bytes and "b" join to
    // "ab".
    if (!d.valid) continue;
    const char32_t r = d.rune;
    const bool keep =
        (IsLetter(r) || IsMark(r) || IsNumber(r) || IsPunct(r) || IsSymbol(r)) && !IsBidiControl(r);
    if (!keep) {
      // A separator opens a gap only once something has been kept, so leading separators leave no
      // blank. A trailing gap is simply never written.
      gap = !out.empty();
      continue;
    }
    // The blank and the character must both fit. With 255 code points written, a gap plus 'y'
    // needs 257 and ends the text; at 254 they fit exactly at 256. Once the text ends, the rest of
    // the input is ignored.
    if (count + (gap ? 2 : 1) > kMaxCleanText) break;
    if (gap) {
      out.push_back(' ');
      ++count;
      gap = false;
    }
    AppendRune(out, r);
    ++count;
  }
  return out;
}

void cleanList(protocol::InvList<std::string>& list, size_t max) {
  if (!list) return;
  size_t n = 0;
  for (std::string& s : *list) {
    std::string c = CleanText(s);
    // Entries beyond max are still cleaned but not kept. An entry only moves to a slot at or
    // before its own, so no unread entry is overwritten.
    if (c.empty() || n >= max) continue;
    (*list)[n++] = std::move(c);
  }
  list->resize(n);
}

namespace {

// Keeps the entries for which keep(entry) holds, in order, at most max of them.
template <typename T, typename Keep>
void filterList(protocol::InvList<T>& list, size_t max, Keep keep) {
  if (!list) return;
  size_t n = 0;
  for (T& e : *list) {
    // keep runs only while there is room. Entries after the first max kept ones are neither kept
    // nor touched by keep.
    if (n >= max || !keep(e)) continue;
    // The address check skips a self-move while nothing earlier has been dropped.
    if (&(*list)[n] != &e) (*list)[n] = std::move(e);
    ++n;
  }
  list->resize(n);
}

size_t runes(std::string_view s) { return RuneCount(s); }

}  // namespace

void Normalize(protocol::Inventory& inv) {
  for (std::string* s : {&inv.OS.Name, &inv.OS.Version, &inv.OS.Build, &inv.OS.Arch, &inv.OS.InstallDate,
                         &inv.OS.LastBoot, &inv.Computer.Name, &inv.Computer.Domain, &inv.Computer.Manufacturer,
                         &inv.Computer.Model, &inv.Computer.Serial, &inv.Computer.BIOS, &inv.Computer.CPU}) {
    *s = CleanText(*s);
  }
  inv.Computer.Cores = clampInt(inv.Computer.Cores, 0, 4096);
  inv.Computer.Threads = clampInt(inv.Computer.Threads, 0, 8192);
  cleanList(inv.Computer.GPUs, 8);
  inv.WiFi = CleanText(inv.WiFi);
  cleanList(inv.LoggedOn, 32);
  cleanList(inv.Errors, 32);

  filterList(inv.Disks, 32, [](protocol::InvDisk& d) {
    // Only the exact strings "SSD" and "HDD" survive; any other spelling, "ssd" included, is
    // cleared.
    if (d.Media != "SSD" && d.Media != "HDD") d.Media.clear();
    d.Model = CleanText(d.Model);
    return true;
  });
  filterList(inv.Volumes, 64, [](protocol::InvVolume& v) {
    v.Mount = CleanText(v.Mount);
    v.Label = CleanText(v.Label);
    v.FS = CleanText(v.FS);
    // Free space is capped at the size: free 11 on size 10 becomes 10.
    if (v.Free > v.Size) v.Free = v.Size;
    // Only the two accepted spellings survive; any other value is cleared.
    if (v.BitLocker != "aan" && v.BitLocker != "uit") v.BitLocker.clear();
    return true;
  });
  filterList(inv.Users, 200, [](protocol::InvUser& u) {
    u.Name = CleanText(u.Name);
    if (u.Name.empty()) return false;
    u.FullName = CleanText(u.FullName);
    u.LastLogon = CleanText(u.LastLogon);
    return true;
  });
  filterList(inv.Adapters, 32, [](protocol::InvNet& a) {
    a.Name = CleanText(a.Name);
    a.MAC = CleanText(a.MAC);
    cleanList(a.IPv4, 16);
    cleanList(a.IPv6, 16);
    cleanList(a.Gateway, 16);
    cleanList(a.DNS, 16);
    return true;
  });
  filterList(inv.Security.AV, 8, [](protocol::InvAV& a) {
    a.Name = CleanText(a.Name);
    return !a.Name.empty();
  });
  filterList(inv.Security.Firewall, 4, [](protocol::InvFirewall& f) {
    f.Profile = CleanText(f.Profile);
    // A profile over 32 code points drops the whole entry.
    return !f.Profile.empty() && runes(f.Profile) <= 32;
  });
  if (inv.Security.Updates) {
    // Sorts newest first by the raw Installed text, so the 50 kept are the latest. The sort is
    // stable, and an empty date sorts last: 2024-02-01, then 2023-01-05, then the undated one.
    std::stable_sort(inv.Security.Updates->begin(), inv.Security.Updates->end(),
                     [](const protocol::InvUpdate& a, const protocol::InvUpdate& b) { return a.Installed > b.Installed; });
  }
  filterList(inv.Security.Updates, 50, [](protocol::InvUpdate& u) {
    u.ID = CleanText(u.ID);
    if (u.ID.empty() || runes(u.ID) > 32) return false;
    u.Installed = CleanText(u.Installed);
    return true;
  });
  if (inv.Health.Battery < 0) inv.Health.Battery = -1;
  if (inv.Health.Battery > 100) inv.Health.Battery = 100;
  inv.Health.CollectSec = clampInt(inv.Health.CollectSec, 0, 600);

  if (inv.Software) {
    std::set<std::string, std::less<>> seen;
    // Duplicates are dropped by lowercased name plus exact version. The zero byte cannot occur in
    // cleaned text, so it keeps name and version apart. Of Alpha/2 and ALPHA/2 only the first
    // stays, while alpha/3 is kept.
    filterList(inv.Software, SIZE_MAX, [&seen](protocol::InvApp& a) {
      a.Name = CleanText(a.Name);
      a.Version = CleanText(a.Version);
      a.Publisher = CleanText(a.Publisher);
      a.Installed = CleanText(a.Installed);
      if (a.Name.empty()) return false;
      std::string key = LowerText(a.Name);
      key.push_back('\0');
      key += a.Version;
      return seen.insert(std::move(key)).second;
    });
    std::vector<protocol::InvApp>& apps = *inv.Software;
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(apps.size());
    for (size_t i = 0; i < apps.size(); ++i) order.emplace_back(LowerText(apps[i].Name), i);
    // The stable sort on the lowercased name keeps first-seen order among equal names, so Alpha/2
    // stays before alpha/3. Only the first 3000 in that order are moved into the result.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<protocol::InvApp> sorted;
    sorted.reserve(std::min<size_t>(apps.size(), 3000));
    for (size_t k = 0; k < order.size() && k < 3000; ++k) sorted.push_back(std::move(apps[order[k].second]));
    // Taken before apps is replaced. A second Normalize sees exactly 3000 entries and adds no
    // second note.
    const bool cut = apps.size() > 3000;
    apps = std::move(sorted);
    if (cut) {
      // Room for the note, so that the record still passes its 32-line check.
      if (!inv.Errors) inv.Errors.emplace();
      // 31 error lines plus the note make 32, so 40 collected errors end as their first 31 and the
      // note.
      if (inv.Errors->size() > 31) inv.Errors->resize(31);
      inv.Errors->emplace_back(kSoftwareCut);
    }
  }
}

void SendInventory(RunLink& run, std::span<const uint8_t> sid, std::stop_token done) {
  const Options& o = run.options();
  auto* cap = CapabilityOf<InventoryPlatform>(o.Platform.get());
  if (cap == nullptr) return;
  auto out = [&o](const std::string& text) {
    if (o.Out) o.Out->Write(text);
  };
  Result<InventoryPlatform::Collected> got = cap->Inventory(done, kInventoryLimit);
  // A collection can return a result that carries an error of its own; both kinds of failure end
  // at the next check.
  Error err = got ? got->error : got.error();
  // A collection that returned while the session was ending is discarded as if it had failed.
  if (!err && done.stop_requested()) err = Error(std::string(protocol::kSessionEnded));
  if (err) return out("[pc-gegevens] niet verzameld: " + err.text() + "\n");
  protocol::Inventory& inv = got->inventory;
  // The fallback user goes in before Normalize, so it is cleaned and limited like collected names.
  if ((!inv.LoggedOn || inv.LoggedOn->empty()) && !o.User.empty()) inv.LoggedOn.emplace({o.User});
  Normalize(inv);
  Result<std::vector<protocol::InventoryPart>> parts = protocol::EncodeInventory(inv, 1);
  if (!parts) return out("[pc-gegevens] niet verstuurd: " + parts.error().text() + "\n");
  size_t bytes = 0;
  for (const protocol::InventoryPart& part : *parts) {
    // From here on, a stopped session, an encoding failure or a failed send ends the worker
    // without a line; parts already sent stay sent.
    if (done.stop_requested()) return;
    Result<std::string> payload = json::Encode(part);
    if (!payload) return;
    // SendRaw's Error is set on failure.
    if (run.SendRaw(protocol::kInventory, sid, std::move(*payload))) return;
    // bytes sums the part data, not the JSON payloads around it.
    bytes += part.Data.size();
  }
  char line[200];
  std::snprintf(line, sizeof line, "[pc-gegevens] verstuurd: %zu programma's, %zu gebruikers, %zu bytes in %zu delen\n",
                inv.Software ? inv.Software->size() : 0, inv.Users ? inv.Users->size() : 0, bytes, parts->size());
  out(line);
}

}  // namespace orvanta::agent
