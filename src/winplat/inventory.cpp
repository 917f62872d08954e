#include "winplat/inventory.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/channels/inventory.h"
#include "base/cancel.h"
#include "base/rfc3339.h"
#include "base/unicode.h"

namespace orvanta::winplat {

// ---- Output ------------------------------------------------------------------------------

void RowWriter::Append(std::string_view bytes) {
  if (failed_) return;
  if (out_.size() + bytes.size() >= limit_) {
    failed_ = true;
    return;
  }
  const size_t need = out_.size() + bytes.size() + 1;  // with the zero byte after the data
  if (need > out_.capacity()) {
    size_t cap = out_.capacity() < 4096 ? 4096 : out_.capacity();
    while (cap < need) cap *= 2;
    out_.reserve(cap < limit_ ? cap : limit_);
  }
  out_.append(bytes);
}

void RowWriter::Row() {
  if (rows_++ > 0) Append(std::string_view(&kRowSep, 1));
  fields_ = 0;
}

void RowWriter::Field() {
  if (fields_++ > 0) Append(std::string_view(&kFieldSep, 1));
}

void RowWriter::Text(std::u16string_view text) {
  if (failed_ || text.empty()) return;
  std::string s = Utf8FromUtf16(text.substr(0, kMaxWideUnits));
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  Append(s);
}

void RowWriter::Flag(bool on) { Append(on ? "1" : "0"); }

void RowWriter::Signed(int64_t v) {
  char num[32];
  const int n = std::snprintf(num, sizeof num, "%lld", static_cast<long long>(v));
  Append(std::string_view(num, static_cast<size_t>(n)));
}

void RowWriter::Unsigned(uint64_t v) {
  char num[32];
  const int n = std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(v));
  Append(std::string_view(num, static_cast<size_t>(n)));
}

void RowWriter::Item(size_t index, std::u16string_view text) {
  if (index > 0) Append(std::string_view(&kItemSep, 1));
  Text(text);
}

std::string RowWriter::Take() {
  std::string out = std::move(out_);
  out_.clear();
  rows_ = fields_ = 0;
  return out;
}

// ---- Decoding ----------------------------------------------------------------------------

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Exactly n decimal digits at s[pos].
std::optional<unsigned> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

bool validDate(int64_t y, unsigned m, unsigned d) { return m >= 1 && m <= 12 && d >= 1 && d <= daysIn(y, m); }

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the times an RFC 3339 text can hold.
constexpr int64_t kFirstSec = -62'135'596'800;
constexpr int64_t kLastSec = 253'402'300'799;

}  // namespace

std::vector<Row> splitRows(std::string_view text) {
  std::vector<Row> rows;
  if (text.empty()) return rows;
  for (const std::string& row : split(text, kRowSep)) rows.push_back(split(row, kFieldSep));
  return rows;
}

Result<int64_t> atoi(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') s = {};  // one sign only
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return Fail("geen getal");
  return v;
}

Result<uint64_t> atou(std::string_view text) {
  const std::string_view s = trim(text);
  uint64_t v = 0;
  if (s.empty() || s[0] < '0' || s[0] > '9') return Fail("geen getal");
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return Fail("geen getal");
  return v;
}

std::string wmiTime(std::string_view text) {
  if (text.size() < 21) return {};
  const auto y = digits(text, 0, 4), mo = digits(text, 4, 2), d = digits(text, 6, 2), h = digits(text, 8, 2),
             mi = digits(text, 10, 2), s = digits(text, 12, 2);
  if (!y || !mo || !d || !h || !mi || !s || !validDate(*y, *mo, *d) || *h > 23 || *mi > 59 || *s > 59) return {};
  const int64_t offset = atoi(text.substr(21)).value_or(0);  // minutes east of UTC
  if (offset < -100'000 || offset > 100'000) return {};
  const int64_t sec = DaysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s - offset * 60;
  if (sec < kFirstSec || sec > kLastSec) return {};
  return FormatUTC({sec, 0});
}

std::string usDate(std::string_view text) {
  const std::string_view s = trim(text);
  // Month and day of one or two digits, the year of four: "3/14/2024", "03/14/2024".
  size_t pos = 0;
  auto number = [&](size_t most) -> std::optional<unsigned> {
    size_t n = 0;
    while (n < most && pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    const auto v = digits(s, pos, n);
    pos += n;
    return v;
  };
  auto slash = [&] { return pos < s.size() && s[pos++] == '/'; };
  const auto m = number(2);
  if (!m || !slash()) return {};
  const auto d = number(2);
  if (!d || !slash()) return {};
  const size_t yearAt = pos;
  const auto y = number(4);
  if (!y || pos - yearAt != 4 || pos != s.size() || !validDate(*y, *m, *d)) return {};
  char out[40];  // room for any three unsigned values, which the compiler cannot rule out
  std::snprintf(out, sizeof out, "%04u-%02u-%02u", *y, *m, *d);
  return out;
}

std::string unixTime(uint64_t sec) {
  if (sec == 0 || sec > static_cast<uint64_t>(kLastSec)) return {};
  return FormatUTC({static_cast<int64_t>(sec), 0});
}

uint64_t uptimeSec(std::string_view lastBoot, WallTime now) {
  const std::optional<UtcTime> boot = ParseUTC(lastBoot);
  if (!boot) return 0;
  const UtcTime n = ToUtc(now);
  if (n <= *boot) return 0;  // a boot time ahead of the clock
  int64_t sec = n.sec - boot->sec;
  if (n.nsec < boot->nsec) --sec;
  return static_cast<uint64_t>(sec);
}

std::vector<std::string> nonEmpty(std::vector<std::string> entries) {
  size_t n = 0;
  for (std::string& e : entries) {
    const std::string_view t = trim(e);
    if (t.empty()) continue;
    entries[n++] = std::string(t);
  }
  entries.resize(n);
  return entries;
}

std::vector<std::string> list(std::string_view text) { return nonEmpty(split(text, kItemSep)); }

Error wmiError(int32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "wmi %#x", static_cast<unsigned>(static_cast<uint32_t>(code)));
  return Error(text);
}

Error codeError(int32_t code) { return Error("code " + std::to_string(code)); }

// ---- Collection --------------------------------------------------------------------------

namespace {

template <typename T>
void push(protocol::InvList<T>& l, T v) {
  if (!l) l.emplace();
  l->push_back(std::move(v));
}

// A list is set only once something was added to it (an unset one is written as null).
template <typename T>
protocol::InvList<T> filled(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

class Collector {
 public:
  explicit Collector(InventorySource& src) : src_(src) { inv_.Health.Battery = -1; }

  protocol::Inventory Run();

 private:
  // The rows of a query, or nothing after its error line (label empty: no line).
  std::optional<std::vector<Row>> query(std::string_view label, std::string_view ns, std::string_view wql,
                                        std::string_view fields) {
    std::string out;
    const int32_t rc = src_.Wmi(ns, wql, fields, kWmiLimit, out);
    if (rc != 0) {
      if (!label.empty()) fail(label, wmiError(rc));
      return std::nullopt;
    }
    return splitRows(out);
  }
  void fail(std::string_view label, const Error& err) {
    push(inv_.Errors, std::string(label) + ": " + err.text());
  }

  void machine();
  void os();
  void computer();
  void hardware();
  void storage();
  void accounts();
  void network();
  void security();
  void battery();

  InventorySource& src_;
  protocol::Inventory inv_;
};

constexpr std::string_view kCimv2 = "ROOT\\CIMV2";

int64_t num(std::string_view s) { return atoi(s).value_or(0); }
uint64_t unum(std::string_view s) { return atou(s).value_or(0); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Collector::machine() {
  const std::optional<std::string> guid = src_.MachineGuid();
  if (guid && !guid->empty()) {
    inv_.MachineID = agent::MachineID(lower(*guid));
    return;
  }
  inv_.MachineID = agent::MachineID("host:" + lower(src_.Hostname().value_or("")));
  push(inv_.Errors, std::string("machine: geen MachineGuid"));
}

void Collector::os() {
  if (auto rows = query("os", kCimv2,
                        "SELECT Caption,Version,BuildNumber,OSArchitecture,InstallDate,LastBootUpTime FROM "
                        "Win32_OperatingSystem",
                        "Caption,Version,BuildNumber,OSArchitecture,InstallDate,LastBootUpTime");
      rows && !rows->empty() && (*rows)[0].size() == 6) {
    const Row& r = (*rows)[0];
    std::string_view name = r[0];
    if (name.starts_with("Microsoft ")) name.remove_prefix(10);
    inv_.OS.Name = name;
    inv_.OS.Version = r[1];
    inv_.OS.Build = r[2];
    inv_.OS.Arch = r[3];
    inv_.OS.InstallDate = wmiTime(r[4]);
    inv_.OS.LastBoot = wmiTime(r[5]);
    inv_.Health.UptimeSec = uptimeSec(inv_.OS.LastBoot, src_.Now());
  }
  // The release's own name and revision; an empty name keeps the version number.
  const ReleaseValues rel = src_.Release();
  if (rel.displayVersion && !rel.displayVersion->empty()) inv_.OS.Version = *rel.displayVersion;
  if (rel.ubr && !inv_.OS.Build.empty()) inv_.OS.Build += "." + std::to_string(*rel.ubr);
}

void Collector::computer() {
  if (auto rows = query("computer", kCimv2,
                        "SELECT Name,Domain,PartOfDomain,Manufacturer,Model,TotalPhysicalMemory,UserName FROM "
                        "Win32_ComputerSystem",
                        "Name,Domain,PartOfDomain,Manufacturer,Model,TotalPhysicalMemory,UserName");
      rows && !rows->empty() && (*rows)[0].size() == 7) {
    const Row& r = (*rows)[0];
    protocol::InvComputer& c = inv_.Computer;
    c.Name = r[0];
    c.Domain = r[1];
    c.InDomain = r[2] == "1";
    c.Manufacturer = r[3];
    c.Model = r[4];
    c.RAM = unum(r[5]);
    if (!r[6].empty()) push(inv_.LoggedOn, r[6]);
  }
  if (auto rows = query("bios", kCimv2, "SELECT SerialNumber,SMBIOSBIOSVersion FROM Win32_BIOS",
                        "SerialNumber,SMBIOSBIOSVersion");
      rows && !rows->empty() && (*rows)[0].size() == 2) {
    inv_.Computer.Serial = (*rows)[0][0];
    inv_.Computer.BIOS = (*rows)[0][1];
  }
}

void Collector::hardware() {
  if (auto rows = query("cpu", kCimv2, "SELECT Name,NumberOfCores,NumberOfLogicalProcessors FROM Win32_Processor",
                        "Name,NumberOfCores,NumberOfLogicalProcessors")) {
    for (const Row& r : *rows) {
      if (r.size() != 3) continue;
      inv_.Computer.Cores += num(r[1]);
      inv_.Computer.Threads += num(r[2]);
    }
    if (!rows->empty() && (*rows)[0].size() == 3) inv_.Computer.CPU = (*rows)[0][0];
  }
  if (auto rows = query("gpu", kCimv2, "SELECT Name FROM Win32_VideoController", "Name")) {
    for (const Row& r : *rows) push(inv_.Computer.GPUs, r[0]);
  }
}

void Collector::storage() {
  if (auto rows = query("", "ROOT\\Microsoft\\Windows\\Storage", "SELECT FriendlyName,Size,MediaType FROM MSFT_PhysicalDisk",
                        "FriendlyName,Size,MediaType")) {
    for (const Row& r : *rows) {
      if (r.size() != 3) continue;
      push(inv_.Disks, protocol::InvDisk{r[0], unum(r[1]), r[2] == "3" ? "HDD" : r[2] == "4" ? "SSD" : ""});
    }
  } else if (auto rows = query("schijven", kCimv2, "SELECT Model,Size FROM Win32_DiskDrive", "Model,Size")) {
    for (const Row& r : *rows) {
      if (r.size() == 2) push(inv_.Disks, protocol::InvDisk{r[0], unum(r[1]), ""});
    }
  }

  std::map<std::string, std::string> bitlocker;  // upper-cased drive letter -> "aan"/"uit"
  std::string out;
  if (src_.Wmi("ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption",
               "SELECT DriveLetter,ProtectionStatus FROM Win32_EncryptableVolume", "DriveLetter,ProtectionStatus",
               kWmiLimit, out) != 0) {
    push(inv_.Errors, std::string("bitlocker: niet te lezen (beheerdersrechten nodig)"));
  } else {
    for (const Row& r : splitRows(out)) {
      if (r.size() != 2 || r[0].empty() || r[1].size() != 1) continue;
      if (r[1] == "1") bitlocker[upper(r[0])] = "aan";
      if (r[1] == "0") bitlocker[upper(r[0])] = "uit";
    }
  }

  if (auto rows = query("volumes", kCimv2,
                        "SELECT DeviceID,VolumeName,FileSystem,Size,FreeSpace FROM Win32_LogicalDisk WHERE DriveType=3",
                        "DeviceID,VolumeName,FileSystem,Size,FreeSpace")) {
    for (const Row& r : *rows) {
      if (r.size() != 5) continue;
      const auto bl = bitlocker.find(upper(r[0]));
      push(inv_.Volumes, protocol::InvVolume{r[0], r[1], r[2], unum(r[3]), unum(r[4]),
                                             bl == bitlocker.end() ? "" : bl->second});
    }
  }
}

void Collector::accounts() {
  std::string out;
  if (const int32_t rc = src_.Users(kUsersLimit, out); rc != 0) return fail("gebruikers", codeError(rc));
  for (const Row& r : splitRows(out)) {
    if (r.size() != 5) continue;
    push(inv_.Users, protocol::InvUser{r[0], r[1], r[2] == "1", r[3] == "1", unixTime(unum(r[4]))});
  }
}

void Collector::network() {
  if (auto rows = query("netwerk", kCimv2,
                        "SELECT Description,MACAddress,IPAddress,DefaultIPGateway,DNSServerSearchOrder FROM "
                        "Win32_NetworkAdapterConfiguration WHERE IPEnabled=TRUE",
                        "Description,MACAddress,IPAddress,DefaultIPGateway,DNSServerSearchOrder")) {
    for (const Row& r : *rows) {
      if (r.size() != 5) continue;
      protocol::InvNet a;
      a.Name = r[0];
      a.MAC = r[1];
      for (std::string& ip : list(r[2])) {
        protocol::InvList<std::string>& to = ip.find(':') == std::string::npos ? a.IPv4 : a.IPv6;
        push(to, std::move(ip));
      }
      a.Gateway = filled(list(r[3]));
      a.DNS = filled(list(r[4]));
      push(inv_.Adapters, std::move(a));
    }
  }
  std::string out;
  if (src_.Wifi(out) == 0 && !out.empty()) {
    for (const std::string& name : list(out)) inv_.WiFi += (inv_.WiFi.empty() ? "" : ", ") + name;
  }
}

void Collector::security() {
  if (auto rows = query("virusscanner", "ROOT\\SecurityCenter2", "SELECT displayName,productState FROM AntiVirusProduct",
                        "displayName,productState")) {
    for (const Row& r : *rows) {
      if (r.size() != 2) continue;
      const int64_t s = num(r[1]);
      push(inv_.Security.AV, protocol::InvAV{r[0], ((s >> 12) & 15) == 1, ((s >> 4) & 15) == 0});
    }
  }
  if (auto rows = query("firewall", "ROOT\\StandardCimv2", "SELECT Name,Enabled FROM MSFT_NetFirewallProfile",
                        "Name,Enabled")) {
    for (const Row& r : *rows) {
      if (r.size() == 2) push(inv_.Security.Firewall, protocol::InvFirewall{r[0], r[1] == "1"});
    }
  }
  if (auto rows = query("updates", kCimv2, "SELECT HotFixID,InstalledOn FROM Win32_QuickFixEngineering",
                        "HotFixID,InstalledOn")) {
    for (const Row& r : *rows) {
      if (r.size() == 2) push(inv_.Security.Updates, protocol::InvUpdate{r[0], usDate(r[1])});
    }
  }
}

void Collector::battery() {
  if (auto rows = query("", kCimv2, "SELECT EstimatedChargeRemaining,BatteryStatus FROM Win32_Battery",
                        "EstimatedChargeRemaining,BatteryStatus");
      rows && !rows->empty() && (*rows)[0].size() == 2) {
    inv_.Health.Battery = num((*rows)[0][0]);
    inv_.Health.OnAC = (*rows)[0][1] == "2";
  }
}

protocol::Inventory Collector::Run() {
  machine();
  os();
  computer();
  hardware();
  storage();
  accounts();
  network();
  security();
  battery();
  inv_.Software = filled(installedSoftware(src_, inv_.Errors));
  return std::move(inv_);
}

}  // namespace

std::vector<protocol::InvApp> installedSoftware(InventorySource& src, protocol::InvList<std::string>& errors) {
  std::vector<protocol::InvApp> apps;
  for (UninstallPlace place : {UninstallPlace::Machine64, UninstallPlace::Machine32, UninstallPlace::User}) {
    Result<std::vector<UninstallEntry>> entries = src.Uninstall(place);
    if (!entries) {
      push(errors, std::string(kUserSoftwareLabel) + ": " + entries.error().text());
      continue;
    }
    for (UninstallEntry& e : *entries) {
      if (e.name.empty() || e.systemComponent == 1 || !e.parent.empty()) continue;
      apps.push_back({std::move(e.name), std::move(e.version), std::move(e.publisher), std::move(e.installed)});
    }
  }
  return apps;
}

protocol::Inventory collect(InventorySource& src) { return Collector(src).Run(); }

Result<agent::InventoryPlatform::Collected> CollectWithin(Clock& clock, std::stop_token stop, Duration limit,
                                                          std::function<protocol::Inventory()> collect) {
  // Shared with the collecting thread, which may outlive this call.
  struct Shared {
    std::mutex mu;
    std::optional<protocol::Inventory> inv;
    std::stop_source done;
  };
  if (stop.stop_requested()) return Fail("afgebroken");
  auto shared = std::make_shared<Shared>();
  const MonoTime start = clock.Monotonic();
  try {
    std::thread([shared, collect = std::move(collect)] {
      protocol::Inventory inv = collect();
      {
        std::lock_guard lock(shared->mu);
        shared->inv = std::move(inv);
      }
      shared->done.request_stop();
    }).detach();
  } catch (const std::system_error&) {
    return Fail("verzamelen niet gestart");
  }
  {
    AnyStop any(stop, shared->done.get_token());
    clock.SleepFor(limit, any.token());
  }
  agent::InventoryPlatform::Collected c;
  {
    std::lock_guard lock(shared->mu);
    if (!shared->inv) return Fail(stop.stop_requested() ? "afgebroken" : "tijdslimiet overschreden");
    c.inventory = std::move(*shared->inv);
  }
  c.inventory.Health.CollectSec =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Monotonic() - start).count();
  agent::Normalize(c.inventory);
  c.error = c.inventory.Validate();
  return c;
}

}  // namespace orvanta::winplat
