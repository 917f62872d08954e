#pragma once
// The signed description of a release: the manifest envelope that the update service
// serves, the manifest inside it, its check against the release keys of a verified
// operator bundle, and the version comparison of the self-update.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "json/json.h"
#include "trust/bundle.h"

namespace orvanta::update {

inline constexpr Sentinel ErrNoUpdate("geen nieuwere update");
inline constexpr Sentinel ErrNotNewer("geen hogere versie");
inline constexpr Sentinel ErrSkipped("versie overgeslagen");

inline constexpr size_t kMaxManifest = 4096;
inline constexpr int64_t kMaxReleaseSize = 64 * 1024 * 1024;

struct Envelope {
  std::string KeyID;
  Bytes ManifestB64;  // the manifest document's exact bytes
  Bytes Sig;          // Ed25519 over "orvanta/update/v1", 0, the manifest bytes

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Envelope::KeyID>("key_id"), json::Field<&Envelope::ManifestB64>("manifest_b64"),
                        json::Field<&Envelope::Sig>("sig"));
  }
};

struct Manifest {
  std::string Type;
  int64_t V = 0;
  std::string Product;
  std::string Version;
  std::string URL;
  Bytes SHA256;
  int64_t Size = 0;
  std::string Created;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Manifest::Type>("type"), json::Field<&Manifest::V>("v"),
                        json::Field<&Manifest::Product>("product"), json::Field<&Manifest::Version>("version"),
                        json::Field<&Manifest::URL>("url"), json::Field<&Manifest::SHA256>("sha256"),
                        json::Field<&Manifest::Size>("size"), json::Field<&Manifest::Created>("created"));
  }
};

// The body of the manifest endpoint, white space around it removed, decoded strictly.
Result<Envelope> ParseEnvelope(std::string_view body);

// The manifest, once its signature by a release key of bundle checked out, that names
// product and a version higher than current. An equal or lower version is ErrNotNewer.
Result<Manifest> Verify(const trust::Bundle* bundle, const Envelope* envelope, std::string_view product,
                        std::string_view current);

// Whether version a is higher than version b; a build suffix of b ("-beheerder") is
// ignored.
Result<bool> Newer(std::string_view a, std::string_view b);

// "major.minor.patch" without leading zeros; major and minor up to 5 digits, patch up
// to 6.
Result<std::array<uint32_t, 3>> parseVersion(std::string_view text);

}  // namespace orvanta::update
