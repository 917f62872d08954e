/*
 * Holds the text rules shared by the signed documents and the parsers for the bundle and its
 * envelope. Each parser caps the raw input size first, decodes strictly against a list of expected
 * keys, then runs the document's own checks; ParseBundle hands the decoded Bundle to
 * Bundle::validate, which also fills IssuedAt and ExpiresAt. Checks stop at the first failure.
 * FindCredential and HasSPKI scan operators and credentials in bundle order.
 */
#include "trust/bundle.h"

#include <algorithm>
#include <set>

#include "base/quote.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace orvanta::trust {

namespace {

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A label has 1 to 63 lower-case letters, digits and hyphens, with no hyphen at either end, so
// "console-" fails.
bool ValidHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!LowerAlnum(label.front()) || !LowerAlnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return LowerAlnum(c) || c == '-'; });
}

// One to five digits with no leading zero; the value is not range-checked, so "99999" passes while
// "0" and "08443" fail.
bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port[0] < '1' || port[0] > '9') return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Splits at each dot; an empty label fails, so leading, trailing or double dots are refused, and
// the last label, with no dot after it, ends the loop.
bool validHost(std::string_view host) {
  while (true) {
    size_t dot = host.find('.');
    if (!ValidHostLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool validOrigin(std::string_view origin) {
  static constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme)) return false;
  origin.remove_prefix(kScheme.size());
  size_t colon = origin.find(':');
  if (colon != std::string_view::npos && !ValidPort(origin.substr(colon + 1))) return false;
  return validHost(origin.substr(0, colon));
}

bool validOperatorID(std::string_view id) {
  if (id.empty() || id.size() > 32 || !LowerAlnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return LowerAlnum(c) || c == '_' || c == '-'; });
}

// Compares whole seconds first and nanoseconds only on a tie, so exactly 15,552,000 s passes:
// 2023-11-01T00:00:00Z to 2024-04-29T00:00:00Z is accepted, one second later is not.
bool longerThan180Days(UtcTime issued, UtcTime expires) {
  int64_t secs = expires.sec - issued.sec;
  return secs > kMaxValiditySeconds || (secs == kMaxValiditySeconds && expires.nsec > issued.nsec);
}

// Checks lengths only: root key id 1..64 characters, bundle 1..kMaxBundle bytes, signature exactly
// 64 bytes; the signature is not verified here.
Error Validate(const BundleEnvelope& e) {
  if (e.RootKeyID.empty() || e.RootKeyID.size() > 64) return Error("root_key_id ongeldig");
  if (e.BundleB64.empty() || e.BundleB64.size() > kMaxBundle) return Error("bundel heeft een ongeldige lengte");
  if (e.Sig.size() != 64) return Error("handtekening heeft een ongeldige lengte");
  return Error();
}

Result<BundleEnvelope> ParseBundleEnvelope(std::string_view data) {
  if (data.size() > kMaxBundleEnvelope) return Fail("envelop te groot");
  BundleEnvelope env;
  if (auto err = json::DecodeStrict(data, env, {"root_key_id", "bundle_b64", "sig"})) return Fail(err);
  if (auto err = Validate(env)) return Fail(err);
  return env;
}

Result<Bundle> ParseBundle(std::string_view data) {
  if (data.size() > kMaxBundle) return Fail("bundel te groot");
  Bundle b;
  if (auto err = json::DecodeStrict(data, b,
                                    {"type", "v", "serial", "issued", "expires", "rp_id", "origins", "operators",
                                     "release_keys"})) {
    return Fail(err);
  }
  if (auto err = b.validate()) return Fail(err);
  return b;
}

Error Bundle::validate() {
  if (Type != "orvanta.bundle" || V != 1) return Error("type of v klopt niet");
  if (Serial == 0) return Error("serial moet minstens 1 zijn");
  auto issued = ParseUTC(Issued);
  if (!issued) return Error("issued is geen RFC 3339-tijd in UTC");
  IssuedAt = *issued;
  auto expires = ParseUTC(Expires);
  if (!expires) return Error("expires is geen RFC 3339-tijd in UTC");
  ExpiresAt = *expires;
  if (ExpiresAt <= IssuedAt) return Error("expires ligt niet na issued");
  if (longerThan180Days(IssuedAt, ExpiresAt)) return Error("bundel is langer dan 180 dagen geldig");
  if (!validHost(RPID)) return Error("rp_id ongeldig");
  if (Origins.empty() || Origins.size() > 8) return Error("origins ongeldig");
  for (const auto& o : Origins) {
    if (!validOrigin(o)) return Error("origin " + Quote(o) + " ongeldig");
  }
  // Zero operators is allowed; the count is checked before any operator, so 17 copies fail here
  // before duplicate ids could be seen.
  if (Operators.size() > 16) return Error("te veel operators");

  std::set<std::string_view> op_ids;
  // The sets compare byte spans lexicographically and point into Operators' strings and Bytes,
  // which stay unchanged during the loop; ids and keys must be unique across the whole bundle, not
  // only per operator.
  std::set<std::span<const uint8_t>, decltype([](auto a, auto b) {
             return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
           })>
      cred_ids, keys;
  for (const auto& op : Operators) {
    if (!validOperatorID(op.ID) || !op_ids.insert(op.ID).second) {
      return Error("operator-id " + Quote(op.ID) + " ongeldig of dubbel");
    }
    if (!PrintableText(op.Name, 64) || !PrintableText(op.Org, 64)) {
      return Error("naam of organisatie van " + Quote(op.ID) + " ongeldig");
    }
    if (op.Credentials.empty() || op.Credentials.size() > 8) {
      return Error("operator " + Quote(op.ID) + " heeft een ongeldig aantal credentials");
    }
    for (const auto& c : op.Credentials) {
      if (c.ID.empty() || c.ID.size() > 1023 || !cred_ids.insert(c.ID).second) {
        return Error("credential-id bij " + Quote(op.ID) + " ongeldig of dubbel");
      }
      if (c.Alg != "ES256") return Error("credential bij " + Quote(op.ID) + " heeft alg " + Quote(c.Alg));
      if (auto key = crypto::ParseP256SPKI(c.SPKI); !key) {
        return Error::Wrap("credential bij " + Quote(op.ID), key.error());
      }
      // ParseP256SPKI above refuses a compressed-point encoding, so comparing exact bytes catches
      // the same key listed twice.
      if (!keys.insert(c.SPKI).second) {
        return Error("dezelfde sleutel staat twee keer in de bundel (bij " + Quote(op.ID) + ")");
      }
      if (!PrintableText(c.Label, 64)) return Error("label van credential bij " + Quote(op.ID) + " ongeldig");
    }
  }
  if (ApprovalEpoch > kMaxApprovalEpoch) return Error("approval_epoch te groot");
  // JSON null leaves ReleaseKeys without a value and fails; an empty list passes.
  if (!ReleaseKeys) return Error("release_keys ontbreekt");
  for (const auto& k : *ReleaseKeys) {
    if (k.ID.empty() || k.ID.size() > 64 || k.Alg != "Ed25519" || k.Key.size() != 32) {
      return Error("release-sleutel ongeldig");
    }
  }
  return Error();
}

// Returns pointers into Operators, valid while this Bundle lives unchanged; after validate ids are
// unique, so the first match is the only one.
Bundle::Found Bundle::FindCredential(std::span<const uint8_t> id) const {
  for (const auto& op : Operators) {
    for (const auto& c : op.Credentials) {
      if (std::ranges::equal(c.ID, id)) return Found{&op, &c};
    }
  }
  return Found{};
}

bool Bundle::HasSPKI(std::span<const uint8_t> spki) const {
  for (const auto& op : Operators) {
    for (const auto& c : op.Credentials) {
      if (std::ranges::equal(c.SPKI, spki)) return true;
    }
  }
  return false;
}

}  // namespace orvanta::trust
