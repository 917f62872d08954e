/*
 * Runs the start-up update check. Check first fetches the service's trust bundle for the built-in
 * root and verifies it against Policy. When that bundle carries release keys, a Fetcher downloads
 * and checks the release, and place moves it into a folder for its version. Without a release,
 * Check falls back to the service's version hint. SelfUpdate builds the Checker from settings and
 * options, starts a placed release through Environment, and hands over only when the new process
 * is still running after the settle time. A merely announced version is offered to the user
 * instead.
 */
#include "update/check.h"

#include <fmt/format.h>

#include "protocol/version.h"
#include "trust/policy.h"

namespace orvanta::update {

namespace fs = std::filesystem;

namespace {

// Writes nothing when no output is set.
void say(const agent::Options& o, const std::string& line) {
  if (o.Out) o.Out->Write(line);
}

}  // namespace

// Works on a copy, so the caller's options keep their own sink and status check; with no sink the
// body is collected in memory and returned.
Result<std::string> get(std::stop_token stop, const net::GetOptions& client, std::string_view url) {
  net::GetOptions o = client;
  o.sink = nullptr;
  o.max_body = kMaxHintBody;
  o.on_status = [](int status) { return status == 200 ? Error() : Error(fmt::format("HTTP {}", status)); };
  auto got = net::HttpsGet(url, stop, o);
  if (!got) return Fail(got.error());
  return std::move(got->body);
}

Result<std::shared_ptr<const trust::Bundle>> Checker::bundle(std::stop_token stop,
                                                             const net::GetOptions& client) const {
  // A bundle comes back only after VerifyBundle accepted it; a rejection's reason becomes the
  // failure text.
  auto body = get(stop, client, Base + "/bundle?root=" + Root);
  if (!body) return Fail(body.error());
  auto envelope = trust::ParseBundleEnvelope(*body);
  if (!envelope) return Fail(envelope.error());
  auto checked = trust::VerifyBundle(Policy, &*envelope);
  if (checked.reject) return Fail("bundel geweigerd: " + checked.reject->Reason);
  return checked.value;
}

// Both an unparsable version and a failed comparison end in a failure. A version that is not newer
// gives an outcome with every field empty, which SelfUpdate treats as nothing to do.
Result<CheckOutcome> Checker::hint(std::stop_token stop, const net::GetOptions& client) const {
  auto body = get(stop, client, Base + "/download/version");
  if (!body) return Fail(body.error());
  AgentVersion v;
  if (Error err = json::DecodeStrict(*body, v, {"version"})) return Fail(err);
  if (!protocol::ParseVersion(v.Version)) return Fail("versie ongeldig");
  auto newer = Newer(v.Version, Current);
  if (!newer) return Fail(newer.error());
  CheckOutcome out;
  if (*newer) out.Available = v.Version;
  return out;
}

Result<CheckOutcome> Checker::Check(std::stop_token outer) const {
  Clock& c = clock != nullptr ? *clock : SystemClock();
  const Duration timeout = Timeout > Duration::zero() ? Timeout : kCheckTimeout;
  std::stop_source scope;
  // scope stops when the caller stops or when limit fires, so every request below ends at
  // whichever comes first.
  std::stop_callback link(outer, [&scope] { scope.request_stop(); });
  Timer limit(c, timeout, [&scope] { scope.request_stop(); });
  const std::stop_token stop = scope.get_token();

  net::GetOptions client;
  // A given client keeps its own limit; only a fresh client is bounded by the check's timeout. The
  // clock is filled in only where the client has none.
  if (Client) {
    client = *Client;
  } else {
    client.limit = timeout;
  }
  if (client.clock == nullptr) client.clock = &c;

  auto verified = bundle(stop, client);
  // A failed bundle fetch is not an error here: without a verified bundle holding at least one
  // release key, the check goes straight to the hint.
  if (verified && *verified && (*verified)->ReleaseKeys && !(*verified)->ReleaseKeys->empty()) {
    Fetcher f;
    f.Client = client;
    f.ProductName = "orvanta";
    f.Current = Current;
    f.DownloadDir = DownloadDir;
    f.SignerName = "KESTAMIR";
    // This signer check accepts every file. Fetch's own checks remain: the manifest's verification
    // against the bundle, and CheckFile's size and SHA-256.
    f.CheckSig = WithoutAuthenticode;
    f.FileSystem = FileSystem;
    auto fetched = f.Fetch(stop, Base + "/update/manifest-agent.json", verified->get());
    if (fetched) {
      // The release takes the running executable's file name under a folder for its version, e.g.
      // DownloadDir/1.2.4/orvanta-abcde12345.exe.
      auto placed = place(*fetched->file, DownloadDir, fetched->manifest.Version, Exe.filename());
      if (!placed) return Fail(placed.error());
      CheckOutcome out;
      out.Path = *placed;
      out.Version = fetched->manifest.Version;
      out.File = std::move(fetched->file);
      return out;
    }
    // Only these two outcomes fall through to the hint; any other fetch failure, such as a wrong
    // digest, ends the whole check.
    if (!fetched.error().Is(ErrNoUpdate) && !fetched.error().Is(ErrNotNewer)) return Fail(fetched.error());
  }
  return hint(stop, client);
}

// The deadline is fixed once, and each pass looks before it sleeps. With settle 3 s the process is
// looked at 0, 100, …, 3000 ms later, 31 looks; the last look happens when 0 ms are left, then
// nothing is returned.
std::optional<int> EndedWithin(Process& process, Clock& clock, Duration settle) {
  const MonoTime until = clock.Monotonic() + settle;
  while (true) {
    if (const std::optional<int> code = process.Exited()) return code;
    const Duration left = until - clock.Monotonic();
    if (left <= Duration::zero()) return std::nullopt;
    clock.SleepFor(std::min<Duration>(left, std::chrono::milliseconds(100)), {});
  }
}

std::string OfferText(std::string_view version) {
  return fmt::format(
      "Er is een nieuwe versie van Orvanta ({}).\n\nWilt u die nu downloaden? Start daarna het nieuwe bestand.\n\n"
      "Kiest u Nee, dan gaat Orvanta verder met deze versie.",
      version);
}

bool SelfUpdate(std::stop_token stop, agent::UI& ui, const agent::Options& options, Environment& env,
                const Settings& settings) {
  // Start sets this variable for the release it launches, so a freshly started release does not
  // check again.
  if (!env.Variable(kUpdatedVariable).empty()) return false;
  const std::vector<std::string> roots = trust::BuiltinRootIDs();
  const fs::path exe = env.ExecutablePath();
  const std::string appdata = env.Variable("LocalAppData");
  // Without exactly one built-in root, an executable path or LocalAppData, the check is skipped
  // with no status text and no output.
  if (roots.size() != 1 || exe.empty() || appdata.empty()) return false;
  ui.Status("Kijken of er een nieuwe versie van Orvanta is...");

  Checker checker;
  checker.Base = settings.Base;
  checker.Root = roots[0];
  checker.Policy = options.Policy;
  checker.Current = options.Build;
  checker.Exe = exe;
  // Variable returns UTF-8, so the bytes are handed to path as a u8string and read as UTF-8.
  checker.DownloadDir = fs::path(std::u8string(appdata.begin(), appdata.end())) / "Orvanta" / "versies";
  checker.Client = settings.Client;
  checker.clock = settings.clock;
  checker.FileSystem = settings.FileSystem;
  auto outcome = checker.Check(stop);
  if (!outcome) {
    say(options, "[bijwerken] overgeslagen: " + outcome.error().text() + "\n");
    return false;
  }
  if (!outcome->Path.empty()) {
    say(options, "[bijwerken] versie " + outcome->Version + " gecontroleerd; starten\n");
    ui.Status("Orvanta wordt bijgewerkt...");
    // The held file itself is passed rather than a path, so what starts is the file that was
    // verified and placed.
    auto started = env.Start(*outcome->File, outcome->Version);
    if (!started) {
      say(options, "[bijwerken] starten mislukt: " + started.error().text() + "\n");
      return false;
    }
    // A release that ends at once would leave the user without an agent: this one goes
    // on unless the new one is still running after a short while.
    Clock& c = settings.clock != nullptr ? *settings.clock : SystemClock();
    // Any exit within the settle time, with code 0 as well, counts as a failed start.
    if (const std::optional<int> code = EndedWithin(**started, c, settings.Settle)) {
      say(options, fmt::format("[bijwerken] versie {} stopte meteen (code {}); Orvanta gaat verder met deze versie\n",
                               outcome->Version, *code));
      return false;
    }
    return true;
  }
  if (!outcome->Available.empty()) {
    const std::string page = settings.Base + "/download";
    say(options, "[bijwerken] versie " + outcome->Available + " staat klaar op " + page + "\n");
    // Ends this agent only when the user chose Yes and the browser opened; otherwise the agent
    // continues.
    if (env.Offer(OfferText(outcome->Available)) && env.Open(page)) return true;
  }
  return false;
}

}  // namespace orvanta::update
