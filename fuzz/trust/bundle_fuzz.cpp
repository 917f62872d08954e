// The bundle envelope and the bundle inside it; the input is also read as a bundle.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trust/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto env = orvanta::trust::ParseBundleEnvelope(text)) {
    (void)orvanta::trust::ParseBundle(orvanta::AsText(env->BundleB64));
  }
  if (auto bundle = orvanta::trust::ParseBundle(text)) {
    (void)bundle->FindCredential(orvanta::ToBytes("x"));
  }
  return 0;
}
