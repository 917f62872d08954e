/*
 * Streams the label, one zero byte and the document through a single SHA-256 pass without copying
 * the document; the zero byte marks where the label ends.
 */
#include "trust/labels.h"

namespace orvanta::trust {

crypto::Digest LabelledDigest(std::string_view label, std::span<const uint8_t> document) {
  static constexpr uint8_t kZero[1] = {0};
  return crypto::Sha256Hasher().Update(label).Update(kZero).Update(document).Final();
}

}  // namespace orvanta::trust

