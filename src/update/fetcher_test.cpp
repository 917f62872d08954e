// The fetcher and the update check against the test update server (tests/e2e), over
// HTTPS on loopback with the test CA.
#include "update/fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/base64url.h"
#include "net/errors.h"
#include "net/testing.h"
#include "tests/e2e/server_process.h"
#include "trust/testkit.h"
#include "update/check.h"
#include "update/update_testing.h"

namespace orvanta::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ManifestSpec;
using testing::SignManifest;
using trust::testkit::RootKey;

// A folder of the test's own that the server (a Linux process) reads as well: under
// Wine, drive Z: is the Linux root.
struct Folder {
  // The folder as this process opens it; the server is given `server` instead, so every path put
  // into a route script must come from `server`, not from `ours`.
  fs::path ours;
  std::string server;  // the same folder as the server names it
  // Six random bytes, encoded, name a fresh folder for each test object, so no case finds another
  // case's files in it.
  Folder() {
    uint8_t r[6];
    (void)crypto::RandomBytes(r);
    const std::string name = "ov-update-" + EncodeB64(std::span<const uint8_t>(r, 6));
#ifdef _WIN32
    ours = fs::path("Z:/tmp") / name;
#else
    ours = fs::temp_directory_path() / name;
#endif
    server = "/tmp/" + name;
    fs::create_directories(ours);
  }
  // The error_code form keeps a failed removal, such as a file still held open on Windows, from
  // throwing out of the destructor.
  ~Folder() {
    std::error_code ec;
    fs::remove_all(ours, ec);
  }
  // Binary mode writes the bytes unchanged. The return value is the server's path for the route's
  // "file" field, e.g. Write("good", ...) gives "/tmp/ov-update-<name>/good".
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(ours / name, std::ios::binary) << content;
    return server + "/" + name;
  }
};

// Deterministic bytes: i*131 alone repeats every 256 bytes, and the i/251 term shifts it so it
// does not; seed moves every byte by seed*7. With seed 1, byte 0 is 7 and byte 1 is 138.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + i / 251) & 0xff);
  return s;
}

// Adds no escaping, so s must hold no quote or backslash for the result to stay valid JSON.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The files left in a folder (not in its sub-folders).
std::vector<std::string> Listing(const fs::path& dir) {
  // A folder that was never made gives an error through ec and so an empty list; the failure cases
  // rely on this when the fetch stopped before making its folder.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  // Sorted, so the result can be compared with a fixed vector.
  std::sort(out.begin(), out.end());
  return out;
}

// The system's files, counting the files made.
class CountingFiles final : public Files {
 public:
  // Counts every call, including one whose Create failed. The count is atomic because another
  // thread reads it while the fetch runs.
  Result<std::unique_ptr<Writing>> Create(const fs::path& dir, std::string_view stem) override {
    auto made = SystemFiles().Create(dir, stem);
    ++created;
    return made;
  }
  std::atomic<int> created{0};
};

// The signed manifest as a route body: the envelope is JSON text inside the script's
// JSON, so it is written as a JSON string.
std::string BodyRoute(std::string_view path, std::string_view body) {
  // json::Encode turns the envelope into one JSON string literal; if encoding fails, the route
  // serves an empty string instead. E.g. BodyRoute("/m", e) gives "/m": {"body": "<e escaped>"}.
  return Quoted(path) + ": {\"body\": " + json::Encode(std::string(body)).value_or("\"\"") + "}";
}

class UpdateServerTest : public ::testing::Test {
 protected:
  // Every route file is built from this size, so the size errors below read 200000 and 200001.
  static constexpr size_t kSize = 200000;

  // The release server set up here lives for the whole test; the manifests come from separate
  // services started by each test.
  void SetUp() override {
    if (!e2e::ServerAvailable()) GTEST_SKIP() << "no test server (OV_E2E_SERVER)";
    release_ = Pattern(kSize, 1);
    std::string corrupt = release_;
    // Flips one bit in the middle, so the size still matches and only the SHA-256 check can catch
    // it.
    corrupt[kSize / 2] ^= 1;
    // "longer" adds 1 byte and "much" adds 100000; "slow" stalls and "pausing" pauses after 50000
    // bytes of the good file; "missing" answers 404.
    const std::string routes = "{\"serve\": \"https\", \"linger\": 600, \"limit\": 650, \"http\": {" +
                               Route("/rel/good", "\"file\": " + Quoted(folder_.Write("good", release_))) + "," +
                               Route("/rel/corrupt", "\"file\": " + Quoted(folder_.Write("corrupt", corrupt))) + "," +
                               Route("/rel/longer", "\"file\": " + Quoted(folder_.Write("longer", release_ + "y"))) +
                               "," +
                               Route("/rel/much-longer",
                                     "\"file\": " + Quoted(folder_.Write("much", release_ + Pattern(100000, 2)))) +
                               "," +
                               Route("/rel/slow", "\"file\": " + Quoted(folder_.server + "/good") +
                                                      ", \"stall_after\": 50000") +
                               "," +
                               Route("/rel/pausing", "\"file\": " + Quoted(folder_.server + "/good") +
                                                         ", \"pause_after\": 50000, \"pause\": 1") +
                               "," + Route("/rel/missing", "\"status\": 404, \"size\": 100000") + "}}";
    auto started = e2e::RendezvousServer::Start({.script = routes});
    ASSERT_TRUE(started) << started.error().text();
    releases_ = std::move(*started);
    // Built from the server's CA, so the clients accept its certificate on loopback.
    trust_ = net::MakeTestTrust(releases_->ca_pem());
    // The bundle trusts one key, "rel-1"; a manifest signed by wrong_key_ under the same id must
    // fail on its signature alone.
    bundle_.ReleaseKeys = std::vector<trust::ReleaseKey>{{"rel-1", "Ed25519", release_key_.Public()}};
  }

  static std::string Route(std::string_view path, std::string_view fields) {
    return Quoted(path) + ": {" + std::string(fields) + "}";
  }
  std::string ReleaseUrl(std::string_view path) const {
    return "https://localhost:" + std::to_string(releases_->port()) + std::string(path);
  }
  // EXPECT, not ASSERT, because an ASSERT cannot return a value; a failure gives nullptr, which
  // callers assert on.
  std::unique_ptr<e2e::RendezvousServer> StartService(const std::string& routes) {
    auto started = e2e::RendezvousServer::Start(
        {.script = "{\"serve\": \"https\", \"linger\": 600, \"limit\": 650, \"http\": {" + routes + "}}"});
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }

  // A service whose one manifest, at /m, names the release at path (version 1.2.4).
  std::unique_ptr<e2e::RendezvousServer> ServeManifest(std::string_view path) {
    // For fills the size and SHA-256 from release_, which the /short and /corrupt cases then
    // override or contradict.
    ManifestSpec m;
    m.For(release_);
    m.url = ReleaseUrl(path);
    return StartService(BodyRoute("/m", SignManifest(release_key_, "rel-1", m.Json())));
  }
  static std::string ManifestUrl(const e2e::RendezvousServer& service) {
    return "https://localhost:" + std::to_string(service.port()) + "/m";
  }

  // Only the test trust and the clock are set; limit and the rest keep their defaults.
  net::GetOptions Client(Clock* clock = nullptr) const {
    net::GetOptions o;
    o.test = trust_;
    o.clock = clock;
    return o;
  }

  // With Current at 1.2.3, 1.2.4 counts as newer. WithoutAuthenticode lets every file pass the
  // signature step, so only size and hash decide. Ext stays empty, which gives ".exe".
  Fetcher MakeFetcher(const fs::path& dir) const {
    Fetcher f;
    f.Client = Client();
    f.ProductName = "orvanta";
    f.Current = "1.2.3";
    f.DownloadDir = dir;
    f.SignerName = "KESTAMIR";
    f.CheckSig = WithoutAuthenticode;
    return f;
  }

  Folder folder_;
  std::string release_;
  RootKey release_key_ = RootKey::Generate();
  RootKey wrong_key_ = RootKey::Generate();
  trust::Bundle bundle_;
  std::unique_ptr<e2e::RendezvousServer> releases_;
  std::shared_ptr<const net::TestTrust> trust_;
};

TEST_F(UpdateServerTest, FetchChecksEveryStep) {
  // A size of 0 keeps the size taken from release_; any other value overrides it.
  auto manifest = [&](std::string_view version, std::string_view path, const RootKey& key, size_t size = 0) {
    ManifestSpec m;
    m.For(release_);
    if (size != 0) m.size = static_cast<int64_t>(size);
    m.version = version;
    m.url = ReleaseUrl(path);
    return SignManifest(key, "rel-1", m.Json());
  };
  // /big is 16385 bytes, one over kMaxManifestBody. /gone (404) stands for "no update", but
  // /broken (500) is an error. /moved tests that redirects are refused even when they lead to a
  // valid manifest.
  auto service = StartService(
      BodyRoute("/newer", manifest("1.2.4", "/rel/good", release_key_)) + "," +
      BodyRoute("/equal", manifest("1.2.3", "/rel/good", release_key_)) + "," +
      BodyRoute("/older", manifest("1.2.2", "/rel/good", release_key_)) + "," +
      BodyRoute("/corrupt", manifest("1.2.4", "/rel/corrupt", release_key_)) + "," +
      BodyRoute("/wrong-key", manifest("1.2.4", "/rel/good", wrong_key_)) + "," +
      BodyRoute("/one-more", manifest("1.2.4", "/rel/longer", release_key_)) + "," +
      BodyRoute("/far-more", manifest("1.2.4", "/rel/much-longer", release_key_)) + "," +
      BodyRoute("/short", manifest("1.2.4", "/rel/good", release_key_, kSize + 1)) + "," +
      BodyRoute("/release-gone", manifest("1.2.4", "/rel/missing", release_key_)) + "," +
      Route("/big", "\"size\": 16385") + "," +
      Route("/gone", "\"status\": 404, \"size\": 100000") + "," +
      Route("/broken", "\"status\": 500, \"size\": 100000") + "," +
      Route("/moved", "\"status\": 302, \"headers\": {\"Location\": \"/newer\"}"));
  ASSERT_TRUE(service);
  const std::string base = "https://localhost:" + std::to_string(service->port());
  // creates_file says whether Fetch asked FileSystem for a download file. /release-gone expects
  // none, so the file is made only after the release answered with success.
  struct Case {
    const char* path;
    const char* error;  // empty: fetched
    const Sentinel* kind = nullptr;
    bool creates_file = true;
  };
  // The size cases show where reading stops: /one-more (1 extra byte) and /far-more (100000 extra)
  // both report 200001, so the download ends one byte past the stated size. /short states 200001
  // and receives 200000.
  const Case cases[] = {
      {"/newer", ""},
      {"/equal", "geen hogere versie: versie 1.2.3 is niet hoger dan 1.2.3", &ErrNotNewer, false},
      {"/older", "geen hogere versie: versie 1.2.2 is niet hoger dan 1.2.3", &ErrNotNewer, false},
      {"/corrupt", "SHA-256 van het bestand klopt niet"},
      {"/wrong-key", "handtekening van het manifest klopt niet", nullptr, false},
      {"/one-more", "download: 200001 bytes, verwacht 200000"},
      {"/far-more", "download: 200001 bytes, verwacht 200000"},
      {"/short", "download: 200000 bytes, verwacht 200001"},
      {"/release-gone", "download: HTTP 404", nullptr, false},
      {"/big", "antwoord te groot", nullptr, false},
      {"/gone", "geen nieuwere update", &ErrNoUpdate, false},
      {"/broken", "manifest: HTTP 500", nullptr, false},
      {"/moved", "geen doorverwijzingen", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case has its own folder, e.g. versies/newer, so one case's listing never sees another's
    // file.
    const fs::path dir = folder_.ours / "versies" / std::string(c.path).substr(1);
    Fetcher f = MakeFetcher(dir);
    CountingFiles files;
    f.FileSystem = &files;
    auto fetched = f.Fetch({}, base + c.path, &bundle_);
    // Compares whether Create was called at all with the case's expectation.
    EXPECT_EQ(files.created > 0, c.creates_file);
    // An empty error text marks the case that must succeed.
    if (*c.error == '\0') {
      ASSERT_TRUE(fetched) << fetched.error().text();
      EXPECT_EQ(fetched->manifest.Version, "1.2.4");
      // The final name is ProductName-version plus the default ".exe".
      EXPECT_EQ(fetched->file->Path(), dir / "orvanta-1.2.4.exe");
      // CheckFile gives an error that tests false on success, so a second check through the same
      // handle must still pass.
      EXPECT_FALSE(CheckFile(fetched->manifest, *fetched->file));
      // Releases the held file before listing, so the listing sees it as it is once closed.
      fetched->file.reset();
      // Exactly the final name: no part file is left beside it.
      EXPECT_EQ(Listing(dir), std::vector<std::string>{"orvanta-1.2.4.exe"});
      continue;
    }
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text(), c.error);
    if (c.kind != nullptr) {
      EXPECT_TRUE(fetched.error().Is(*c.kind));
    }
    // This covers the cases that did create a file (/corrupt and the size cases): refusing it
    // removes it.
    EXPECT_TRUE(Listing(dir).empty());  // no part of a download is left behind
  }
}

// ".EXE" breaks the lower-case rule on Ext, and a null CheckSig is refused too. "/x" has no route,
// so the set-up checks must come before any request. A null bundle has its own message.
TEST_F(UpdateServerTest, FetchRefusesAnIncompleteSetUp) {
  Fetcher f = MakeFetcher(folder_.ours);
  f.Ext = ".EXE";
  EXPECT_EQ(f.Fetch({}, ReleaseUrl("/x"), &bundle_).error().text(), "updatecontrole niet volledig ingesteld");
  f = MakeFetcher(folder_.ours);
  f.CheckSig = nullptr;
  EXPECT_EQ(f.Fetch({}, ReleaseUrl("/x"), &bundle_).error().text(), "updatecontrole niet volledig ingesteld");
  f = MakeFetcher(folder_.ours);
  EXPECT_EQ(f.Fetch({}, ReleaseUrl("/x"), nullptr).error().text(), "nog geen gecontroleerde bundel");
}

TEST_F(UpdateServerTest, HooksRunOnTheHeldFileAndTheirRefusalRemovesIt) {
  auto service = ServeManifest("/rel/good");
  ASSERT_TRUE(service);
  const std::string url = ManifestUrl(*service);
  const fs::path dir = folder_.ours / "hooks";
  Fetcher f = MakeFetcher(dir);
  // Skip is asked with the manifest's version; refusing it yields ErrSkipped.
  f.Skip = [](std::string_view v) { return v == "1.2.4"; };
  auto skipped = f.Fetch({}, url, &bundle_);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().text(), "versie overgeslagen: 1.2.4");
  EXPECT_TRUE(skipped.error().Is(ErrSkipped));

  f = MakeFetcher(dir);
  std::vector<std::string> seen;
  // Records the name the file has during the check and the signer it was given, then refuses the
  // file.
  f.CheckSig = [&](HeldFile& file, std::string_view signer) -> Result<std::string> {
    seen.push_back(file.Path().filename().string() + " " + std::string(signer));
    return Fail("niet ondertekend door KESTAMIR");
  };
  auto refused = f.Fetch({}, url, &bundle_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "niet ondertekend door KESTAMIR");
  // The hook runs once, on the held download.
  ASSERT_EQ(seen.size(), 1u);
  // The check sees the download under its own name, ProductName-version.exe followed by a unique
  // part and ".deel", not yet under its final name.
  EXPECT_TRUE(seen[0].starts_with("orvanta-1.2.4.exe.")) << seen[0];
  EXPECT_TRUE(seen[0].ends_with(".deel KESTAMIR")) << seen[0];
  EXPECT_TRUE(Listing(dir).empty());

  f = MakeFetcher(dir);
  // Inspect's error is returned as it stands, and the file is removed as after a failed CheckSig.
  f.Inspect = [](const Manifest& m, HeldFile&) { return Error("bekeken: " + m.Version); };
  EXPECT_EQ(f.Fetch({}, url, &bundle_).error().text(), "bekeken: 1.2.4");
  EXPECT_TRUE(Listing(dir).empty());
}

TEST_F(UpdateServerTest, SlowDownloadEndsAtTheLimitWithoutLeavingAFile) {
  auto service = ServeManifest("/rel/slow");
  ASSERT_TRUE(service);
  // The download's time limit runs on this clock, so the test can make it expire without waiting.
  FakeClock clock;
  const fs::path dir = folder_.ours / "slow";
  Fetcher f = MakeFetcher(dir);
  f.Client = Client(&clock);
  // Waits at most 6000 * 10 ms = 60 s for the server to log the request for the release.
  std::jthread advance([&] {
    // Once the release is being sent, the download is the only sleeper.
    for (int i = 0; i < 6000; ++i) {
      bool asked = false;
      for (const e2e::Event& e : releases_->Events()) asked = asked || (e.event == "http" && e.text == "/rel/slow");
      if (asked) break;
      std::this_thread::sleep_for(10ms);
    }
    // Advancing before the download sleeps on the clock would move time with no one waiting on it,
    // and the stall would never end.
    clock.WaitForSleepers(1);
    clock.Advance(600s);
  });
  auto fetched = f.Fetch({}, ManifestUrl(*service), &bundle_);
  ASSERT_FALSE(fetched);
  // The stall ends as a timeout (net::kTimeout), and the partial download is removed.
  EXPECT_TRUE(fetched.error().Is(net::kTimeout)) << fetched.error().text();
  EXPECT_TRUE(Listing(dir).empty());
}

TEST_F(UpdateServerTest, TwoFetchesAtOnceKeepTheirOwnFiles) {
  // Two agents fetch the same release into the same folder. The second starts its
  // download (which the server pauses half-way) while the first checks its file: the
  // first must still hold exactly what it checked (with one shared download name, the
  // second's download had cut it short).
  auto quick = ServeManifest("/rel/good");
  // "pausing" stops half-way, so the second download is still open while the first fetch checks
  // its file.
  auto slow = ServeManifest("/rel/pausing");
  ASSERT_TRUE(quick && slow);
  const fs::path dir = folder_.ours / "twice";
  CountingFiles second_files;
  Fetcher first_fetcher = MakeFetcher(dir);
  std::atomic<bool> checking{false};
  // Marks that the first fetch is checking, then holds its check until the second fetch has made
  // its download file, or at most 60 s.
  first_fetcher.CheckSig = [&](HeldFile&, std::string_view) -> Result<std::string> {
    checking = true;
    for (int i = 0; i < 6000 && second_files.created == 0; ++i) std::this_thread::sleep_for(10ms);
    return std::string();
  };
  Fetcher second_fetcher = MakeFetcher(dir);
  second_fetcher.FileSystem = &second_files;
  // Both results start as failures and are overwritten by the threads.
  Result<Fetched> first = Fail("nog niet"), second = Fail("nog niet");
  Error first_check;  // at once, while the second download is paused
  {
    std::jthread a([&] {
      first = first_fetcher.Fetch({}, ManifestUrl(*quick), &bundle_);
      if (first) first_check = CheckFile(first->manifest, *first->file);
    });
    // Starts the second fetch only once the first is inside its check, which forces the overlap
    // this test is about.
    std::jthread b([&] {
      for (int i = 0; i < 6000 && !checking; ++i) std::this_thread::sleep_for(10ms);
      second = second_fetcher.Fetch({}, ManifestUrl(*slow), &bundle_);
    });
  }
  // The second fetch made exactly one download file.
  EXPECT_EQ(second_files.created, 1);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first_check) << first_check.text();
  // Checking again after both fetches ended shows the first file is still intact.
  EXPECT_FALSE(CheckFile(first->manifest, *first->file));
  // The second may give way where the first holds the final name (Windows).
  if (second) {
    EXPECT_FALSE(CheckFile(second->manifest, *second->file));
  }
  // Replacing the results closes both held files, so the listing sees only what stays on disk: one
  // final name.
  first = Fail("gesloten");
  second = Fail("gesloten");
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"orvanta-1.2.4.exe"});
}

// The update check at start-up against a whole test update service: the bundle, the
// manifest, the version endpoint and the release.
class FakeMachine final : public Environment {
 public:
  // An unknown variable gives an empty string.
  std::string Variable(std::string_view name) override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  }
  fs::path ExecutablePath() override { return exe; }
  // Reads up to 4 bytes from the start of the held file and records "path version count". A failed
  // Rewind records 0. The entry is written before start_error is used, so a failed start still
  // counts as started.
  Result<std::unique_ptr<Process>> Start(HeldFile& file, std::string_view version) override {
    std::string first(4, '\0');
    auto n = file.Rewind() ? Result<size_t>(0) : file.Read(std::span(reinterpret_cast<uint8_t*>(first.data()), 4));
    started.push_back(file.Path().string() + " " + std::string(version) + " " + std::to_string(n.value_or(0)));
    if (!start_error.empty()) return Fail(start_error);
    // The process reports exit_code; with nullopt it has not ended.
    return std::unique_ptr<Process>(new Ended(exit_code));
  }
  // Records the offer text and gives the answer set by the case.
  bool Offer(std::string_view text) override {
    offers.emplace_back(text);
    return answer;
  }
  // Records the address and always reports success.
  bool Open(std::string_view url) override {
    opened.emplace_back(url);
    return true;
  }

  struct Ended final : Process {
    explicit Ended(std::optional<int> code) : code(code) {}
    std::optional<int> Exited() override { return code; }
    std::optional<int> code;
  };

  std::map<std::string, std::string> vars;
  fs::path exe;
  std::string start_error;
  std::optional<int> exit_code;
  bool answer = false;
  std::vector<std::string> started, offers, opened;
};

TEST_F(UpdateServerTest, CheckAtStartUp) {
  // root signs the trusted bundle. stranger signs the same content under the same id "root-1", so
  // only the key tells them apart.
  RootKey root = RootKey::Generate();
  RootKey stranger = RootKey::Generate();
  trust::testkit::BundleSpec spec;
  spec.release_keys = {{"rel-1", "Ed25519", release_key_.Public()}};
  const std::string bundle = spec.Json();
  const std::string good_bundle = trust::testkit::SignBundle(root, "root-1", bundle).Json();
  const std::string foreign_bundle = trust::testkit::SignBundle(stranger, "root-1", bundle).Json();
  auto manifest = [&](std::string_view version) {
    ManifestSpec m;
    m.For(release_);
    m.version = version;
    m.url = ReleaseUrl("/rel/good");
    return BodyRoute("/update/manifest-agent.json", SignManifest(release_key_, "rel-1", m.Json()));
  };
  auto version = [](std::string_view v) {
    return BodyRoute("/download/version", "{\"version\":\"" + std::string(v) + "\"}");
  };
  const std::string bundle_route = BodyRoute("/bundle?root=root-1", good_bundle);
  const std::string no_manifest = Route("/update/manifest-agent.json", "\"status\": 404, \"size\": 100000");

  // status is the list of texts shown to the user; started and offers count calls to Start and
  // Offer on FakeMachine.
  struct Case {
    const char* name;
    std::string routes;
    std::function<void(FakeMachine&)> machine;
    bool want;
    std::string lines;  // {base} stands for the service's address
    std::vector<std::string> status;
    int started = 0;
    int offers = 0;
  };
  const std::vector<std::string> checking = {"Kijken of er een nieuwe versie van Orvanta is..."};
  const std::vector<std::string> updating = {"Kijken of er een nieuwe versie van Orvanta is...",
                                             "Orvanta wordt bijgewerkt..."};
  const auto same = [](FakeMachine&) {};
  // The manifest route comes first; the version endpoint is used when the manifest is missing or
  // the bundle is refused. 10000.0.0 goes past the 9999 limit on place, and 1.02.0 is an invalid
  // version record. Only an accepted offer makes the check return true; a release that ends at
  // once or fails to start returns false.
  const std::vector<Case> cases = {
      {"newer release", bundle_route + "," + manifest("1.2.4") + "," + version("1.2.4"), same, true,
       "[bijwerken] versie 1.2.4 gecontroleerd; starten\n", updating, 1, 0},
      {"release ends at once", bundle_route + "," + manifest("1.2.4"), [](FakeMachine& m) { m.exit_code = 3; }, false,
       "[bijwerken] versie 1.2.4 gecontroleerd; starten\n"
       "[bijwerken] versie 1.2.4 stopte meteen (code 3); Orvanta gaat verder met deze versie\n",
       updating, 1, 0},
      {"start fails", bundle_route + "," + manifest("1.2.4"), [](FakeMachine& m) { m.start_error = "geweigerd"; },
       false, "[bijwerken] versie 1.2.4 gecontroleerd; starten\n[bijwerken] starten mislukt: geweigerd\n", updating,
       1, 0},
      {"announced, yes", bundle_route + "," + no_manifest + "," + version("1.3.0"),
       [](FakeMachine& m) { m.answer = true; }, true, "[bijwerken] versie 1.3.0 staat klaar op {base}/download\n",
       checking, 0, 1},
      {"announced, no", bundle_route + "," + no_manifest + "," + version("1.3.0"), same, false,
       "[bijwerken] versie 1.3.0 staat klaar op {base}/download\n", checking, 0, 1},
      {"bundle refused, announced", BodyRoute("/bundle?root=root-1", foreign_bundle) + "," + manifest("1.2.4") + "," +
       version("1.3.0"), same, false, "[bijwerken] versie 1.3.0 staat klaar op {base}/download\n", checking, 0, 1},
      {"nothing newer", bundle_route + "," + manifest("1.2.3") + "," + version("1.2.3"), same, false, "", checking, 0,
       0},
      {"lower announced", bundle_route + "," + no_manifest + "," + version("1.2.2"), same, false, "", checking, 0, 0},
      {"beyond the service's versions", bundle_route + "," + manifest("10000.0.0"), same, false,
       "[bijwerken] overgeslagen: ongeldige naam of versie\n", checking, 0, 0},
      {"version endpoint gone", bundle_route + "," + no_manifest + "," +
       Route("/download/version", "\"status\": 404, \"size\": 100000"), same, false,
       "[bijwerken] overgeslagen: HTTP 404\n", checking, 0, 0},
      {"bad version record", bundle_route + "," + no_manifest + "," + version("1.02.0"), same, false,
       "[bijwerken] overgeslagen: versie ongeldig\n", checking, 0, 0},
  };
  // Each case gets a fresh service and its own LocalAppData folder, so no state passes between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = StartService(c.routes);
    ASSERT_TRUE(service);
    const std::string base = "https://localhost:" + std::to_string(service->port());
    const fs::path appdata = folder_.ours / "appdata" / c.name;
    FakeMachine machine;
    machine.vars = {{"LocalAppData", appdata.string()}};
    machine.exe = folder_.ours / "programma" / "orvanta-abcde12345.exe";
    c.machine(machine);
    testing::RecordingUI ui;
    auto out = std::make_shared<testing::RecordingWriter>();
    agent::Options o;
    o.Out = out;
    o.Build = "1.2.3";
    o.Policy.Roots = {{"root-1", root.Public()}};
    o.Policy.MinSerial = 9;
    // A fixed time, so the bundle's validity does not depend on the machine's clock.
    o.Policy.Now = [] { return WallTime(std::chrono::seconds(1700000000)); };
    Settings settings;
    settings.Base = base;
    settings.Client = Client();
    settings.Settle = Duration::zero();
    EXPECT_EQ(SelfUpdate({}, ui, o, machine, settings), c.want);
    std::string lines = c.lines;
    // Replaces the first "{base}" only; each expected text holds at most one.
    if (const size_t at = lines.find("{base}"); at != std::string::npos) lines.replace(at, 6, base);
    EXPECT_EQ(out->out, lines);
    EXPECT_EQ(ui.texts, c.status);
    ASSERT_EQ(machine.started.size(), static_cast<size_t>(c.started));
    if (c.started > 0) {
      // The placed file keeps the running executable's name (and its link code).
      const fs::path placed = appdata / "Orvanta" / "versies" / "1.2.4" / "orvanta-abcde12345.exe";
      EXPECT_EQ(machine.started[0], placed.string() + " 1.2.4 4");
      EXPECT_TRUE(fs::exists(placed));
    }
    EXPECT_EQ(machine.offers.size(), static_cast<size_t>(c.offers));
    if (c.offers > 0) {
      EXPECT_EQ(machine.offers[0], OfferText("1.3.0"));
    }
    // Open is called only when the user accepts an offer.
    EXPECT_EQ(machine.opened, c.want && c.offers > 0 ? std::vector<std::string>{base + "/download"}
                                                     : std::vector<std::string>{});
    if (std::string_view(c.name) == "beyond the service's versions") {
      // Verified but not placed: the file stays in the download folder.
      EXPECT_EQ(Listing(appdata / "Orvanta" / "versies"), std::vector<std::string>{"orvanta-10000.0.0.exe"});
    }
  }
}

TEST_F(UpdateServerTest, CheckEndsAfterItsLimit) {
  // The bundle answers only after a delay of 600, longer than the check's limit, so the check must
  // give up by itself.
  auto service = StartService(Route("/bundle?root=root-1", "\"delay\": 600, \"body\": \"{}\""));
  ASSERT_TRUE(service);
  FakeClock clock;
  FakeMachine machine;
  machine.vars = {{"LocalAppData", (folder_.ours / "traag").string()}};
  machine.exe = folder_.ours / "orvanta.exe";
  testing::RecordingUI ui;
  auto out = std::make_shared<testing::RecordingWriter>();
  agent::Options o;
  o.Out = out;
  o.Build = "1.2.3";
  Settings settings;
  settings.Base = "https://localhost:" + std::to_string(service->port());
  net::GetOptions client = Client(&clock);
  // The client gets the same limit as the check.
  client.limit = kCheckTimeout;
  settings.Client = client;
  settings.clock = &clock;
  std::jthread advance([&] {
    // The check's own limit and the bundle request: both end at 120 s.
    for (int i = 0; i < 6000; ++i) {
      bool asked = false;
      for (const e2e::Event& e : service->Events()) asked = asked || e.event == "http";
      if (asked) break;
      std::this_thread::sleep_for(10ms);
    }
    // Two sleepers, the check's own limit and the bundle request, must both be waiting before the
    // clock moves, or one of them would not see the time pass.
    clock.WaitForSleepers(2);
    clock.Advance(kCheckTimeout);
  });
  // Running out of time returns false and writes a skip line.
  EXPECT_FALSE(SelfUpdate({}, ui, o, machine, settings));
  EXPECT_TRUE(out->out.starts_with("[bijwerken] overgeslagen: ")) << out->out;
}

#ifdef _WIN32
// No one can open a download while it is written, nor change, rename or remove it
// while it is held for its checks.
TEST_F(UpdateServerTest, NoOneElseCanChangeTheDownload) {
  auto service = ServeManifest("/rel/pausing");
  ASSERT_TRUE(service);
  const std::string url = ManifestUrl(*service);
  const fs::path dir = folder_.ours / "held";

  Fetcher f = MakeFetcher(dir);
  DWORD write_error = 0, move_error = 0, delete_error = 0;
  f.CheckSig = [&](HeldFile& file, std::string_view) -> Result<std::string> {
    // Asking for write access while sharing everything fails with a sharing violation only because
    // the fetcher's own handle denies write sharing.
    HANDLE h = CreateFileW(file.Path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    write_error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Renaming and deleting must fail as well while the file is held.
    move_error = MoveFileExW(file.Path().c_str(), (dir / "anders.exe").c_str(), 0) ? 0 : GetLastError();
    delete_error = DeleteFileW(file.Path().c_str()) ? 0 : GetLastError();
    return std::string();
  };
  auto fetched = f.Fetch({}, url, &bundle_);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(write_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_NE(move_error, 0u);
  EXPECT_NE(delete_error, 0u);
  // The file still matches the manifest after those attempts.
  EXPECT_FALSE(CheckFile(fetched->manifest, *fetched->file));
  fetched->file.reset();

  // While the server pauses half-way, no one else can open the download at all.
  const fs::path early = folder_.ours / "early";
  Result<Fetched> result = Fail("nog niet");
  std::jthread fetch([&] { result = MakeFetcher(early).Fetch({}, url, &bundle_); });
  DWORD open_error = 0;
  // Polls every 5 ms, at most 3000 times (about 15 s), for the part file of the paused download.
  for (int i = 0; i < 3000 && open_error == 0; ++i) {
    for (const std::string& name : Listing(early)) {
      if (!name.ends_with(".deel")) continue;
      // Even read access with full sharing fails while the download is written, because the
      // writer's handle shares nothing.
      HANDLE h = CreateFileW((early / name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      // 1 is not a Windows error code: it marks an open that succeeded, which ends the loop and
      // fails the expectation.
      open_error = h == INVALID_HANDLE_VALUE ? GetLastError() : 1;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    if (open_error == 0) Sleep(5);
  }
  // Joins before reading result, which the fetch thread writes.
  fetch.join();
  EXPECT_EQ(open_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(CheckFile(result->manifest, *result->file));
}
#endif

}  // namespace
}  // namespace orvanta::update
