/*
 * Tests the start-up at three levels. clean and LinkTokenFromPath are checked against tables of
 * inputs and expected results. ConnectionLoop is driven with scripted run outcomes, retry answers
 * and stop sources on a test platform. Main is run with every Config hook replaced by a recorder
 * that appends to calls_, so each test compares the hooks called and their order. The last suite
 * starts the built program as a child process against a test rendezvous server and relay, and
 * plays the protocol up to an offer to check consent, logs and output.
 */
#include "cmd/orvanta-agent/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include "agent/channels/health.h"
#include "base/base64url.h"
#include "cmd/orvanta-agent/windowless.h"
#include "protocol/envelope.h"
#include "testplat/testplat.h"
#include "tests/e2e/relay.h"
#include "tests/e2e/server_process.h"
#include "trust/testkit.h"

namespace orvanta::startup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The 70-byte row shows max counting runes, the blank rows show trimming and the "onbekend"
// fallback, and the bidirectional control in the last row is replaced by "?".
TEST(Clean, MakesNamesPrintable) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"werk\tplek", 63, "werk?plek"},
      {std::string(70, 'a'), 63, std::string(63, 'a')},
      {"    ", 64, "onbekend"},
      {" \t ", 64, "?"},  // the tab is not printable, so it stays as "?"
      {"", 64, "onbekend"},
      {"  piet  ", 64, "piet"},
      {"J\xc3\xa9r\xc3\xb4me", 64, "J\xc3\xa9r\xc3\xb4me"},
      {"bad\xff", 64, "bad\xef\xbf\xbd"},
      {"a\xe2\x80\xae" "b", 64, "a?b"},  // a bidirectional control
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in, c.max), c.want) << c.in;
}

// Rows cover both separators, an upper-case prefix and extension (accepted), an upper-case code
// (refused), a nine-character code, markers with four digits, no digits or two blanks, a
// non-alphanumeric code byte, a name without a code, and an empty path.
TEST(LinkToken, FromTheFileName) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\Users\\piet\\Downloads\\orvanta-abcde12345.exe", "abcde12345"},
      {"/tmp/ORVANTA-abcde12345.EXE", "abcde12345"},
      {"orvanta-abcde12345 (2).exe", "abcde12345"},
      {"orvanta-abcde12345(123).exe", "abcde12345"},
      {"orvanta-ABCDE12345.exe", ""},
      {"orvanta-abcde1234.exe", ""},
      {"orvanta-abcde12345 (1234).exe", ""},
      {"orvanta-abcde12345 ().exe", ""},
      {"orvanta-abcde12345  (1).exe", ""},
      {"orvanta-abcde_2345.exe", ""},
      {"x/orvanta.exe", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkTokenFromPath(c.path), c.want) << c.path;
}

// One scripted ConnectionLoop: the outcomes returned in order, the retry answers queued on the
// platform, and the expected run count, number of retry questions and console text.
struct LoopCase {
  const char* name;
  std::vector<agent::RunOutcome> runs;
  std::vector<bool> retries;
  size_t want_runs;
  size_t want_questions;
  const char* want_out;
};

class LoopTest : public ::testing::TestWithParam<LoopCase> {};

// Runs windowless with "\n" on input so the Enter prompt returns; c.runs.at throws if the loop
// makes more runs than scripted.
TEST_P(LoopTest, RetriesOnlyUndecidedRuns) {
  const LoopCase& c = GetParam();
  testplat::Platform platform(false);
  for (bool r : c.retries) platform.AnswerRetry(r);
  testplat::TextSink out;
  size_t runs = 0;
  std::istringstream in("\n");
  const LoopEnd end = ConnectionLoop(
      {}, platform, agent::Options{}, false,
      [&](std::stop_token, agent::Options) { return c.runs.at(runs++); }, out, in);
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.at_once);
  EXPECT_EQ(runs, c.want_runs);
  ASSERT_EQ(platform.RetryQuestions().size(), c.want_questions);
  if (c.want_questions > 0) {
    EXPECT_EQ(platform.RetryQuestions()[0], kRetryQuestion);
  }
  EXPECT_EQ(out.Text(), c.want_out);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LoopTest,
    ::testing::Values(
        LoopCase{"declined", {{agent::kUndecided, Error("geen verbinding met wss://x/agent: weg")}}, {false}, 1, 1,
                 "Verbinden met KESTAMIR...\nFout: geen verbinding met wss://x/agent: weg\n"
                 "\nDruk op Enter om dit venster te sluiten.\n"},
        LoopCase{"again", {{agent::kUndecided, {}}, {agent::kDecided, {}}}, {true}, 2, 1,
                 "Verbinden met KESTAMIR...\nVerbinden met KESTAMIR...\n\nDruk op Enter om dit venster te sluiten.\n"},
        LoopCase{"fatal", {{agent::kFatal, Error("bundel geweigerd")}}, {true}, 1, 0,
                 "Verbinden met KESTAMIR...\nFout: bundel geweigerd\n\nDruk op Enter om dit venster te sluiten.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The run itself requests stop, so the loop returns at_once right after it, with no error line and
// no retry question.
TEST(Loop, StopDuringARunEndsAtOnce) {
  testplat::Platform platform(true);
  testplat::TextSink out;
  std::stop_source stop;
  std::istringstream in;
  const LoopEnd end = ConnectionLoop(
      stop.get_token(), platform, agent::Options{}, true,
      [&](std::stop_token, agent::Options) {
        stop.request_stop();
        return agent::RunOutcome{agent::kUndecided, Error("gestopt")};
      },
      out, in);
  EXPECT_TRUE(end.at_once);
  EXPECT_EQ(out.Text(), "Verbinden met KESTAMIR...\n");
  EXPECT_TRUE(platform.RetryQuestions().empty());
}

TEST(Loop, WithAWindowWaitsForItToClose) {
  testplat::Platform platform(true);
  testplat::TextSink out;
  std::stop_source stop;
  std::istringstream in;
  // Waits until the window has been told the runs ended, then stops, which is the only way the
  // window-mode wait returns.
  std::jthread closer([&] {
    while (platform.Finishes().empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  const LoopEnd end = ConnectionLoop(
      stop.get_token(), platform, agent::Options{}, true,
      [&](std::stop_token, agent::Options) { return agent::RunOutcome{agent::kDecided, {}}; }, out, in);
  EXPECT_FALSE(end.at_once);
  EXPECT_EQ(platform.Finishes(), std::vector<std::string>{""});
}

// The start-up with every part that lives elsewhere stood in for by a recorder.
class MainTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, unique by counter and clock; LocalAppData points to it so
  // the logs land there and TearDown removes them.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ov-main-" + std::to_string(++counter_) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
#ifdef _WIN32
    _putenv_s("LocalAppData", dir_.string().c_str());
#else
    setenv("LocalAppData", dir_.string().c_str(), 1);
#endif
    platform_ = std::make_shared<testplat::Platform>(true);
    config_.NewPlatform = [this] {
      calls_.push_back("platform");
      return platform_;
    };
    config_.RunSpecialMode = [this](Arguments args) -> std::optional<int> {
      calls_.push_back("special");
      if (!args.empty() && std::string_view(args[0]) == "verhoog") return 7;
      return std::nullopt;
    };
    config_.SystemSetup = [this](agent::Options& o, Arguments args) {
      calls_.push_back("system " + std::to_string(args.size()));
      o.User = "SYSTEEM";
      return systemOk_;
    };
    config_.SystemEventLog = [this](const std::shared_ptr<agent::SessionLog>& log) {
      calls_.push_back(log ? "eventlog" : "eventlog without log");
    };
    config_.SystemReady = [this](Arguments args) { calls_.push_back("ready " + std::to_string(args.size())); };
    config_.ElevateButton = [this](std::stop_token, std::shared_ptr<agent::Platform> p, std::shared_ptr<agent::UI> ui,
                                   std::shared_ptr<agent::Writer> out, std::function<void()> stop) {
      calls_.push_back(p && ui && out && stop ? "button" : "button without parts");
    };
    config_.SelfUpdate = [this](std::stop_token, std::shared_ptr<agent::UI> ui, const agent::Options&) {
      calls_.push_back(ui.get() == platform_.get() ? "update" : "update without window");
      return updated_;
    };
    // Pushing a close request makes the close watcher stop Main's window-mode wait right after the
    // run.
    config_.Run = [this](std::stop_token, agent::Options o) {
      calls_.push_back(o.User == "SYSTEEM" ? "run SYSTEEM" : "run");
      platform_->CloseSignal().TryPush(true);  // the user closes the window
      return agent::RunOutcome{agent::kDecided, {}};
    };
    config_.In = &in_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // argv gets a program name first, since Main skips argv[0].
  int Run(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("orvanta.exe")};
    for (std::string& a : args) argv.push_back(a.data());
    return Main(static_cast<int>(argv.size()), argv.data(), config_);
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::shared_ptr<testplat::Platform> platform_;
  Config config_;
  std::istringstream in_;
  std::vector<std::string> calls_;
  bool systemOk_ = true;
  bool updated_ = false;
};

TEST_F(MainTest, OrdinaryAgentStartsButtonAndUpdateCheckBeforeTheRun) {
  EXPECT_EQ(Run({}), 0);
  // platform_ has a window, so the button hook is called, and the update check receives platform_
  // itself as its UI.
  EXPECT_EQ(calls_, (std::vector<std::string>{"special", "platform", "button", "update", "run"}));
  EXPECT_EQ(platform_->Finishes(), std::vector<std::string>{""});
}

// The host mode's hooks: a run that is given a device key wakes computers through the
// process's one sender (its output in the text log) and sends health reports.
class RecordingWolNet final : public agent::WolNet {
 public:
  std::optional<std::vector<agent::NetInterface>> Interfaces() override {
    agent::NetInterface lan;
    lan.up = true;
    lan.broadcast = true;
    lan.v4.push_back({{192, 168, 1, 10}, {255, 255, 255, 0}});
    return std::vector{lan};
  }
  // Records address and port for each send instead of sending.
  Error SendBroadcast(const protocol::IPv4& ip, uint16_t port, std::span<const uint8_t>) override {
    sends.push_back(protocol::FormatIPv4(ip) + ":" + std::to_string(port));
    return {};
  }
  std::vector<std::string> sends;
};

TEST_F(MainTest, HostModeHooksWakeAndReport) {
  RecordingWolNet net;
  config_.WolNet = &net;
  std::vector<agent::Options> runs;
  config_.Run = [&](std::stop_token, agent::Options o) {
    runs.push_back(o);
    return agent::RunOutcome{agent::kUndecided, {}};
  };
  auto windowless = std::make_shared<testplat::Platform>(false);
  config_.NewPlatform = [&] { return windowless; };
  // The first retry question is answered yes and the second no, so two undecided runs happen in
  // one process.
  windowless->AnswerRetry(true);  // two runs, one process
  windowless->AnswerRetry(false);
  EXPECT_EQ(Run({}), 0);
  ASSERT_EQ(runs.size(), 2u);
  for (const agent::Options& o : runs) {
    ASSERT_TRUE(o.OnWake);
    ASSERT_TRUE(o.OnHealth);
    // std::function::target shows that OnHealth holds a plain function pointer, equal to
    // HealthLoop in every run.
    auto* health = o.OnHealth.target<void (*)(agent::RunLink&, std::stop_token)>();
    ASSERT_NE(health, nullptr);
    EXPECT_EQ(*health, &agent::HealthLoop);
  }
  runs[0].OnWake(protocol::Wol{{"aa:bb:cc:dd:ee:ff"}}, {});
  runs[1].OnWake(protocol::Wol{{"aa:bb:cc:dd:ee:ff"}}, {});  // within 10 s of the first: dropped
  // Only the first wake is sent, to the limited broadcast address and to the interface's directed
  // broadcast, both on port 9.
  EXPECT_EQ(net.sends, (std::vector<std::string>{"255.255.255.255:9", "192.168.1.255:9"}));
  // The sender writes through out, which here is agent.log under LocalAppData.
  std::ifstream log(dir_ / "Orvanta" / "agent.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Wake-on-LAN: magic packet voor 1 MAC-adres(sen), 2 keer verstuurd\n"), std::string::npos)
      << text.str();
}

TEST_F(MainTest, SpecialModeEndsWithItsOwnCode) {
  EXPECT_EQ(Run({"verhoog", "x"}), 7);
  // Nothing after the special-mode hook is called, not even NewPlatform.
  EXPECT_EQ(calls_, std::vector<std::string>{"special"});
}

TEST_F(MainTest, NewerReleaseEndsBeforeAnyRun) {
  updated_ = true;
  EXPECT_EQ(Run({}), 0);
  // The update hook's true ends Main with 0 and no run is made.
  EXPECT_EQ(calls_, (std::vector<std::string>{"special", "platform", "button", "update"}));
}

TEST_F(MainTest, SystemModeSkipsButtonAndUpdateCheck) {
  EXPECT_EQ(Run({"systeem", "a", "b"}), 0);
  // Set-up and ready hooks receive the two arguments after "systeem", no button or update check is
  // started, and the run sees the User set by the set-up.
  EXPECT_EQ(calls_, (std::vector<std::string>{"special", "platform", "system 2", "eventlog", "ready 2", "run SYSTEEM"}));
  calls_.clear();
  systemOk_ = false;
  EXPECT_EQ(Run({"systeem"}), 1);
  // A refusing set-up gives exit code 1 and no hook after it is called.
  EXPECT_EQ(calls_, (std::vector<std::string>{"special", "platform", "system 0"}));
  calls_.clear();
  config_.SystemSetup = nullptr;  // a build without the LocalSystem agent refuses the mode
  EXPECT_EQ(Run({"systeem"}), 1);
  calls_.clear();
  EXPECT_EQ(Run({"Systeem"}), 0) << "the mode is compared exactly";
  // The capitalised word starts the ordinary agent, whose third call is the button.
  EXPECT_EQ(calls_.at(2), "button");
}

TEST_F(MainTest, WithoutAWindowTheUpdateCheckAsksNobody) {
  config_.NewPlatform = [this] {
    calls_.push_back("platform");
    return std::make_shared<testplat::Platform>(false);
  };
  config_.Run = [this](std::stop_token, agent::Options o) {
    calls_.push_back(o.UI ? "run with window" : "run");
    return agent::RunOutcome{agent::kDecided, {}};
  };
  EXPECT_EQ(Run({}), 0);
  // Without a window no button is started, the update check gets a NoUI instead of the platform,
  // and the run's options carry no UI.
  EXPECT_EQ(calls_, (std::vector<std::string>{"special", "platform", "update without window", "run"}));
}

// On Windows _putenv_s with an empty value removes the variable; elsewhere the empty case is unset
// explicitly, so both remove a variable given "".
void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

// Without LocalAppData the ordinary agent falls back to the temporary folder; the
// system account's agent never does (users can write there) and says so once.
TEST_F(MainTest, SystemAgentKeepsItsLogsOutOfTheTemporaryFolder) {
  // All three temporary-folder variables point into dir_ so that a fallback there can be seen;
  // their old values are restored at the end.
  const fs::path temp = dir_ / "temp";
  fs::create_directories(temp);
  const char* kTempVars[] = {"TMPDIR", "TMP", "TEMP"};
  std::vector<std::string> saved;
  for (const char* v : kTempVars) {
    const char* old = std::getenv(v);
    saved.emplace_back(old == nullptr ? "" : old);
    SetEnv(v, temp.string());
  }
  // LocalAppData stays removed for both runs below.
  SetEnv("LocalAppData", "");
  std::vector<bool> logged;
  config_.Run = [&](std::stop_token, agent::Options o) {
    // HasFile shows whether the session log went to a file or stayed in memory.
    logged.push_back(o.Log->HasFile());
    platform_->CloseSignal().TryPush(true);
    return agent::RunOutcome{agent::kDecided, {}};
  };

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Run({"systeem"}), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(temp / "Orvanta")) << out;
  EXPECT_EQ(logged, std::vector<bool>{false});
  // Each notice is found, and a second search from just after the first finds nothing.
  for (std::string_view said : {kTextLogNotKept, kSessionLogInMemory}) {
    const size_t at = out.find(said);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(said, at + 1), std::string::npos) << "said once: " << out;
  }

  ::testing::internal::CaptureStdout();
  // The ordinary run falls back to the temporary folder for both logs and prints no "Let op"
  // notice.
  EXPECT_EQ(Run({}), 0);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(temp / "Orvanta" / "sessies.log")) << out;
  EXPECT_TRUE(fs::exists(temp / "Orvanta" / "agent.log")) << out;
  EXPECT_EQ(out.find("Let op"), std::string::npos) << out;
  EXPECT_EQ(logged, (std::vector<bool>{false, true}));

  for (size_t i = 0; i < saved.size(); ++i) SetEnv(kTempVars[i], saved[i]);
}

// Reads the whole file as bytes.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
#ifdef _WIN32
  std::erase(text, '\r');  // standard output is in text mode there
#endif
  return text;
}

// Runs the test build of the program with these environment variables added, its
// standard output into out and nothing on its standard input; returns its exit status.
int RunProgram(const std::vector<std::pair<std::string, std::string>>& env, const fs::path& out) {
#ifdef _WIN32
  // The variables are set in this process, and the child inherits them because CreateProcessW gets
  // no environment block.
  for (const auto& [name, value] : env) SetEnvironmentVariableW(fs::path(name).wstring().c_str(), fs::path(value).wstring().c_str());
  // Inheritable handles, with bInheritHandles TRUE below, let the child use the output file and
  // NUL as its standard handles.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileW(out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input;
  si.hStdOutput = output;
  si.hStdError = output;
  PROCESS_INFORMATION pi{};
  const std::wstring program = fs::path("Z:" OV_TEST_PROGRAM).make_preferred().wstring();
  std::wstring command = L"\"" + program + L"\"";
  // 255 stays the result when the process cannot be created.
  DWORD status = 255;
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(output);
  CloseHandle(input);
  return static_cast<int>(status);
#else
  std::string cmd;
  // Each variable is prefixed to the shell command as name='value'.
  for (const auto& [name, value] : env) cmd += name + "='" + value + "' ";
  cmd += OV_TEST_PROGRAM " >'" + out.string() + "' </dev/null";
  const int status = std::system(cmd.c_str());
  // -1 when the child did not exit normally, such as on a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// The program itself, driven by the test rendezvous server to an offer: accepted when
// the test lets a scripted platform consent, refused by the program's own windowless
// platform otherwise.
struct ProgramCase {
  const char* name;
  const char* consent;  // ORVANTA_TEST_CONSENT
  const char* outcome;
  const char* says;
};

class Program : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Program, OfferEndToEnd) {
  const ProgramCase& c = GetParam();
  if (!e2e::ServerAvailable()) GTEST_SKIP() << "no test rendezvous server";
  auto relay = e2e::Relay::Listen();
  ASSERT_TRUE(relay);
  auto server = e2e::RendezvousServer::Start({.script = (*relay)->Script()});
  ASSERT_TRUE(server);
  trust::testkit::OfferWorld world;
  const fs::path dir = fs::temp_directory_path() /
                       ("ov-program-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream ca(dir / "ca.pem");
    ca << (*server)->ca_pem();
  }
  int status = -1;
  // The program runs on its own thread while this thread plays the server's side through the
  // relay.
  std::thread program([&] {
    status = RunProgram({{"LocalAppData", dir.string()},
                         {"ORVANTA_TEST_SERVER", (*server)->Url()},
                         {"ORVANTA_TEST_CA", (dir / "ca.pem").string()},
                         {"ORVANTA_TEST_ROOT", EncodeB64(world.root.Public())},
                         {"ORVANTA_TEST_NOW", "1700000000"},
                         {"ORVANTA_TEST_CONSENT", c.consent}},
                        dir / "out.txt");
  });

  e2e::Relay& r = **relay;
  ASSERT_TRUE(r.NextOf("accept"));
  auto hello = r.Expect(1, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(e2e::PayloadMember(hello->text, "link"), "");
  std::string raw = e2e::PayloadMember(hello->text, "agent_key");
  // Payload members come back as JSON text, so the quotes around the base64 string are cut off
  // before decoding.
  const Bytes key = *DecodeB64(raw.substr(1, raw.size() - 2));
  // The welcome carries the check code "123456", which the program prints grouped as "123 456".
  r.Send(1, *protocol::Marshal(protocol::kWelcome, {}, protocol::Welcome{"123456", 600, world.envelope}));
  // A session id of 16 bytes, each 0x11, used for the nonce request, the offer and the end.
  const Bytes sid(16, 0x11);
  r.Send(1, "{\"t\":\"nonce_req\",\"sid\":\"" + EncodeB64(sid) + "\",\"d\":{}}");
  auto nonce = r.Expect(1, "nonce");
  ASSERT_TRUE(nonce);
  raw = e2e::PayloadMember(nonce->text, "nonce");
  // The descriptor is bound to the key from hello and the nonce the program just sent, then
  // sealed, before the offer is built from it.
  world.descriptor.agent_key = key;
  world.descriptor.agent_nonce = *DecodeB64(raw.substr(1, raw.size() - 2));
  world.Seal();
  protocol::Offer offer;
  offer.DescriptorB64 = ToBytes(world.descriptor_bytes);
  offer.Proof.text = world.proof;
  offer.SDP = world.sdp;
  r.Send(1, *protocol::Marshal(protocol::kOffer, sid, offer));
  // On acceptance the server ends the session after a pause; on refusal the program must answer
  // with a reject whose reason is consent_denied.
  if (std::string_view(c.outcome) == "geaccepteerd") {
    // The recording session started; the server ends it, which ends the run for good.
    std::this_thread::sleep_for(300ms);
    r.Send(1, *protocol::Marshal(protocol::kEnd, sid, protocol::End{"klaar"}));
  } else {
    auto refused = r.Expect(1, "reject");
    ASSERT_TRUE(refused);
    EXPECT_EQ(e2e::PayloadMember(refused->text, "reason"), "\"consent_denied\"");
  }
  // Joined before out.txt is read, so the program's output is complete.
  program.join();
  const std::string out = Slurp(dir / "out.txt");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(e2e::PayloadMember(hello->text, "build"), "\"0.2.90\"");
  EXPECT_TRUE(out.starts_with("Orvanta 0.2.90, hulp op afstand van KESTAMIR\n")) << out;
  EXPECT_NE(out.find("Logboek: " + (dir / "Orvanta" / "sessies.log").string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Verbinden met KESTAMIR...\n"), std::string::npos);
  EXPECT_NE(out.find("Controlecode: 123 456"), std::string::npos);
  EXPECT_NE(out.find("[logboek] "), std::string::npos);
  EXPECT_EQ(out.find("Fout:"), std::string::npos) << out;
  // The last line is the Enter prompt, which returns at once because standard input is NUL or
  // /dev/null.
  EXPECT_TRUE(out.ends_with("\nDruk op Enter om dit venster te sluiten.\n")) << out;
  EXPECT_NE(out.find(c.says), std::string::npos) << out;
  // The session log records the outcome that the case expects.
  EXPECT_NE(Slurp(dir / "Orvanta" / "sessies.log").find(std::string("\"outcome\":\"") + c.outcome + "\""),
            std::string::npos);
  EXPECT_NE(Slurp(dir / "Orvanta" / "agent.log").find("Anna de Vries van Helpdesk Noord vraagt toestemming"),
            std::string::npos);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Consent, Program,
    ::testing::Values(ProgramCase{"scripted", "ja", "geaccepteerd", "[logboek] "},
                      ProgramCase{"windowless", "", "geweigerd", kNoConsentWithoutWindow.data()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanta::startup
