/*
 * Downloads and checks a signed release. Fetch gets the manifest (404 means no update), verifies
 * it against an already checked bundle, and downloads exactly the manifest's size into a new file.
 * It then holds that file, reads it again for size and SHA-256, and runs the signer check and the
 * optional Inspect. Only after all of this does it move the file to its final name and keep it.
 * place later moves the held file into a folder named after its version. Files and HeldFile stand
 * between this code and the disk.
 */
#include "update/fetcher.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "net/errors.h"
#include "protocol/version.h"

namespace orvanta::update {

namespace fs = std::filesystem;

namespace {

// A dot followed by 1 to 8 lowercase ASCII letters: ".exe" passes; ".EXE", ".e1" and "." fail.
bool validExt(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 9 || ext[0] != '.') return false;
  return std::all_of(ext.begin() + 1, ext.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The request settings for one GET: the client's limit, trust and clock.
net::GetOptions requestOf(const std::optional<net::GetOptions>& client) {
  // sink and on_status are cleared so each request sets its own. A missing or zero limit becomes
  // 600 s.
  net::GetOptions o = client ? *client : net::GetOptions{};
  o.sink = nullptr;
  o.on_status = nullptr;
  if (o.limit <= Duration::zero()) o.limit = std::chrono::seconds(600);
  return o;
}

// GET of the release into a new file beside its final name, at most size + 1 bytes; a
// status other than 200 is refused before the file is made.
Result<std::unique_ptr<Writing>> download(std::stop_token stop, const std::optional<net::GetOptions>& client,
                                          Files& files, const Manifest& m, const fs::path& dir,
                                          std::string_view stem) {
  // One byte over the size is accepted so that an oversized body shows itself. With Size 1000 the
  // sink takes at most 1001 bytes, and 1001 then fails the size comparison.
  const uint64_t cap = static_cast<uint64_t>(m.Size) + 1;
  std::unique_ptr<Writing> out;
  uint64_t written = 0;
  net::GetOptions o = requestOf(client);
  o.max_body = cap;
  // The file is created only once status 200 is known, so a refused response leaves no file
  // behind.
  o.on_status = [&](int status) -> Error {
    if (status != 200) return Error(fmt::format("download: HTTP {}", status));
    auto created = files.Create(dir, stem);
    if (!created) return created.error();
    out = std::move(*created);
    return {};
  };
  o.sink = [&](std::string_view piece) -> Error {
    piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), cap - written)));
    written += piece.size();
    return out->Write(piece);
  };
  auto got = net::HttpsGet(m.URL, stop, o);
  if (!got) {
    // kTooLarge means the body went past max_body. It is counted as cap bytes, so it fails below
    // as a size mismatch; every other failure is returned as is.
    if (!got.error().Is(net::kTooLarge)) return Fail(got.error());
    written = cap;
  }
  if (written != static_cast<uint64_t>(m.Size)) {
    return Fail(fmt::format("download: {} bytes, verwacht {}", written, m.Size));
  }
  return out;
}

}  // namespace

// 8 random bytes as 16 hex digits: "stem.<16 hex>.deel". Without random bytes there is no name.
Result<std::string> TemporaryName(std::string_view stem) {
  uint8_t r[8];
  if (!crypto::RandomBytes(r)) return Fail("geen willekeurige naam voor de download");
  std::string name(stem);
  name += '.';
  for (uint8_t b : r) {
    name += "0123456789abcdef"[b >> 4];
    name += "0123456789abcdef"[b & 15];
  }
  return name + ".deel";
}

// A folder that already exists is not an error for create_directories.
Error Files::MakeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec ? Error(ec.message()) : Error();
}

Result<std::string> WithoutAuthenticode(HeldFile&, std::string_view) { return std::string(); }

// Rewinds first, because the handle was just written. Reading stops after kMaxReleaseSize + 1
// bytes, so a huge file cannot keep it reading. Any count other than Size fails before the digest
// is compared; std::equal with both ranges also fails on a length mismatch.
Error CheckFile(const Manifest& m, HeldFile& file) {
  if (Error err = file.Rewind()) return err;
  crypto::Sha256Hasher hash;
  std::array<uint8_t, 65536> buf;
  uint64_t count = 0;
  const uint64_t cap = static_cast<uint64_t>(kMaxReleaseSize) + 1;
  while (count < cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - count));
    auto n = file.Read(std::span(buf.data(), want));
    if (!n) return n.error();
    if (*n == 0) break;
    hash.Update(std::span<const uint8_t>(buf.data(), *n));
    count += *n;
  }
  if (count != static_cast<uint64_t>(m.Size)) return Error(fmt::format("grootte {}, verwacht {}", count, m.Size));
  const crypto::Digest digest = hash.Final();
  if (!std::equal(digest.begin(), digest.end(), m.SHA256.begin(), m.SHA256.end())) {
    return Error("SHA-256 van het bestand klopt niet");
  }
  return {};
}

Result<Fetched> Fetcher::Fetch(std::stop_token stop, std::string_view manifest_url, const trust::Bundle* bundle) const {
  const std::string ext = Ext.empty() ? std::string(".exe") : Ext;
  // An incomplete set-up is refused before any request is made.
  if (!CheckSig || SignerName.empty() || DownloadDir.empty() || !validExt(ext)) {
    return Fail("updatecontrole niet volledig ingesteld");
  }
  if (bundle == nullptr) return Fail("nog geen gecontroleerde bundel");
  Files& files = FileSystem != nullptr ? *FileSystem : SystemFiles();

  net::GetOptions o = requestOf(Client);
  o.max_body = kMaxManifestBody;
  o.on_status = [](int status) -> Error {
    if (status == 404) return Error(ErrNoUpdate.name(), ErrNoUpdate);
    if (status != 200) return Error(fmt::format("manifest: HTTP {}", status));
    return {};
  };
  auto body = net::HttpsGet(manifest_url, stop, o);
  if (!body) return Fail(body.error());
  auto envelope = ParseEnvelope(body->body);
  if (!envelope) return Fail(envelope.error());
  auto manifest = Verify(bundle, &*envelope, ProductName, Current);
  if (!manifest) return Fail(manifest.error());
  // Skip lets the caller decline a verified version; the error names ErrSkipped and the version.
  if (Skip && Skip(manifest->Version)) {
    return Fail(Error(fmt::format("{}: {}", ErrSkipped.name(), manifest->Version), ErrSkipped));
  }
  if (Error err = files.MakeFolder(DownloadDir)) return Fail(err);

  // e.g. product "orvanta" and version "1.2.4" give "orvanta-1.2.4.exe".
  const std::string name = manifest->Product + "-" + manifest->Version + ext;
  auto writing = download(stop, Client, files, *manifest, DownloadDir, name);
  if (!writing) return Fail(writing.error());
  auto held = (*writing)->Hold();
  if (!held) return Fail(held.error());
  HeldFile& file = **held;
  if (Error err = CheckFile(*manifest, file)) return Fail(err);
  // The signer check reads the held file and gets the expected signer name; the subject it returns
  // is not used.
  if (auto subject = CheckSig(file, SignerName); !subject) return Fail(subject.error());
  if (Inspect) {
    if (Error err = Inspect(*manifest, file)) return Fail(err);
  }
  // The final name and Keep are reached only after every check above has passed.
  if (Error err = file.MoveTo(DownloadDir / name)) return Fail(err);
  file.Keep();
  return Fetched{std::move(*manifest), std::move(*held)};
}

Result<fs::path> place(HeldFile& file, const fs::path& folder, std::string_view version, const fs::path& exe_name) {
  // Bare means not empty, without a folder part, and not "." or "..". "a/orvanta.exe" fails
  // because its file name is only "orvanta.exe".
  const bool bare = !exe_name.empty() && exe_name.filename() == exe_name && exe_name != "." && exe_name != "..";
  if (!protocol::ParseVersion(version) || !bare) return Fail("ongeldige naam of versie");
  const fs::path dir = folder / std::string(version);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(ec.message());
  const fs::path dest = dir / exe_name;
  // A file already at dest is replaced. When a check or the move fails, the held file stays where
  // it was.
  if (Error err = file.MoveTo(dest)) return Fail(err);
  return dest;
}

}  // namespace orvanta::update
