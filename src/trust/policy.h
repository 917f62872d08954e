#pragma once
// The trust policy (the roots the agent trusts, the lowest bundle serial and the clock),
// and the verification of an operator bundle under it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/rfc3339.h"
#include "trust/bundle.h"
#include "trust/reject.h"

namespace orvanta::trust {

struct Policy {
  std::map<std::string, Bytes, std::less<>> Roots;  // root id -> Ed25519 public key
  uint64_t MinSerial = 0;
  std::function<WallTime()> Now;  // empty: the system clock

  // The current instant from Now, or from the system clock when Now is empty.
  WallTime now() const;
};

// The built-in roots, a minimum serial of 9 and the system clock.
Policy DefaultPolicy();
// The one built-in root "root-1" with the key compiled into this build.
std::map<std::string, Bytes, std::less<>> BuiltinRoots();
// Their ids in ascending order.
std::vector<std::string> BuiltinRootIDs();
// Decodes a compiled-in root key; a text that is not 32 bytes of base64url ends the
// process with "ongeldige ingebakken root-sleutel".
Bytes mustRootKey(std::string_view text);
// False for ids beginning with "dev-", which no build trusts.
bool RootIDAllowed(std::string_view id);

// Refusals have check "C1", reason "bundle_invalid"; no bundle comes with them.
Checked<std::shared_ptr<const Bundle>> VerifyBundleSignature(const Policy& policy, const BundleEnvelope* envelope);
// Refusals have check "C2".
std::optional<Reject> CheckBundleFreshness(const Policy& policy, const Bundle& bundle);
// The signature, then the freshness; a freshness refusal comes with the bundle.
Checked<std::shared_ptr<const Bundle>> VerifyBundle(const Policy& policy, const BundleEnvelope* envelope);

}  // namespace orvanta::trust
