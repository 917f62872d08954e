#include "update/update_testing.h"

#include <algorithm>

#include "base/base64url.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "protocol/signed.h"

namespace orvanta::update::testing {

namespace {

std::string text(std::string_view s) {
  auto quoted = json::Encode(std::string(s));
  return quoted ? *quoted : std::string("\"\"");
}

}  // namespace

std::string ManifestSpec::Json() const {
  std::string out = "{\"type\":" + text(type) + ",\"v\":" + std::to_string(v) + ",\"product\":" + text(product) +
                    ",\"version\":" + text(version) + ",\"url\":" + text(url) + ",\"sha256\":\"" +
                    EncodeB64(sha256) + "\",\"size\":" + std::to_string(size) + ",\"created\":" + text(created);
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

ManifestSpec& ManifestSpec::For(std::string_view content) {
  const crypto::Digest d = crypto::Sha256(content);
  sha256.assign(d.begin(), d.end());
  size = static_cast<int64_t>(content.size());
  return *this;
}

std::string SignManifest(const trust::testkit::RootKey& key, std::string_view key_id, std::string_view manifest) {
  const Bytes sig = key.Sign(protocol::SignedMessage(protocol::kLabelUpdate, manifest));
  return "{\"key_id\":" + text(key_id) + ",\"manifest_b64\":\"" + EncodeB64(manifest) + "\",\"sig\":\"" +
         EncodeB64(sig) + "\"}";
}

Result<size_t> MemoryFile::Read(std::span<uint8_t> into) {
  const size_t n = std::min(into.size(), content_.size() - pos_);
  std::copy_n(content_.data() + pos_, n, reinterpret_cast<char*>(into.data()));
  pos_ += n;
  return n;
}

}  // namespace orvanta::update::testing
