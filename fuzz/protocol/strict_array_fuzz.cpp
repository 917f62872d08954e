// A JSON list at the top level, the duplicate-name scan on its own, and strict decoding
// of an object checked against that scan.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "roundtrip.h"
#include "json/json.h"
#include "protocol/messages.h"

using namespace orvanta;

namespace {

struct Element {
  std::string Type;
  uint64_t Serial = 0;
  Bytes Sig;
  json::RawValue Doc;
  std::optional<std::vector<int64_t>> Nums;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Element::Type>("type"), json::Field<&Element::Serial>("serial", json::kOmitEmpty),
                        json::Field<&Element::Sig>("sig", json::kOmitEmpty),
                        json::Field<&Element::Doc>("doc", json::kOmitEmpty),
                        json::Field<&Element::Nums>("nums", json::kOmitEmpty));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Element> elements;
  if (!json::DecodeStrictArray(text, elements)) fuzz::CheckArrayRoundTrip(elements);
  std::vector<json::RawValue> raw;
  if (!json::DecodeStrictArray(text, raw)) {
    for (const json::RawValue& r : raw) {
      if (r.empty()) std::abort();
    }
  }
  const orvanta::Error scan = json::CheckNoDuplicateKeys(text);
  auto names = json::checkNoDuplicateKeys(text);
  // The full check adds only the UTF-8 test to the scan.
  if (!scan && !names) std::abort();
  // Strict decoding of an object reads the text once and runs the scan only after a
  // failure; its result must be the scan's whenever the scan refuses the text, and a
  // text that passes the scan is never refused for a duplicate name or the nesting.
  Element one;
  const orvanta::Error strict = json::DecodeStrict(text, one, {"type"});
  if (scan && strict.text() != scan.text()) std::abort();
  if (!scan && (strict.text().starts_with("dubbele sleutel") || strict.text() == "JSON te diep genest")) std::abort();
  if (!strict && (scan || !names->contains("type"))) std::abort();
  return 0;
}
