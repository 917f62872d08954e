#pragma once
// The operator bundle: the signed document that names the technicians (operators) with
// their passkeys, the relying-party id and console origins, the approval epoch and the
// release keys; and its envelope, which carries the bundle's exact bytes and the root's
// signature over them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "json/json.h"
#include "protocol/messages.h"

namespace orvanta::trust {

inline constexpr size_t kMaxBundleEnvelope = 65'536;
inline constexpr size_t kMaxBundle = 32'768;
inline constexpr uint64_t kMaxApprovalEpoch = uint64_t{1} << 30;
inline constexpr int64_t kMaxValiditySeconds = 180 * 24 * 3600;

// The envelope record is shared with the welcome message.
using BundleEnvelope = protocol::BundleEnvelope;

// The envelope's own rules (also for an envelope that arrived inside another message).
Error Validate(const BundleEnvelope& envelope);

struct Credential {
  Bytes ID;
  std::string Alg;
  Bytes SPKI;
  std::string Label;
  bool Unattended = false;
  bool Approver = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Credential::ID>("id"), json::Field<&Credential::Alg>("alg"),
                        json::Field<&Credential::SPKI>("spki"), json::Field<&Credential::Label>("label"),
                        json::Field<&Credential::Unattended>("unattended", json::kOmitEmpty),
                        json::Field<&Credential::Approver>("approver", json::kOmitEmpty));
  }
};

struct Operator {
  std::string ID;
  std::string Name;
  std::string Org;
  std::vector<Credential> Credentials;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Operator::ID>("id"), json::Field<&Operator::Name>("name"),
                        json::Field<&Operator::Org>("org"), json::Field<&Operator::Credentials>("credentials"));
  }
};

struct ReleaseKey {
  std::string ID;
  std::string Alg;
  Bytes Key;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&ReleaseKey::ID>("id"), json::Field<&ReleaseKey::Alg>("alg"),
                        json::Field<&ReleaseKey::Key>("key"));
  }
};

struct Bundle {
  std::string Type;
  int64_t V = 0;
  uint64_t Serial = 0;
  std::string Issued;
  std::string Expires;
  std::string RPID;
  std::vector<std::string> Origins;
  std::vector<Operator> Operators;
  std::optional<std::vector<ReleaseKey>> ReleaseKeys;  // nothing for JSON null
  uint64_t ApprovalEpoch = 0;
  UtcTime IssuedAt;   // set by validation
  UtcTime ExpiresAt;  // set by validation

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Bundle::Type>("type"), json::Field<&Bundle::V>("v"),
                        json::Field<&Bundle::Serial>("serial"), json::Field<&Bundle::Issued>("issued"),
                        json::Field<&Bundle::Expires>("expires"), json::Field<&Bundle::RPID>("rp_id"),
                        json::Field<&Bundle::Origins>("origins"), json::Field<&Bundle::Operators>("operators"),
                        json::Field<&Bundle::ReleaseKeys>("release_keys"),
                        json::Field<&Bundle::ApprovalEpoch>("approval_epoch", json::kOmitEmpty));
  }

  Error validate();

  struct Found {
    const Operator* op = nullptr;
    const Credential* credential = nullptr;
    explicit operator bool() const { return credential != nullptr; }
  };
  // The first credential (in bundle order) whose id equals id, with its operator.
  Found FindCredential(std::span<const uint8_t> id) const;
  // Whether any credential has exactly these key bytes.
  bool HasSPKI(std::span<const uint8_t> spki) const;
};

Result<BundleEnvelope> ParseBundleEnvelope(std::string_view data);
Result<Bundle> ParseBundle(std::string_view data);

// The shared text rules of the signed documents.
bool validOrigin(std::string_view origin);
bool validHost(std::string_view host);
bool validOperatorID(std::string_view id);
// Whether expires - issued is more than 180 days.
bool longerThan180Days(UtcTime issued, UtcTime expires);

}  // namespace orvanta::trust
