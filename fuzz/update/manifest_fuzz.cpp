// The manifest envelope; the input is also taken as a manifest document, signed here by
// a fixed test release key so that its decoding and every rule after the signature run;
// and as the service's version record with the version comparison.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "protocol/signed.h"
#include "trust/testkit.h"
#include "update/check.h"
#include "update/manifest.h"

namespace {

struct Keyed {
  orvanta::trust::testkit::RootKey key = orvanta::trust::testkit::RootKey::FromSeed(orvanta::Bytes(32, 7));
  orvanta::trust::Bundle bundle;
  Keyed() { bundle.ReleaseKeys = std::vector<orvanta::trust::ReleaseKey>{{"rel-1", "Ed25519", key.Public()}}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  static const Keyed keyed;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto env = update::ParseEnvelope(text)) {
    (void)update::Verify(&keyed.bundle, &*env, "orvanta", "0.2.90");
  }
  if (size >= 1 && size <= update::kMaxManifest) {
    update::Envelope env;
    env.KeyID = "rel-1";
    env.ManifestB64 = ToBytes(text);
    env.Sig = keyed.key.Sign(protocol::SignedMessage(protocol::kLabelUpdate, text));
    (void)update::Verify(&keyed.bundle, &env, "orvanta", "0.2.90-beheerder");
  }
  update::AgentVersion v;
  if (!json::DecodeStrict(text, v, {"version"})) (void)update::Newer(v.Version, "0.2.90");
  (void)update::Newer(text, text);
  return 0;
}
