#pragma once
// The computer's inventory: the record, its check, and its encoding into the parts of
// "inventory" messages (gzip at the best level, cut into pieces of 40,960 bytes).
//
// Every member is always written. Lists are std::optional: a list that was never filled
// is written as null, one that was emptied as [].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "json/json.h"

namespace orvanta::protocol {

template <class T>
using InvList = std::optional<std::vector<T>>;

struct InvOS {
  std::string Name, Version, Build, Arch, InstallDate, LastBoot;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field<&InvOS::Name>("name"), Field<&InvOS::Version>("version"),
                        Field<&InvOS::Build>("build"), Field<&InvOS::Arch>("arch"),
                        Field<&InvOS::InstallDate>("install_date"), Field<&InvOS::LastBoot>("last_boot"));
  }
};

struct InvComputer {
  std::string Name, Domain;
  bool InDomain = false;
  std::string Manufacturer, Model, Serial, BIOS, CPU;
  int64_t Cores = 0;
  int64_t Threads = 0;
  uint64_t RAM = 0;
  InvList<std::string> GPUs;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field<&InvComputer::Name>("name"), Field<&InvComputer::Domain>("domain"),
                        Field<&InvComputer::InDomain>("in_domain"), Field<&InvComputer::Manufacturer>("manufacturer"),
                        Field<&InvComputer::Model>("model"), Field<&InvComputer::Serial>("serial"),
                        Field<&InvComputer::BIOS>("bios"), Field<&InvComputer::CPU>("cpu"),
                        Field<&InvComputer::Cores>("cores"), Field<&InvComputer::Threads>("threads"),
                        Field<&InvComputer::RAM>("ram"), Field<&InvComputer::GPUs>("gpus"));
  }
};

struct InvDisk {
  std::string Model;
  uint64_t Size = 0;
  std::string Media;  // "SSD", "HDD" or empty
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&InvDisk::Model>("model"), json::Field<&InvDisk::Size>("size"),
                        json::Field<&InvDisk::Media>("media"));
  }
};

struct InvVolume {
  std::string Mount, Label, FS;
  uint64_t Size = 0;
  uint64_t Free = 0;
  std::string BitLocker;  // "aan", "uit" or empty
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field<&InvVolume::Mount>("mount"), Field<&InvVolume::Label>("label"),
                        Field<&InvVolume::FS>("fs"), Field<&InvVolume::Size>("size"), Field<&InvVolume::Free>("free"),
                        Field<&InvVolume::BitLocker>("bitlocker"));
  }
};

struct InvUser {
  std::string Name, FullName;
  bool Admin = false;
  bool Disabled = false;
  std::string LastLogon;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field<&InvUser::Name>("name"), Field<&InvUser::FullName>("full_name"),
                        Field<&InvUser::Admin>("admin"), Field<&InvUser::Disabled>("disabled"),
                        Field<&InvUser::LastLogon>("last_logon"));
  }
};

struct InvNet {
  std::string Name, MAC;
  InvList<std::string> IPv4, IPv6, Gateway, DNS;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field<&InvNet::Name>("name"), Field<&InvNet::MAC>("mac"), Field<&InvNet::IPv4>("ipv4"),
                        Field<&InvNet::IPv6>("ipv6"), Field<&InvNet::Gateway>("gateway"),
                        Field<&InvNet::DNS>("dns"));
  }
};

struct InvAV {
  std::string Name;
  bool Enabled = false;
  bool UpToDate = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&InvAV::Name>("name"), json::Field<&InvAV::Enabled>("enabled"),
                        json::Field<&InvAV::UpToDate>("up_to_date"));
  }
};

struct InvFirewall {
  std::string Profile;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&InvFirewall::Profile>("profile"), json::Field<&InvFirewall::Enabled>("enabled"));
  }
};

struct InvUpdate {
  std::string ID;
  std::string Installed;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&InvUpdate::ID>("id"), json::Field<&InvUpdate::Installed>("installed"));
  }
};

struct InvSecurity {
  InvList<InvAV> AV;
  InvList<InvFirewall> Firewall;
  InvList<InvUpdate> Updates;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&InvSecurity::AV>("av"), json::Field<&InvSecurity::Firewall>("firewall"),
                        json::Field<&InvSecurity::Updates>("updates"));
  }
};

struct InvHealth {
  uint64_t UptimeSec = 0;
  int64_t Battery = 0;  // -1: no battery; else percent
  bool OnAC = false;
  int64_t CollectSec = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field<&InvHealth::UptimeSec>("uptime_sec"), Field<&InvHealth::Battery>("battery"),
                        Field<&InvHealth::OnAC>("on_ac"), Field<&InvHealth::CollectSec>("collect_sec"));
  }
};

struct InvApp {
  std::string Name, Version, Publisher, Installed;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&InvApp::Name>("name"), json::Field<&InvApp::Version>("version"),
                        json::Field<&InvApp::Publisher>("publisher"), json::Field<&InvApp::Installed>("installed"));
  }
};

struct Inventory {
  std::string MachineID;
  InvOS OS;
  InvComputer Computer;
  InvList<InvDisk> Disks;
  InvList<InvVolume> Volumes;
  InvList<InvUser> Users;
  InvList<std::string> LoggedOn;
  InvList<InvNet> Adapters;
  std::string WiFi;
  InvSecurity Security;
  InvHealth Health;
  InvList<InvApp> Software;
  InvList<std::string> Errors;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field<&Inventory::MachineID>("machine_id"), Field<&Inventory::OS>("os"),
                        Field<&Inventory::Computer>("computer"), Field<&Inventory::Disks>("disks"),
                        Field<&Inventory::Volumes>("volumes"), Field<&Inventory::Users>("users"),
                        Field<&Inventory::LoggedOn>("logged_on"), Field<&Inventory::Adapters>("adapters"),
                        Field<&Inventory::WiFi>("wifi"), Field<&Inventory::Security>("security"),
                        Field<&Inventory::Health>("health"), Field<&Inventory::Software>("software"),
                        Field<&Inventory::Errors>("errors"));
  }
  // The first failing rule's text, or no error.
  orvanta::Error Validate() const;
};

// Empty, or printable text of at most max code points.
bool optText(std::string_view text, size_t max);
// At most max entries, each printable text of at most 256: "<name>: te veel (<n>)" or
// "<name>: ongeldige tekst".
orvanta::Error textList(std::string_view name, const InvList<std::string>& list, size_t max);

// One "inventory" message's payload.
struct InventoryPart {
  int64_t ID = 0;
  int64_t Part = 0;
  int64_t Parts = 0;
  Bytes Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&InventoryPart::ID>("id"), json::Field<&InventoryPart::Part>("part"),
                        json::Field<&InventoryPart::Parts>("parts"), json::Field<&InventoryPart::Data>("data"));
  }
};

inline constexpr size_t kMaxInventoryJSON = 1 << 20;
inline constexpr size_t kInventoryPartSize = 40960;
inline constexpr size_t kMaxInventoryParts = 16;

// Validates the inventory, writes it as JSON, compresses it into one gzip member at
// level 9 and cuts the stream into parts numbered from 0, all carrying `id`.
Result<std::vector<InventoryPart>> EncodeInventory(const Inventory& inv, int64_t id);

// The steps of EncodeInventory after validation, for a JSON text and a compressed
// stream already at hand.
Result<Bytes> GzipInventoryJSON(std::string_view json);
Result<std::vector<InventoryPart>> SplitInventory(std::span<const std::uint8_t> stream, int64_t id);

}  // namespace orvanta::protocol
