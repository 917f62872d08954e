// The agent's WebRTC session over our stack, on the synthetic screen, driven by a console
// script through stdin and stdout (one line each, binary fields in hex):
//   in:  offer <hex sdp> <hex console_fp> | candidate <hex candidate> <mid> <mline> | quit
//   out: spki <hex>          the run's public key, first
//        send <type> <hex>   a message to the server (answer, ice, end, ...) with its payload
//        say <hex> | out <hex> | log <outcome> <check> <hex detail> | ended <hex reason> | error <hex>
// The platform offers every channel through the test platform's stand-ins (a recording
// injector, an in-memory clipboard, a scripted chat window, a recording drawer, files in a
// temporary folder, a scripted shell) and a fixed inventory; the Windows build serves the
// file channel from the local disk instead, as the program does. The console looks at them
// and acts as the local user with these lines, each answered by one line that starts
// with the command's name:
//   injected | drawn | chat-shown | screen  -> <name> <hex of the events, one a line>
//   clip-set <mime> <hex>               -> clip-set      a local program changes the clipboard
//   clip-writes                         -> clip-writes <n> [<mime> <hex>]  the last write
//   chat-type <hex>                     -> chat-type <0|1>  the local user sends a chat line
//   term                                -> term <shells started> [<hex input of the last>]
//   term-output <hex>                   -> term-output <0|1>  the last shell writes output
//   upload-folder                       -> upload-folder <hex path>  a folder for the console's
//                                          uploads, as the file channel names it
//   inventory-check <hex json>          -> inventory-check ok | inventory-check <hex error>
//                                          (strict decoding and the record's rules)
// The session id is 16 bytes 0x42 and the descriptor hash 32 bytes 0x24. With
// --ice-url URL --ice-username NAME --relay-only (credential in OV_ICE_CREDENTIAL) the
// offer carries that TURN record and only relay candidates are gathered and paired.
// With --screen WxH the synthetic screen is one monitor of that size (for the memory
// benchmark) instead of the two small ones.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "agent/session/rtc_adapter.h"
#include "agent/session/rtc_session.h"
#include "rtc/ice_settings.h"
#include "json/json.h"
#include "protocol/inventory.h"
#include "testplat/channels.h"
#include "testplat/files.h"
#include "testplat/inventory.h"
#include "testplat/screen.h"
#include "testplat/shell.h"
#include "testplat/testplat.h"
#ifdef _WIN32
#include "winplat/local_files.h"
#endif
#include "line_io.h"

using namespace orvanta;

namespace {

using interop::Hex;
using interop::Out;
using interop::Unhex;
std::string Hex(std::span<const uint8_t> b) { return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

std::string Joined(const std::vector<std::string>& events) {
  std::string all;
  for (const std::string& e : events) all += e + "\n";
  return Hex(all);
}

class PeerPlatform final : public testplat::Platform,
                           public testplat::Screen,
                           public testplat::FixedInventory,
                           public agent::ClipboardPlatform,
                           public agent::ChatUI,
                           public agent::DrawProvider,
                           public agent::FilesPlatform,
                           public agent::TermProvider {
 public:
  PeerPlatform() = default;
  explicit PeerPlatform(std::vector<protocol::Monitor> monitors) : testplat::Screen(std::move(monitors)) {}

  testplat::MemClipboard clip;
  testplat::ScriptedChat chat;
  testplat::RecordingDrawer drawer;
#ifdef _WIN32
  // The local disk; uploads go to a fresh folder in the temporary folder (inside the
  // test's own Wine prefix), never to a known folder, which Wine links to the home folder.
  std::shared_ptr<agent::FileSystem> files = winplat::NewLocalFiles();
  const std::filesystem::path uploads = [] {
    std::filesystem::path p = std::filesystem::temp_directory_path() / ("ov-uploads-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(p);
    return p;
  }();
  std::string UploadFolder() const { return uploads.string(); }
#else
  std::shared_ptr<testplat::TempFiles> files = std::make_shared<testplat::TempFiles>();
  std::string UploadFolder() const { return "/"; }
#endif
  std::shared_ptr<testplat::ScriptedShell> shell = std::make_shared<testplat::ScriptedShell>();

  agent::Clipboard* GetClipboard() override { return &clip; }
  agent::Drawer* GetDrawer() override { return &drawer; }
  std::shared_ptr<agent::FileSystem> Files() override { return files; }
  std::shared_ptr<agent::TermStarter> Terminal() override { return shell; }
  BoundedQueue<std::string>* ChatInput() override { return chat.ChatInput(); }
  bool ChatReady() override { return chat.ChatReady(); }
  void ChatShow(std::string_view text) override { chat.ChatShow(text); }
  void ChatStart(std::string_view label) override { chat.ChatStart(label); }
  void ChatStop() override { chat.ChatStop(); }

  // One of the console's looks at the stand-ins; false when cmd is none of them.
  bool Answer(const std::string& cmd, std::istringstream& in) {
    if (cmd == "injected") {
      Out(cmd + " " + Joined(injector().Events()));
    } else if (cmd == "screen") {
      Out(cmd + " " + Joined(events().Events()));
    } else if (cmd == "drawn") {
      Out(cmd + " " + Joined(drawer.Events()));
    } else if (cmd == "chat-shown") {
      Out(cmd + " " + Joined(chat.Shown()));
    } else if (cmd == "chat-type") {
      std::string hex;
      in >> hex;
      Out(cmd + (chat.Type(Unhex(hex)) ? " 1" : " 0"));
    } else if (cmd == "clip-set") {
      std::string mime, hex;
      in >> mime >> hex;
      const std::string data = Unhex(hex);
      clip.Set({mime, Bytes(data.begin(), data.end()), nullptr});
      Out(cmd);
    } else if (cmd == "clip-writes") {
      std::vector<agent::ClipData> writes = clip.Writes();
      std::string line = cmd + " " + std::to_string(writes.size());
      if (!writes.empty()) line += " " + writes.back().mime + " " + Hex(writes.back().data);
      Out(line);
    } else if (cmd == "term") {
      std::vector<std::shared_ptr<testplat::ScriptedTerm>> started = shell->Started();
      std::string line = cmd + " " + std::to_string(started.size());
      if (!started.empty()) line += " " + Hex(started.back()->Input());
      Out(line);
    } else if (cmd == "term-output") {
      std::string hex;
      in >> hex;
      std::vector<std::shared_ptr<testplat::ScriptedTerm>> started = shell->Started();
      if (!started.empty()) started.back()->Output(Unhex(hex));
      Out(cmd + (started.empty() ? " 0" : " 1"));
    } else if (cmd == "upload-folder") {
      Out(cmd + " " + Hex(UploadFolder()));
    } else if (cmd == "inventory-check") {
      std::string hex;
      in >> hex;
      protocol::Inventory inv;
      Error err = json::DecodeStrict(Unhex(hex), inv);
      if (!err) err = inv.Validate();
      Out(cmd + " " + (err ? Hex(err.text()) : std::string("ok")));
    } else {
      return false;
    }
    return true;
  }
};

class LineWriter final : public agent::Writer {
 public:
  void Write(std::string_view text) override { Out("out " + Hex(text)); }
};

class LineRun final : public agent::RunLink {
 public:
  explicit LineRun(agent::Options o) : o_(std::move(o)), key_(*crypto::Signer::Generate()) {}
  Error SendRaw(std::string_view type, std::span<const uint8_t>, std::string payload) override {
    Out("send " + std::string(type) + " " + Hex(payload));
    return {};
  }
  void Say(std::string_view text) override { Out("say " + Hex(text)); }
  void ClearActive(const agent::Session*) override {}
  void Cancel() override {}
  const agent::Options& options() const override { return o_; }
  const crypto::Signer& key() const override { return key_; }
  double cpu() const override { return 1.5; }
  std::stop_token stop() const override { return {}; }

 private:
  agent::Options o_;
  crypto::Signer key_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<protocol::TURN> turn;
  bool relay_only = false;
  int screen_w = 0, screen_h = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ice-url" && i + 1 < argc) {
      if (!turn) turn.emplace();
      turn->URLs.push_back(argv[++i]);
    } else if (a == "--ice-username" && i + 1 < argc) {
      if (!turn) turn.emplace();
      turn->Username = argv[++i];
    } else if (a == "--relay-only") {
      relay_only = true;
    } else if (a == "--screen" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &screen_w, &screen_h) != 2 || screen_w < 2 || screen_h < 2) {
        std::fprintf(stderr, "--screen WxH\n");
        return 2;
      }
    }
  }
  if (turn) {
    const char* credential = std::getenv("OV_ICE_CREDENTIAL");
    turn->Credential = credential != nullptr ? credential : "";
  }
  auto platform = screen_w > 0 ? std::make_shared<PeerPlatform>(std::vector<protocol::Monitor>{
                                      {0, screen_w & ~1, screen_h & ~1, true}})
                                : std::make_shared<PeerPlatform>();
  agent::Options o;
  o.Platform = platform;
  o.UI = platform;
  o.Out = std::make_shared<LineWriter>();
  o.Log = agent::openSessionLog("", std::make_shared<testplat::TextSink>(), SystemClock());
  o.Log->SetHook([](const agent::LogEntry& e) {
    Out("log " + e.Outcome + " " + (e.Check.empty() ? "-" : e.Check) + " " + Hex(e.Detail));
  });
  LineRun run(o);
  Out("spki " + Hex(run.key().SPKI()));

  std::shared_ptr<agent::RTCSession> session;
  std::jthread watcher;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "offer" && !session) {
      std::string sdp, fp;
      in >> sdp >> fp;
      agent::SessionInit init;
      init.sid = Bytes(16, 0x42);
      init.run = &run;
      init.offer.SDP = Unhex(sdp);
      init.offer.TURN = turn;
      auto op = std::make_shared<trust::Operator>();
      op->ID = "op-1";
      op->Name = "Anna";
      op->Org = "Hulpdienst";
      init.verified.Operator = op;
      auto desc = std::make_shared<trust::Descriptor>();
      desc->SessionID = init.sid;
      desc->Mode = "attended";
      const std::string fpb = Unhex(fp);
      desc->ConsoleFP = {"sha-256", Bytes(fpb.begin(), fpb.end())};
      init.verified.Descriptor = desc;
      init.verified.DescriptorHash = Bytes(32, 0x24);
      auto stack = agent::NewRTCStack([relay_only](rtc::IceSettings& s) {
        s.include_loopback = true;
        if (relay_only) {
          s.gather_host = false;
          s.accept_host_and_prflx_remote = false;
        }
      });
      session = std::make_shared<agent::RTCSession>(std::move(init), agent::SessionDeps{stack, {}});
      watcher = std::jthread([s = session](std::stop_token stop) {
        while (!stop.stop_requested() && !s->Ended().stop_requested())
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (s->Ended().stop_requested()) Out("ended " + Hex(s->EndReason()));
      });
      if (Error err = session->Start()) {
        Out("error " + Hex(err.text()));
        session->End("opzetten mislukt", true);
      }
    } else if (cmd == "candidate" && session) {
      std::string hex, mid;
      int mline = 0;
      in >> hex >> mid >> mline;
      session->AddCandidate({Unhex(hex), mid, static_cast<uint16_t>(mline), std::nullopt});
    } else if (cmd == "quit") {
      break;
    } else {
      platform->Answer(cmd, in);
    }
  }
  if (session) session->End("agent gestopt", false);
  watcher = {};
  // Let the stack's threads drop their hold of the session, so that it goes here and not
  // on one of them while the process exits.
  for (int i = 0; session && session.use_count() > 1 && i < 2000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  session.reset();
  return 0;
}
