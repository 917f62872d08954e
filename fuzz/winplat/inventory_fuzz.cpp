// The inventory collection over arbitrary reader output: whatever WMI, the account list,
// the WLAN service and the registry hand back, the collected record, once normalised,
// passes the record's validation.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/channels/inventory.h"
#include "winplat/inventory.h"

namespace {

using namespace orvanta;
using namespace orvanta::winplat;

// The input is cut at zero bytes into the answers, in the order the collection asks.
class Source final : public InventorySource {
 public:
  explicit Source(std::string_view data) {
    size_t start = 0;
    while (start <= data.size()) {
      const size_t at = data.find('\0', start);
      parts_.emplace_back(data.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
  }
  int32_t Wmi(std::string_view, std::string_view, std::string_view, size_t, std::string& out) override {
    return answer(out);
  }
  int32_t Users(size_t, std::string& out) override { return answer(out); }
  int32_t Wifi(std::string& out) override { return answer(out); }
  std::optional<std::string> MachineGuid() override { return next(); }
  Result<std::string> Hostname() override { return next(); }
  ReleaseValues Release() override {
    std::string v = next();
    return {v, v.empty() ? std::nullopt : std::optional<uint32_t>(static_cast<uint8_t>(v[0]))};
  }
  Result<std::vector<UninstallEntry>> Uninstall(UninstallPlace) override {
    std::vector<UninstallEntry> out;
    for (const Row& r : splitRows(next())) {
      UninstallEntry e;
      e.name = r[0];
      if (r.size() > 1) e.version = r[1];
      if (r.size() > 2) e.parent = r[2];
      out.push_back(std::move(e));
    }
    return out;
  }
  WallTime Now() override { return WallTime(std::chrono::seconds(1'700'000'000)); }

 private:
  std::string next() { return i_ < parts_.size() ? parts_[i_++] : std::string(); }
  // The first byte of an answer picks success (even) or a failure code.
  int32_t answer(std::string& out) {
    std::string a = next();
    if (!a.empty() && (static_cast<uint8_t>(a[0]) & 1)) return -2;
    out = a.empty() ? a : a.substr(1);
    return 0;
  }
  std::vector<std::string> parts_;
  size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source src(std::string_view(reinterpret_cast<const char*>(data), size));
  protocol::Inventory inv = collect(src);
  agent::Normalize(inv);
  if (inv.Validate()) std::abort();
  return 0;
}
