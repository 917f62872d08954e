// Offers from the console: read, planned and answered. The answer must read back with
// the offer's sections, and only our own fingerprint lines may hold the word.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/layers/sdp.h"

namespace {

bool HasWord(std::string_view line) {
  static constexpr std::string_view kWord = "fingerprint";
  for (size_t i = 0; i + kWord.size() <= line.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < kWord.size() && same; ++j) same = (line[i + j] | 0x20) == kWord[j];
    if (same) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta::rtc;
  auto offer = ParseOffer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!offer) return 0;
  auto plan = PlanAnswer(*offer);
  if (!plan) return 0;
  AnswerParams params;
  params.ice_ufrag = "abcd";
  params.ice_pwd = "abcdefghijklmnopqrstuvwx";
  params.fingerprint_sha256.assign(32, 0xAB);
  std::string answer = WriteAnswer(*offer, *plan, params);
  auto again = ParseOffer(answer);
  if (!again || again->media.size() != offer->media.size()) __builtin_trap();
  std::string fp_line = "a=fingerprint:sha-256 " + FormatFingerprint(params.fingerprint_sha256);
  size_t start = 0;
  while (start < answer.size()) {
    size_t end = answer.find("\r\n", start);
    if (end == std::string::npos) __builtin_trap();  // every line ends in CRLF
    std::string_view line(answer.data() + start, end - start);
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) __builtin_trap();
    if (HasWord(line) && line != fp_line) __builtin_trap();
    start = end + 2;
  }
  return 0;
}
