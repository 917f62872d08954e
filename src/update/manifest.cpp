/*
 * Checks a release manifest in a fixed order and compares versions. ParseEnvelope trims the body,
 * decodes it strictly and bounds its three fields; Verify then finds the release key by id, checks
 * the Ed25519 signature over the labelled manifest bytes, and only after that decodes the manifest
 * and checks its fields one by one, the version comparison last. Newer and parseVersion compare
 * versions as three numbers rather than as text. The Dutch error texts are compared exactly by the
 * tests.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "crypto/crypto.h"
#include "net/url.h"
#include "protocol/signed.h"

namespace orvanta::update {

namespace {

// Locale-independent: exactly these six ASCII characters count as white space.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The last release key of the bundle with this id, algorithm "Ed25519" and 32 bytes.
const trust::ReleaseKey* releaseKey(const trust::Bundle& bundle, std::string_view id) {
  const trust::ReleaseKey* found = nullptr;
  if (!bundle.ReleaseKeys) return nullptr;
  for (const trust::ReleaseKey& k : *bundle.ReleaseKeys) {
    // The loop does not stop at the first match, so a later entry with the same id replaces an
    // earlier one; an entry whose algorithm differs even in case, or whose key is not 32 bytes, is
    // skipped.
    if (k.ID == id && k.Alg == "Ed25519" && k.Key.size() == 32) found = &k;
  }
  return found;
}

}  // namespace

Result<std::array<uint32_t, 3>> parseVersion(std::string_view text) {
  // Digits allowed per part; the largest, 999999, fits in uint32_t, so the sum below cannot
  // overflow.
  static constexpr size_t kDigits[3] = {5, 5, 6};
  std::array<uint32_t, 3> v{};
  std::string_view rest = text;
  for (size_t i = 0; i < 3; ++i) {
    // Major and minor end at a dot, and a missing dot gives npos and fails; the patch takes all
    // that is left, so a trailing space or suffix makes it invalid.
    const size_t dot = i < 2 ? rest.find('.') : rest.size();
    const std::string_view part = rest.substr(0, dot);
    bool ok = dot != std::string_view::npos && !part.empty() && part.size() <= kDigits[i] &&
              (part.size() == 1 || part[0] != '0');
    for (char c : part) ok = ok && c >= '0' && c <= '9';
    if (!ok) return Fail(fmt::format("versie {} ongeldig", Quote(text)));
    uint32_t n = 0;
    for (char c : part) n = n * 10 + static_cast<uint32_t>(c - '0');
    v[i] = n;
    // For "1.10.0" the parts are 1, 10 and 0: the dot is skipped after the first two, and after
    // the patch rest is empty.
    rest.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return v;
}

Result<bool> Newer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  if (!va) return Fail(va.error());
  // Only b loses a suffix: "0.2.90-beheerder" compares as 0.2.90, while a suffixed a fails to
  // parse.
  if (const size_t dash = b.find('-'); dash != std::string_view::npos) b = b.substr(0, dash);
  auto vb = parseVersion(b);
  if (!vb) return Fail(vb.error());
  // std::array compares element by element, so the major decides first: {1,10,0} > {1,9,99} and
  // {2,0,0} < {10,0,0}.
  return *va > *vb;
}

Result<Envelope> ParseEnvelope(std::string_view body) {
  while (!body.empty() && isBlank(body.front())) body.remove_prefix(1);
  while (!body.empty() && isBlank(body.back())) body.remove_suffix(1);
  Envelope e;
  if (Error err = json::DecodeStrict(body, e, {"key_id", "manifest_b64", "sig"})) return Fail(err);
  // The key id must be 1 to 64 characters, the decoded manifest 1 to kMaxManifest bytes, the
  // signature exactly 64 bytes.
  if (e.KeyID.empty() || e.KeyID.size() > 64 || e.ManifestB64.empty() || e.ManifestB64.size() > kMaxManifest ||
      e.Sig.size() != 64) {
    return Fail("envelop van het manifest ongeldig");
  }
  return e;
}

Result<Manifest> Verify(const trust::Bundle* bundle, const Envelope* envelope, std::string_view product,
                        std::string_view current) {
  if (bundle == nullptr || envelope == nullptr) return Fail("geen bundel of manifest");
  const trust::ReleaseKey* key = releaseKey(*bundle, envelope->KeyID);
  if (key == nullptr) return Fail(fmt::format("release-sleutel {} staat niet in de bundel", Quote(envelope->KeyID)));
  // The signature is checked before the manifest is decoded, so unsigned bytes never reach the
  // JSON decoder.
  if (!crypto::Ed25519Verify(key->Key, protocol::SignedMessage(protocol::kLabelUpdate, envelope->ManifestB64),
                             envelope->Sig)) {
    return Fail("handtekening van het manifest klopt niet");
  }
  Manifest m;
  if (Error err = json::DecodeStrict(AsText(envelope->ManifestB64), m,
                                     {"type", "v", "product", "version", "url", "sha256", "size", "created"})) {
    return Fail(err);
  }
  if (m.Type != "orvanta.update" || m.V != 1) return Fail("geen update-manifest");
  if (m.Product != product) return Fail(fmt::format("manifest voor {}, niet voor {}", Quote(m.Product), Quote(product)));
  if (!parseVersion(m.Version)) return Fail(fmt::format("versie {} ongeldig", Quote(m.Version)));
  if (m.SHA256.size() != 32) return Fail("sha256 is geen 32 bytes");
  if (m.Size < 1 || m.Size > kMaxReleaseSize) return Fail("grootte ongeldig");
  if (!ParseUTC(m.Created)) return Fail("created ongeldig");
  auto url = net::ParseUrl(m.URL);
  if (!url || url->scheme != "https" || url->host.empty()) return Fail("url moet https zijn");
  auto newer = Newer(m.Version, current);
  if (!newer) return Fail(newer.error());
  // The error carries the ErrNotNewer sentinel, so callers can tell "nothing newer" apart from a
  // bad manifest with Is(ErrNotNewer).
  if (!*newer) {
    return Fail(Error(fmt::format("{}: versie {} is niet hoger dan {}", ErrNotNewer.name(), m.Version, current),
                      ErrNotNewer));
  }
  return m;
}

}  // namespace orvanta::update
