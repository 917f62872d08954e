#pragma once
// The update check at start-up: fetch and verify a newer release from the update service
// and start it in this agent's place, or offer the download page when the service only
// announces a newer version. The machine is reached through Environment, so that the
// whole check runs against fakes in the tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/options.h"
#include "agent/platform.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/https.h"
#include "trust/policy.h"
#include "update/fetcher.h"

namespace orvanta::update {

inline constexpr std::string_view kUpdatedVariable = "ORVANTA_BIJGEWERKT";
inline constexpr Duration kCheckTimeout = std::chrono::seconds(120);
// How long a started release must stay running before this agent ends.
inline constexpr Duration kSettle = std::chrono::seconds(3);
inline constexpr size_t kMaxHintBody = 65536;

struct AgentVersion {
  std::string Version;
  static constexpr auto JsonFields() { return json::Fields(json::Field<&AgentVersion::Version>("version")); }
};

struct CheckOutcome {
  std::filesystem::path Path;  // the placed, verified release, or empty
  std::string Version;
  std::string Available;              // a newer version announced by the service, or empty
  std::unique_ptr<HeldFile> File;     // the placed release, still held
};

struct Checker {
  std::string Base;  // the update service's origin, "https://host"
  std::string Root;  // the built-in root's id
  trust::Policy Policy;
  std::string Current;
  std::filesystem::path Exe;  // the running executable
  std::filesystem::path DownloadDir;
  std::optional<net::GetOptions> Client;  // none: a client per check, limited to Timeout
  Duration Timeout{};                     // kCheckTimeout when zero
  Clock* clock = nullptr;                 // the system clock when empty
  Files* FileSystem = nullptr;            // the system's files when empty

  Result<CheckOutcome> Check(std::stop_token stop) const;

  Result<std::shared_ptr<const trust::Bundle>> bundle(std::stop_token stop, const net::GetOptions& client) const;
  Result<CheckOutcome> hint(std::stop_token stop, const net::GetOptions& client) const;
};

// A GET whose status must be 200 ("HTTP %d" otherwise, the body unread), with a body of
// at most 65,536 bytes.
Result<std::string> get(std::stop_token stop, const net::GetOptions& client, std::string_view url);

// A started release.
class Process {
 public:
  virtual ~Process() = default;
  // The exit code once the process has ended; nothing while it runs.
  virtual std::optional<int> Exited() = 0;
};

// The exit code when process ends within settle (looked at every 100 ms), else nothing.
std::optional<int> EndedWithin(Process& process, Clock& clock, Duration settle);

// What the check asks of the machine.
class Environment {
 public:
  virtual ~Environment() = default;
  // An environment variable as UTF-8; empty when it is not set.
  virtual std::string Variable(std::string_view name) = 0;
  // The running executable's full path; empty when it cannot be determined.
  virtual std::filesystem::path ExecutablePath() = 0;
  // Starts the held file with no arguments, its folder as working directory and this
  // process's environment plus ORVANTA_BIJGEWERKT=version.
  virtual Result<std::unique_ptr<Process>> Start(HeldFile& file, std::string_view version) = 0;
  // The offer box (Yes and No, no owner window); true for Yes.
  virtual bool Offer(std::string_view text) = 0;
  // Opens the address in the user's browser; false when that failed.
  virtual bool Open(std::string_view url) = 0;
};

struct Settings {
  std::string Base;  // the update service's origin
  std::optional<net::GetOptions> Client;
  Clock* clock = nullptr;
  Files* FileSystem = nullptr;
  Duration Settle = kSettle;
};

// The check at start-up. True when a newer release has taken over (or the user chose
// to open the download page) and this agent must end.
bool SelfUpdate(std::stop_token stop, agent::UI& ui, const agent::Options& options, Environment& env,
                const Settings& settings);

// The system's environment (Windows only).
Environment& SystemEnvironment();
// Its Start (Windows only): the held file is started from its path, suspended, and runs
// only when the created process's image is the held file; otherwise the process is ended
// before it ran and the start fails. before_create runs right before the process is
// created (the tests move the file's folder away there).
Result<std::unique_ptr<Process>> StartHeld(HeldFile& file, std::string_view version,
                                           const std::function<void()>& before_create);
// The check at start-up on this machine, against the update service at base (Windows
// only).
bool SystemSelfUpdate(std::stop_token stop, agent::UI& ui, const agent::Options& options, std::string_view base);

// The offer box's text for a version.
std::string OfferText(std::string_view version);

}  // namespace orvanta::update
