// The proof parsers, and the client data of an assertion: the input is also taken as the
// client data JSON of a freshly signed assertion, so that the checks after the signature
// are reached.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trust/approval.h"
#include "trust/proof.h"
#include "trust/testkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta::trust;
  static const auto passkey = testkit::Passkey::Generate(orvanta::ToBytes("fuzz"));
  static const auto key = *orvanta::crypto::ParseP256SPKI(passkey.SPKI());
  static const Bundle bundle = [] {
    Bundle b;
    b.RPID = "console.example.test";
    b.Origins = {"https://console.example.test"};
    return b;
  }();
  static const testkit::Digest challenge{};

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseProof(text);
  if (!parsed.reject) (void)parsed.value.verify(key, bundle, challenge);

  if (size > kMaxProof) return 0;
  testkit::AssertionOptions o;
  o.rp_id = bundle.RPID;
  o.client_data = std::string(text);
  auto proof = ParseWebAuthnES256Proof(testkit::MakeProof(passkey, challenge, o));
  if (proof) (void)verifyWebAuthnES256(key, bundle, *proof, challenge);
  return 0;
}
