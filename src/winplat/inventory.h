#pragma once
// The computer's inventory as Windows gives it: the readers' common output layout, the
// helpers that decode it, and the collection that turns WMI rows, registry values, the
// account list and the wireless networks into a protocol::Inventory. Everything here is
// portable; the Windows readers behind InventorySource live in inventory_win.cpp.
//
// Output layout of every reader: rows separated by 0x1E, the fields of a row by 0x1F, the
// items of a multi-valued field by 0x1D, values in UTF-8 with every byte below 0x20
// turned into a blank, so the separators never occur inside a value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capabilities.h"
#include "base/clock.h"
#include "base/error.h"
#include "protocol/inventory.h"

namespace orvanta::winplat {

inline constexpr char kRowSep = '\x1e';
inline constexpr char kFieldSep = '\x1f';
inline constexpr char kItemSep = '\x1d';

inline constexpr size_t kWmiLimit = 2'097'152;    // bytes of output per query
inline constexpr size_t kUsersLimit = 1'048'576;  // bytes of the account list
inline constexpr size_t kWifiLimit = 4096;        // bytes of the network names
inline constexpr size_t kMaxWmiRows = 5001;
inline constexpr size_t kMaxArrayItems = 65;  // elements of one multi-valued field
inline constexpr size_t kMaxWideUnits = 4096;  // UTF-16 units of one value
inline constexpr size_t kMaxAccounts = 200;
inline constexpr size_t kMaxUninstallKeys = 5000;  // subkeys read per uninstall location
inline constexpr int32_t kReaderOverflow = -2;     // the output reached its limit

// A reader's output: grows from 4096 bytes by doubling, never beyond its limit, and holds
// at most limit - 1 bytes. An append that does not fit sets the failure flag and adds
// nothing; once the flag is set nothing more is added.
class RowWriter {
 public:
  explicit RowWriter(size_t limit) : limit_(limit) {}

  // Before every row but the first: the row separator. Starts the row's fields.
  void Row();
  // Before every field of the row but the first: the field separator.
  void Field();
  // A value: at most 4096 UTF-16 units, bytes below 0x20 as blanks; nothing when empty.
  void Text(std::u16string_view text);
  void Flag(bool on);
  void Signed(int64_t v);
  void Unsigned(uint64_t v);
  // Element `index` of a multi-valued field: the item separator unless it is the first,
  // then the text.
  void Item(size_t index, std::u16string_view text);

  size_t rows() const { return rows_; }
  bool failed() const { return failed_; }
  // The output; the writer is empty afterwards.
  std::string Take();

  // Appends raw bytes (or sets the failure flag).
  void Append(std::string_view bytes);

 private:
  std::string out_;
  size_t limit_;
  size_t rows_ = 0;
  size_t fields_ = 0;
  bool failed_ = false;
};

using Row = std::vector<std::string>;

// The rows of a reader's output; an empty text has none.
std::vector<Row> splitRows(std::string_view text);
// Decimal after trimming white space, with an optional sign; unreadable: 0 and an error.
Result<int64_t> atoi(std::string_view text);
// Decimal after trimming white space, no sign; unreadable: 0 and an error.
Result<uint64_t> atou(std::string_view text);
// A CIM date-time ("yyyymmddHHMMSS.mmmmmm+UUU") as RFC 3339 UTC, or empty.
std::string wmiTime(std::string_view text);
// A month/day/four-digit-year date as yyyy-mm-dd, or empty.
std::string usDate(std::string_view text);
// Seconds since 1970 as RFC 3339 UTC; empty for 0 (never).
std::string unixTime(uint64_t sec);
// Whole seconds from lastBoot (RFC 3339 UTC) to now; 0 when unreadable or in the future.
uint64_t uptimeSec(std::string_view lastBoot, WallTime now);
// Entries trimmed, empty ones dropped, order kept.
std::vector<std::string> nonEmpty(std::vector<std::string> entries);
// A multi-valued field's items, by nonEmpty.
std::vector<std::string> list(std::string_view text);

// The readers' result codes as errors: "wmi 0x…" (unsigned 32-bit) and "code <n>".
Error wmiError(int32_t code);
Error codeError(int32_t code);

// The values of one uninstall entry; an unreadable value is empty or 0.
struct UninstallEntry {
  std::string name, version, publisher, installed, parent;
  uint32_t systemComponent = 0;
};

// Where installed programs are registered: the machine's 64-bit and 32-bit views, then
// the user's own list.
enum class UninstallPlace { Machine64, Machine32, User };

// "DisplayVersion" and "UBR" of the current release, when readable.
struct ReleaseValues {
  std::optional<std::string> displayVersion;
  std::optional<uint32_t> ubr;
};

// The system as the collection reads it. The readers return 0 for success and fill out
// in the layout above; any other result is theirs to explain (wmiError, codeError).
class InventorySource {
 public:
  virtual ~InventorySource() = default;
  virtual int32_t Wmi(std::string_view ns, std::string_view query, std::string_view fields, size_t limit,
                      std::string& out) = 0;
  virtual int32_t Users(size_t limit, std::string& out) = 0;
  // 1 when there is no WLAN service.
  virtual int32_t Wifi(std::string& out) = 0;
  virtual std::optional<std::string> MachineGuid() = 0;
  virtual Result<std::string> Hostname() = 0;
  virtual ReleaseValues Release() = 0;
  // The entries of one place, in the registry's order; none when its key cannot be
  // opened. An error when the user's own list cannot be reached at all (the LocalSystem
  // agent without the session user's hive): the collection then leaves it out and says
  // so.
  virtual Result<std::vector<UninstallEntry>> Uninstall(UninstallPlace place) = 0;
  virtual WallTime Now() = 0;
};

// The error line for the user's program list that could not be read.
inline constexpr std::string_view kUserSoftwareLabel = "software";

// Every source in turn; a failing one adds its error line and the rest goes on.
protocol::Inventory collect(InventorySource& src);
// The programs of the three uninstall places, system components and updates left out.
std::vector<protocol::InvApp> installedSoftware(InventorySource& src, protocol::InvList<std::string>& errors);

// Runs collect on a thread of its own and waits for its record, for the end of limit
// on clock or for stop, whichever comes first; a collection that outlives the wait
// finishes on its thread and is dropped. Fills CollectSec, normalises and validates:
// the record comes back with the validation's error.
Result<agent::InventoryPlatform::Collected> CollectWithin(Clock& clock, std::stop_token stop, Duration limit,
                                                          std::function<protocol::Inventory()> collect);

}  // namespace orvanta::winplat
