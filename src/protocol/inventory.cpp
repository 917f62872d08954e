/*
 * Checks an inventory record against fixed limits and turns it into the payloads of inventory
 * messages. EncodeInventory runs the steps in order. Validate stops at the first broken rule, and
 * the record is then written as JSON and capped at kMaxInventoryJSON bytes. GzipInventoryJSON
 * compresses it into one gzip member, and SplitInventory cuts that stream into numbered parts. The
 * helpers Count and Items let null lists be checked exactly like empty ones.
 */
#include "protocol/inventory.h"

#include <zlib.h>

#include "base/text.h"

namespace orvanta::protocol {

namespace {

using orvanta::Error;

// The default longest text, in code points, for most single-line fields.
constexpr size_t kText = 256;

template <class T>
size_t Count(const InvList<T>& l) {
  // A null list counts as zero entries.
  return l ? l->size() : 0;
}

template <class T>
std::span<const T> Items(const InvList<T>& l) {
  // A null list yields an empty span, so the loops in Validate skip it.
  return l ? std::span<const T>(*l) : std::span<const T>();
}

bool ValidMachineID(std::string_view id) {
  // The id must be exactly 43 characters, each a letter, digit, '-' or '_'.
  if (id.size() != 43) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// An empty text passes here but not through PrintableText alone.
bool optText(std::string_view text, size_t max) { return text.empty() || PrintableText(text, max); }

Error textList(std::string_view name, const InvList<std::string>& list, size_t max) {
  // The count is checked before the entries, so an over-long list reports its size without any
  // text being examined. Nine GPUs, for example, give the count 9.
  if (Count(list) > max) {
    return Error(std::string(name) + ": te veel (" + std::to_string(Count(list)) + ")");
  }
  // Entries go through PrintableText directly, so an empty entry fails. Each entry is capped at
  // kText whatever the list's max.
  for (const std::string& s : Items(list)) {
    if (!PrintableText(s, kText)) return Error(std::string(name) + ": ongeldige tekst");
  }
  return {};
}

Error Inventory::Validate() const {
  // The order of these checks decides which message comes back when several rules are broken. The
  // machine id is checked first.
  if (!ValidMachineID(MachineID)) return Error("machine_id ongeldig");
  for (const std::string* s : {&OS.Name, &OS.Version, &OS.Build, &OS.Arch, &OS.InstallDate, &OS.LastBoot,
                               &Computer.Name, &Computer.Domain, &Computer.Manufacturer, &Computer.Model,
                               &Computer.Serial, &Computer.BIOS, &Computer.CPU, &WiFi}) {
    if (!optText(*s, kText)) return Error("ongeldige tekst in os of computer");
  }
  // The casts turn a negative count into a huge unsigned value. A count of -1 becomes 2^64 - 1 and
  // fails the same test as an over-large one.
  if (static_cast<uint64_t>(Computer.Cores) > 4096 || static_cast<uint64_t>(Computer.Threads) > 8192) {
    return Error("cores ongeldig");
  }
  if (Error err = textList("gpus", Computer.GPUs, 8)) return err;
  if (Error err = textList("logged_on", LoggedOn, 32)) return err;
  if (Error err = textList("errors", Errors, 32)) return err;
  // The counts of the lists of records are all checked before any of their entries.
  if (Count(Disks) > 32 || Count(Volumes) > 64 || Count(Users) > 200 || Count(Adapters) > 32 ||
      Count(Software) > 3000) {
    return Error("te veel elementen in een lijst");
  }
  for (const InvDisk& d : Items(Disks)) {
    // Media, and BitLocker below, accept only the exact-case texts or empty.
    if (!optText(d.Model, kText) || !(d.Media.empty() || d.Media == "SSD" || d.Media == "HDD")) {
      return Error("disks: ongeldig");
    }
  }
  for (const InvVolume& v : Items(Volumes)) {
    if (!optText(v.Mount, kText) || !optText(v.Label, kText) || !optText(v.FS, kText) || v.Size < v.Free ||
        !(v.BitLocker.empty() || v.BitLocker == "aan" || v.BitLocker == "uit")) {
      return Error("volumes: ongeldig");
    }
  }
  for (const InvUser& u : Items(Users)) {
    // Unlike the other user fields, the name must be non-empty.
    if (!PrintableText(u.Name, kText) || !optText(u.FullName, kText) || !optText(u.LastLogon, kText)) {
      return Error("users: ongeldig");
    }
  }
  for (const InvNet& n : Items(Adapters)) {
    if (!optText(n.Name, kText) || !optText(n.MAC, kText)) return Error("adapters: ongeldig");
    for (const InvList<std::string>* l : {&n.IPv4, &n.IPv6, &n.Gateway, &n.DNS}) {
      // Each address list of each adapter takes at most 16 entries and reports under the
      // "adapters" prefix.
      if (Error err = textList("adapters", *l, 16)) return err;
    }
  }
  if (Count(Security.AV) > 8 || Count(Security.Firewall) > 4 || Count(Security.Updates) > 50) {
    return Error("security: te veel");
  }
  for (const InvAV& a : Items(Security.AV)) {
    if (!PrintableText(a.Name, kText)) return Error("av: ongeldig");
  }
  for (const InvFirewall& f : Items(Security.Firewall)) {
    if (!PrintableText(f.Profile, 32)) return Error("firewall: ongeldig");
  }
  for (const InvUpdate& u : Items(Security.Updates)) {
    if (!PrintableText(u.ID, 32) || !optText(u.Installed, kText)) return Error("updates: ongeldig");
  }
  // Battery runs from -1 to 100 and CollectSec from 0 to 600, both ends included.
  if (Health.Battery < -1 || Health.Battery > 100 || Health.CollectSec < 0 || Health.CollectSec > 600) {
    return Error("health: ongeldig");
  }
  for (const InvApp& a : Items(Software)) {
    if (!PrintableText(a.Name, kText) || !optText(a.Version, kText) || !optText(a.Publisher, kText) ||
        !optText(a.Installed, kText)) {
      return Error("software: ongeldig");
    }
  }
  return {};
}

Result<Bytes> GzipInventoryJSON(std::string_view json) {
  z_stream z{};
  // 15 window bits plus 16: a gzip member. The header carries no name, comment or time,
  // and "unknown" as its system, so both builds write the same bytes.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("compressie mislukt");
  }
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&z, &header);
  // The buffer holds deflateBound's worst case plus 32 spare bytes, so the single Z_FINISH call
  // below is expected to finish the stream. If it does not, rc is not Z_STREAM_END and the call
  // fails.
  Bytes out(deflateBound(&z, static_cast<uLong>(json.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
  z.avail_in = static_cast<uInt>(json.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Trimming to total_out and ending the stream happen before the result check, so the zlib state
  // is released on failure too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("compressie mislukt");
  return out;
}

Result<std::vector<InventoryPart>> SplitInventory(std::span<const std::uint8_t> stream, int64_t id) {
  const size_t n = stream.size();
  // The division rounds up: 40961 bytes give (40961 + 40959) / 40960 = 2 parts, the second holding
  // 1 byte. An empty stream gives zero parts.
  const size_t count = (n + kInventoryPartSize - 1) / kInventoryPartSize;
  // Sixteen parts of 40960 bytes allow at most 655360 compressed bytes.
  if (count > kMaxInventoryParts) return Fail("pc-gegevens te groot na compressie");
  std::vector<InventoryPart> parts(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t begin = i * kInventoryPartSize;
    // Only the last part can be shorter than kInventoryPartSize.
    const size_t end = std::min(begin + kInventoryPartSize, n);
    parts[i].ID = id;
    parts[i].Part = static_cast<int64_t>(i);
    parts[i].Parts = static_cast<int64_t>(count);
    parts[i].Data.assign(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                         stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return parts;
}

Result<std::vector<InventoryPart>> EncodeInventory(const Inventory& inv, int64_t id) {
  if (Error err = inv.Validate()) return Fail(err);
  Result<std::string> text = json::Encode(inv);
  if (!text) return Fail(text.error());
  // This limit applies to the uncompressed JSON. SplitInventory limits the compressed size
  // separately.
  if (text->size() > kMaxInventoryJSON) return Fail("pc-gegevens te groot");
  Result<Bytes> stream = GzipInventoryJSON(*text);
  if (!stream) return Fail(stream.error());
  return SplitInventory(*stream, id);
}

}  // namespace orvanta::protocol
