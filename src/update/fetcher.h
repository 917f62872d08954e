#pragma once
// Fetching a newer release: the signed manifest from the update service, checked against
// the release keys of a verified operator bundle; the download, limited to the stated
// size, under a name of its own; the size, SHA-256 and code-signature checks on the file
// held open for reading only; and the final name, given through the same handle.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/https.h"
#include "trust/bundle.h"
#include "update/files.h"
#include "update/manifest.h"

namespace orvanta::update {

inline constexpr size_t kMaxManifestBody = 16384;

// A code-signature check of the held file: the signer's subject, or an error.
using SigCheck = std::function<Result<std::string>(HeldFile& file, std::string_view signer)>;

// The check the self-update installs: accepts every file, with an empty subject.
Result<std::string> WithoutAuthenticode(HeldFile& file, std::string_view signer);

// A fetched release: its manifest and the file, held, under its final name.
struct Fetched {
  Manifest manifest;
  std::unique_ptr<HeldFile> file;
};

struct Fetcher {
  // The template of every request (limit, test trust, clock); none: a default client.
  // Redirects are always refused; the body limit and sink are set per request.
  std::optional<net::GetOptions> Client;
  std::string ProductName;  // the manifest's product and the file name's stem
  std::string Current;      // the running version
  std::filesystem::path DownloadDir;
  std::string SignerName;   // handed to CheckSig
  SigCheck CheckSig;
  std::function<Error(const Manifest&, HeldFile&)> Inspect;  // optional last check
  std::string Ext;          // ".exe" when empty; "^\.[a-z]{1,8}$"
  std::function<bool(std::string_view version)> Skip;  // optional
  Files* FileSystem = nullptr;  // the system's files when empty

  Result<Fetched> Fetch(std::stop_token stop, std::string_view manifest_url, const trust::Bundle* bundle) const;
};

// The file's size and SHA-256 against the manifest's, read through the held handle.
Error CheckFile(const Manifest& manifest, HeldFile& file);

// Moves the fetched file into folder/<version>/<exe_name> (replacing a file there) and
// returns that path. The version must be of the form the service announces (parts up to
// 9999) and exe_name a bare file name.
Result<std::filesystem::path> place(HeldFile& file, const std::filesystem::path& folder, std::string_view version,
                                    const std::filesystem::path& exe_name);

}  // namespace orvanta::update
