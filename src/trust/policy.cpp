/*
 * Builds the trust policy and verifies a signed operator bundle under it. Verification runs in two
 * steps: the signature step checks the envelope, the root id, the root key and the Ed25519
 * signature over a labelled message before parsing the bundle. The freshness step then compares
 * the serial with the minimum and the clock with the validity window. VerifyBundle runs the
 * signature step and then the freshness step, and a freshness refusal is returned together with
 * the parsed bundle.
 */
#include "trust/policy.h"

#include "base/quote.h"
#include "crypto/crypto.h"
#include "protocol/signed.h"

namespace orvanta::trust {

// An empty Now falls back to the system clock at every call, so a default policy always reads the
// real time.
WallTime Policy::now() const { return Now ? Now() : SystemClock().Now(); }

Policy DefaultPolicy() {
  Policy p;
  p.Roots = BuiltinRoots();
  p.MinSerial = 9;
  return p;
}

std::vector<std::string> BuiltinRootIDs() {
  std::vector<std::string> ids;
  for (const auto& [id, key] : BuiltinRoots()) ids.push_back(id);  // a std::map is in ascending order
  return ids;
}

bool RootIDAllowed(std::string_view id) { return !id.starts_with("dev-"); }

Checked<std::shared_ptr<const Bundle>> VerifyBundleSignature(const Policy& policy, const BundleEnvelope* envelope) {
  Checked<std::shared_ptr<const Bundle>> out;
  if (envelope == nullptr) {
    out.reject = reject("C1", "bundle_invalid", "geen bundel");
    return out;
  }
  if (auto err = Validate(*envelope)) {
    out.reject = reject("C1", "bundle_invalid", "envelop: {}", err.text());
    return out;
  }
  // The prefix is refused before the lookup, so a "dev-" root is refused even when the policy
  // lists it.
  if (!RootIDAllowed(envelope->RootKeyID)) {
    out.reject = reject("C1", "bundle_invalid", "root {} is in deze build niet toegestaan", Quote(envelope->RootKeyID));
    return out;
  }
  auto root = policy.Roots.find(envelope->RootKeyID);
  // A root key that is not 32 bytes long is reported as unknown rather than passed to the
  // verifier.
  if (root == policy.Roots.end() || root->second.size() != 32) {
    out.reject = reject("C1", "bundle_invalid", "root {} is onbekend", Quote(envelope->RootKeyID));
    return out;
  }
  // The signature covers the label plus the encoded bundle text, so a signature over the bare JSON
  // does not verify. The bundle is parsed only after this succeeds.
  if (!crypto::Ed25519Verify(root->second, protocol::SignedMessage(protocol::kLabelBundle, envelope->BundleB64), envelope->Sig)) {
    out.reject = reject("C1", "bundle_invalid", "handtekening van de bundel klopt niet");
    return out;
  }
  auto bundle = ParseBundle(AsText(envelope->BundleB64));
  if (!bundle) {
    out.reject = reject("C1", "bundle_invalid", "inhoud: {}", bundle.error().text());
    return out;
  }
  out.value = std::make_shared<const Bundle>(std::move(*bundle));
  return out;
}

std::optional<Reject> CheckBundleFreshness(const Policy& policy, const Bundle& bundle) {
  // The serial is checked before the clock, so a stale serial is reported as a rollback even when
  // the dates are also out of range.
  if (policy.MinSerial > bundle.Serial) {
    return reject("C2", "bundle_rollback", "serial {} is lager dan {}", bundle.Serial, policy.MinSerial);
  }
  UtcTime now = ToUtc(policy.now());
  // The window is half-open: with expiry 2024-02-01T00:00:00Z, the clock at 2024-01-31T23:59:59Z
  // passes and at exactly 2024-02-01T00:00:00Z it is refused. The message below drops sub-second
  // digits from the clock.
  if (bundle.IssuedAt <= now && now < bundle.ExpiresAt) return std::nullopt;
  return reject("C2", "bundle_expired",
                "de bundel is geldig van {} tot {}, en de klok van deze pc staat op {}. Staat de klok van deze pc "
                "verkeerd, dan lijkt een geldige bundel verlopen",
                bundle.Issued, bundle.Expires, FormatUTC(UtcTime{now.sec, 0}));
}

Checked<std::shared_ptr<const Bundle>> VerifyBundle(const Policy& policy, const BundleEnvelope* envelope) {
  auto out = VerifyBundleSignature(policy, envelope);
  if (out.reject) return out;
  out.reject = CheckBundleFreshness(policy, *out.value);
  return out;
}

}  // namespace orvanta::trust
