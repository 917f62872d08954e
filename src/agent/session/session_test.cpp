/*
 * Tests RTCSession against fakes: a fake WebRTC stack and peer connection, a fake media loop, a
 * fake run, a capable platform and a fake clock. Each test gets a fresh session from SetUp. Its
 * offer carries a fingerprint that matches the certificate the fake connection reports. Tests
 * drive the session through Start, connection states, opened data channels and control messages,
 * then check what reached the run (answer, ice, end), the channels, the platform, the log and the
 * output text. Timers run on the fake clock and advance through Fire. Thread interleavings are
 * forced by holding a GateSink write or the fake media's Stop.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <thread>

#include "agent/channels/channel_testing.h"
#include "agent/channels/clipboard.h"
#include "agent/channels/dib.h"
#include "agent/session/answer.h"
#include "agent/session/fakes_test.h"
#include "agent/session/rtc_session.h"
#include "base/base64url.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "protocol/signed.h"

namespace orvanta::agent {
namespace {

using namespace std::chrono_literals;
using testing::CapablePlatform;
using testing::FakeChannel;
using testing::FakeMedia;
using testing::FakeRTC;
using testing::FakeRun;

// Formats bytes as uppercase hex pairs joined by colons, e.g. {0xAB, 0x01} gives
// "a=fingerprint:sha-256 AB:01\r\n"; buf has room for two digits and snprintf's terminating null.
std::string FpLine(const Bytes& fp) {
  std::string s = "a=fingerprint:sha-256 ";
  char buf[4];
  for (size_t i = 0; i < fp.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", fp[i]);
    if (i) s += ":";
    s += buf;
  }
  return s + "\r\n";
}
// 32 equal bytes, the length of a SHA-256 fingerprint; 0x11 serves as the agent's own fingerprint
// in the fake answers, other values as foreign ones.
std::string FpLine(uint8_t fill) { return FpLine(Bytes(32, fill)); }

// The remote certificate the fake connection reports; only its SHA-256 matters, since that is what
// the descriptor's console_fp and every ConsoleSDP section carry.
const Bytes kConsoleCert{0x30, 0x82, 1, 2, 3};
Bytes ConsoleFP() {
  const crypto::Digest d = crypto::Sha256(crypto::ByteView(kConsoleCert));
  return Bytes(d.begin(), d.end());
}

// An offer or reoffer with the console's fingerprint in each section.
std::string ConsoleSDP(int sections = 1) {
  std::string s = "v=0\r\n";
  // Each section gets its own m= line followed by the same console fingerprint, so sections=2
  // yields a two-section reoffer whose fingerprints agree.
  for (int i = 0; i < sections; ++i) s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + FpLine(ConsoleFP());
  return s;
}

// True when sig (r||s) is key's signature over label, a zero byte and doc.
bool VerifyRaw(const Bytes& spki, std::string_view label, std::string_view doc, const Bytes& sig) {
  // The session signs in the fixed 64-byte r||s form, while VerifyDigest is given DER, so the
  // signature is rebuilt as an ECDSA_SIG and serialised before checking.
  if (sig.size() != 64) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  // The first 32 bytes become r and the last 32 s; set0 hands both BIGNUMs to es, so
  // ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the output buffer, which is copied into d and freed right after.
  const int n = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  Bytes d(der, der + n);
  OPENSSL_free(der);
  Result<crypto::P256PublicKey> key = crypto::ParseP256SPKI(spki);
  return key && key->VerifyDigest(crypto::Sha256(crypto::ByteView(protocol::SignedMessage(label, doc))), d);
}

// Waits (real time) for the token to fire.
bool WaitFor(std::stop_token t) {
  // Polls every 10 ms, at most 1000 times, so a token that never fires fails the wait after about
  // 10 s of real time.
  for (int i = 0; i < 1000 && !t.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
  return t.stop_requested();
}

// The output as a text, where a write that starts with a given text can be held until
// released (a slow log or console at that moment).
class GateSink final : public Writer {
 public:
  // A write that matches the hold prefix sets held_, wakes WaitHeld and then blocks the writing
  // thread until Release clears the prefix; only then is it appended, so Text shows it after the
  // release.
  void Write(std::string_view text) override {
    std::unique_lock lock(mu_);
    if (!hold_.empty() && text.starts_with(hold_)) {
      held_ = true;
      cv_.notify_all();
      // The wait releases mu_, so Release and other writers can still get in while this write is
      // held.
      cv_.wait(lock, [&] { return hold_.empty(); });
    }
    text_ += text;
    // Wakes WaitFor callers that are waiting for this text to appear.
    cv_.notify_all();
  }
  // Takes effect for later writes only; a write already past the prefix check is not held.
  void Hold(std::string prefix) {
    std::lock_guard lock(mu_);
    hold_ = std::move(prefix);
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_.clear();
    cv_.notify_all();
  }
  // held_ is never reset, so after the first held write this returns at once for the rest of the
  // test.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return held_; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_;
  // Set once a write matched the hold prefix.
  bool held_ = false;
  std::string text_;
};

// Waits (real time, up to limit) until pred holds.
template <typename P>
bool WaitUntil(P pred, std::chrono::milliseconds limit = 60s) {
  // Polls every 2 ms against the real steady clock, not the fake one, so it measures threads doing
  // their work and not session timers.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class SessionTest : public ::testing::Test {
 protected:
  // Tests that need a second fresh session call SetUp again; the existing one is first ended and
  // released through TearDown, before run_ and rtc_ are replaced under it.
  void SetUp() override {
    if (session_) TearDown();
    platform_ = std::make_shared<CapablePlatform>();
    out_ = std::make_shared<GateSink>();
    log_ = openSessionLog("", std::make_shared<testplat::TextSink>(), clock_);
    // Every log entry is copied under mu_, because the session logs from its own threads as well
    // as from the test's.
    log_->SetHook([this](const LogEntry& e) {
      std::lock_guard lock(mu_);
      entries_.push_back(e);
    });
    Options o;
    o.Platform = platform_;
    o.UI = platform_;
    o.Out = out_;
    o.Log = log_;
    o.RunClock = &clock_;
    // The maximum length that ClosedEndsAtOnceAndTheMaximumLengthEndsTheSession reaches with
    // Fire(8h).
    o.MaxSession = 8h;
    // Only TURN URLs on these hosts reach the ICE server: of the offer's two URLs, only the
    // turn.test one is kept.
    o.TURNHosts = {"turn.test"};
    run_ = std::make_unique<FakeRun>(std::move(o));

    auto op = std::make_shared<trust::Operator>();
    op->ID = "op-1";
    op->Name = "Anna";
    op->Org = "Hulpdienst";
    auto cred = std::make_shared<trust::Credential>();
    cred->Label = "laptop";
    auto desc = std::make_shared<trust::Descriptor>();
    // The descriptor's session ID equals init.sid; both appear as 16 bytes of 7 in the signed
    // answer document.
    desc->SessionID = Bytes(16, 7);
    desc->Mode = "attended";
    // The console fingerprint the DTLS check compares against; it matches rtc_->pc->cert, so
    // Verify succeeds unless a test swaps the certificate.
    desc->ConsoleFP = {"sha-256", ConsoleFP()};
    SessionInit init;
    init.sid = Bytes(16, 7);
    init.verified.Operator = op;
    init.verified.Credential = cred;
    init.verified.Descriptor = desc;
    init.verified.DescriptorHash = Bytes(32, 9);
    init.offer.SDP = ConsoleSDP();
    init.offer.TURN = protocol::TURN{{"turn:turn.test:3478", "turn:elsewhere.test"}, "u", "p"};
    init.run = run_.get();
    rtc_ = std::make_shared<FakeRTC>();
    // Two sections with the same own fingerprint, the consistent case;
    // DifferingOwnFingerprintsFailTheStart gives the second section another value.
    rtc_->pc->answer = "v=0\r\n" + FpLine(0x11) + "m=video\r\n" + FpLine(0x11);
    rtc_->pc->cert = kConsoleCert;
    media_ = std::make_shared<FakeMedia>();
    SessionDeps deps;
    deps.rtc = rtc_;
    // Every media loop the session makes is counted in medias_ and is the one shared FakeMedia, so
    // a count of 0 shows that no verification got as far as the media.
    deps.media = [this](std::shared_ptr<PacedTrack>) {
      medias_.fetch_add(1);
      return media_;
    };
    session_ = std::make_shared<RTCSession>(std::move(init), std::move(deps));
  }

  void TearDown() override {
    // notify is false so this end does not try to tell the console anything during teardown.
    session_->End("klaar", false);
    // The session goes here, after every thread that held it let go, so that its
    // workers are joined before the clock and the fakes they use go.
    EXPECT_TRUE(WaitUntil([&] { return session_.use_count() == 1; }));
    session_.reset();
  }

  std::vector<LogEntry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

  // Start returns an Error that tests true when set, so ASSERT_FALSE means the answer was made and
  // sent.
  void Answer() { ASSERT_FALSE(session_->Start()); }

  // Answered, then connected with the console's right certificate.
  void Verify() {
    Answer();
    // The fake delivers the state on this thread, and the next line shows the check is done when
    // the callback returns.
    rtc_->pc->on_state(ConnectionState::Connected);
    ASSERT_TRUE(session_->Verified());
  }

  std::shared_ptr<FakeChannel> OpenChannel(const std::string& label, bool open = true) {
    // The session learns of the channel through on_channel before its open event, as with a stack
    // that announces a channel before it opens.
    auto dc = std::make_shared<FakeChannel>(label);
    rtc_->pc->on_channel(dc);
    // With open false the open event is left for the test to fire later with Open.
    if (open) dc->Open();
    return dc;
  }

  // Sends a command on the control channel and returns what came back with k (in order).
  std::vector<protocol::ControlMsg> Replies(FakeChannel& control) {
    // Only texts that decode as control messages are kept; the clipboard's raw payloads and other
    // non-JSON sends are skipped.
    std::vector<protocol::ControlMsg> out;
    for (const std::string& text : control.Sent()) {
      protocol::ControlMsg m;
      // DecodeLenient returns an error on failure, so a false result means m holds the decoded
      // message.
      if (!json::DecodeLenient(text, m)) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> Kinds(FakeChannel& control) {
    std::vector<std::string> out;
    for (const protocol::ControlMsg& m : Replies(control)) out.push_back(m.K);
    return out;
  }

  // Advances the fake clock to the deadline d after now, once a timer waits for it.
  void Fire(Duration d) {
    // WaitForDeadline blocks until some timer waits for exactly this deadline, so the advance
    // cannot land before the timer is armed and be missed; the ASSERT fails when no timer ever
    // waits for it.
    const MonoTime deadline = clock_.Monotonic() + d;
    ASSERT_TRUE(clock_.WaitForDeadline(deadline));
    clock_.Advance(d);
  }

  // Declared before session_, so members are destroyed after the session and its workers.
  FakeClock clock_;
  std::shared_ptr<CapablePlatform> platform_;
  std::shared_ptr<GateSink> out_;
  std::shared_ptr<SessionLog> log_;
  std::unique_ptr<FakeRun> run_;
  std::shared_ptr<FakeRTC> rtc_;
  std::shared_ptr<FakeMedia> media_;
  // Atomic because the media factory runs on the session's verification thread, not always the
  // test's.
  std::atomic<int> medias_{0};
  std::shared_ptr<RTCSession> session_;
  std::mutex mu_;
  std::vector<LogEntry> entries_;
};

// ---- Set-up and the signed answer ---------------------------------------------------------

TEST_F(SessionTest, StartSendsTheSignedAnswer) {
  // A single-section answer, whose one fingerprint becomes agent_fp in the signed document.
  rtc_->pc->answer = "v=0\r\n" + FpLine(0x11);
  ASSERT_FALSE(session_->Start());
  // Exactly one answer reaches the run, even though Start made no other send.
  const std::vector<FakeRun::Sent> answers = run_->SentOf(protocol::kAnswer);
  ASSERT_EQ(answers.size(), 1u);
  protocol::AnswerMsg msg;
  ASSERT_FALSE(json::DecodeStrict(answers[0].payload, msg));
  EXPECT_EQ(msg.SDP, rtc_->pc->answer);
  // The signed document is compared byte for byte, key order included, because the console checks
  // the signature over these exact bytes.
  const std::string doc(msg.AnswerB64.begin(), msg.AnswerB64.end());
  EXPECT_EQ(doc, "{\"type\":\"orvanta.answer\",\"v\":1,\"session_id\":\"" + EncodeB64(Bytes(16, 7)) +
                     "\",\"descriptor_hash\":\"" + EncodeB64(Bytes(32, 9)) + "\",\"agent_fp\":{\"alg\":\"sha-256\","
                     "\"value\":\"" + EncodeB64(Bytes(32, 0x11)) + "\"}}");
  EXPECT_TRUE(VerifyRaw(run_->key().SPKI(), "orvanta/answer/v1", doc, msg.AnswerSig));
  // The same signature fails under another label, which shows the label is part of what is signed.
  EXPECT_FALSE(VerifyRaw(run_->key().SPKI(), "orvanta/answer/v2", doc, msg.AnswerSig));
  ASSERT_TRUE(rtc_->server);
  // Of the offer's two TURN URLs, only the one whose host is listed in TURNHosts reaches the ICE
  // server.
  EXPECT_EQ(rtc_->server->urls, std::vector<std::string>{"turn:turn.test:3478"});
  EXPECT_EQ(run_->Says(), std::vector<std::string>{"Verbinding wordt opgezet..."});
  // The offer's SDP is applied as the remote description unchanged, and only once.
  EXPECT_EQ(rtc_->pc->Remotes(), std::vector<std::string>{ConsoleSDP()});
}

TEST_F(SessionTest, CandidatesAreHeldUntilTheAnswerInBothDirections) {
  // Remote candidates before the answer: held, then applied in order, also one that the
  // read loop delivers while the held ones are being applied.
  for (int i = 0; i < 3; ++i) session_->AddCandidate({"candidate:r" + std::to_string(i), {}, {}, {}});
  // Re-enters AddCandidate from inside AddIceCandidate while the held candidates are handed over;
  // the late one must land after the held ones, not between them or lost.
  rtc_->pc->on_add = [this](const std::string& c) {
    if (c == "candidate:r0") session_->AddCandidate({"candidate:late", {}, {}, {}});
  };
  Answer();
  // Cleared so the r3 call below does not trigger the hook again.
  rtc_->pc->on_add = nullptr;
  EXPECT_EQ(rtc_->pc->Added(),
            (std::vector<std::string>{"candidate:r0", "candidate:r1", "candidate:r2", "candidate:late"}));
  // After the answer, a remote candidate goes to the connection at once.
  session_->AddCandidate({"candidate:r3", {}, {}, {}});
  EXPECT_EQ(rtc_->pc->Added().size(), 5u);
  EXPECT_EQ(rtc_->pc->Added().back(), "candidate:r3");
  // A local candidate after the answer is sent as an "ice" message at once; the empty optional
  // that ends gathering adds no message, so the run sees only two types.
  rtc_->pc->on_candidate(protocol::ICECandidate{"candidate:l-after", std::string("0"), 0, {}});
  rtc_->pc->on_candidate(std::nullopt);
  const std::vector<std::string> types = run_->Types();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], "answer");
  EXPECT_EQ(types[1], "ice");
  EXPECT_NE(run_->SentOf("ice")[0].payload.find("candidate:l-after"), std::string::npos);
}

TEST_F(SessionTest, LocalCandidatesBeforeTheAnswerAreHeldUpTo64) {
  // A stack that gathers while the answer is made: the handler runs inside CreateAnswer.
  class GatheringPC final : public PeerConnection {
   public:
    explicit GatheringPC(std::shared_ptr<testing::FakePC> inner) : in_(std::move(inner)) {}
    Error SetRemoteDescription(std::string_view s) override { return in_->SetRemoteDescription(s); }
    Result<std::shared_ptr<VideoTrack>> AddVideoTrack(std::string a, std::string b) override {
      return in_->AddVideoTrack(a, b);
    }
    Result<std::string> CreateAnswer() override {
      for (int i = 0; i < 65; ++i)
        in_->on_candidate(protocol::ICECandidate{"candidate:l" + std::to_string(i), {}, {}, {}});
      return in_->CreateAnswer();
    }
    Error SetLocalDescription(std::string_view s) override { return in_->SetLocalDescription(s); }
    Error AddIceCandidate(const protocol::ICECandidate& c) override { return in_->AddIceCandidate(c); }
    void OnLocalCandidate(std::function<void(std::optional<protocol::ICECandidate>)> fn) override {
      in_->OnLocalCandidate(std::move(fn));
    }
    void OnState(std::function<void(ConnectionState)> fn) override { in_->OnState(std::move(fn)); }
    void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
      in_->OnDataChannel(std::move(fn));
    }
    Bytes RemoteCertificate() override { return in_->RemoteCertificate(); }
    bool CertificateRefused() override { return in_->CertificateRefused(); }
    Result<PathStats> Stats() override { return in_->Stats(); }
    void Close() override { in_->Close(); }

   private:
    std::shared_ptr<testing::FakePC> in_;
  };
  class GatheringRTC final : public WebRTC {
   public:
    explicit GatheringRTC(std::shared_ptr<testing::FakePC> pc) : pc_(std::move(pc)) {}
    Result<std::shared_ptr<PeerConnection>> NewPeerConnection(std::optional<IceServer>) override {
      return std::shared_ptr<PeerConnection>(std::make_shared<GatheringPC>(pc_));
    }
    std::shared_ptr<testing::FakePC> pc_;
  };
  SessionInit init;
  init.sid = Bytes(16, 7);
  init.run = run_.get();
  init.offer.SDP = ConsoleSDP();
  // An empty media factory is fine here, since this session never reaches verification.
  auto s = std::make_shared<RTCSession>(std::move(init), SessionDeps{std::make_shared<GatheringRTC>(rtc_->pc), {}});
  ASSERT_FALSE(s->Start());
  const std::vector<std::string> types = run_->Types();
  // One answer plus 64 held candidates: the 65th candidate exceeds kMaxHeldCandidates and is
  // dropped.
  ASSERT_EQ(types.size(), 65u);
  EXPECT_EQ(types[0], "answer");
  // The closing quote makes sure index 63 is candidate l63 itself and not a longer number starting
  // with it, so the held candidates keep their order.
  EXPECT_NE(run_->SentOf("ice")[63].payload.find("candidate:l63\""), std::string::npos);
  // This session is not session_, so the fixture's TearDown would not end it.
  s->End("klaar", false);
}

TEST_F(SessionTest, DifferingOwnFingerprintsFailTheStart) {
  // The answer's two sections name different own fingerprints, which fails the start before
  // anything is signed or sent.
  rtc_->pc->answer = "v=0\r\n" + FpLine(0x11) + "m=video\r\n" + FpLine(0x12);
  EXPECT_EQ(session_->Start().text(), "eigen answer bevat verschillende fingerprints");
  EXPECT_TRUE(run_->SentOf(protocol::kAnswer).empty());
  // The same session is started again with the remote description refused; the stack's error text
  // follows the prefix.
  rtc_->pc->refuse_remote = Error("kapot");
  EXPECT_EQ(session_->Start().text(), "offer niet te verwerken: kapot");
}

TEST_F(SessionTest, AStartAfterTheEndClosesItsConnectionAndFails) {
  // An end before Start: a later Start must not leave a connection open or send an answer.
  session_->End("agent gestopt", false);
  EXPECT_TRUE(session_->Start());
  EXPECT_TRUE(rtc_->pc->Closed());
  EXPECT_TRUE(run_->SentOf(protocol::kAnswer).empty());
}

// ---- The DTLS check ------------------------------------------------------------------------

TEST_F(SessionTest, TheRightCertificateStartsTheSession) {
  Answer();
  auto control = OpenChannel("control");
  // A control message before verification gets no reply at all.
  control->Deliver(R"({"k":"view","on":true})");  // before verification: dropped
  EXPECT_TRUE(control->Sent().empty());
  // One succeeded pair between a host and a prflx candidate gives the path line in the output.
  rtc_->pc->stats.local_candidates = {{"l", "host", ""}};
  rtc_->pc->stats.remote_candidates = {{"r", "prflx", ""}};
  rtc_->pc->stats.pairs = {{"p", "succeeded", true, "l", "r"}};
  rtc_->pc->on_state(ConnectionState::Connected);
  EXPECT_TRUE(session_->Verified());
  // Once verified, the already open control channel hears the monitors first and then the
  // capabilities.
  EXPECT_EQ(Kinds(*control), (std::vector<std::string>{"monitors", "caps"}));
  const std::vector<protocol::ControlMsg> r = Replies(*control);
  // CapablePlatform reports two monitors; the capabilities list only the normal restart mode and
  // the block, all-monitors and privacy features.
  EXPECT_EQ(r[0].List.size(), 2u);
  EXPECT_EQ(r[1].Modes, std::vector<std::string>{"normal"});
  EXPECT_TRUE(r[1].Block && r[1].AllMon && r[1].Privacy);
  const std::string text = out_->Text();
  EXPECT_NE(text.find("[verbinding] connected\n"), std::string::npos);
  EXPECT_NE(text.find("Verbonden met Anna. U kunt de sessie"), std::string::npos);
  EXPECT_NE(text.find("[meting] verbindingspad: hier host, andere kant prflx\n"), std::string::npos);
  EXPECT_EQ(medias_.load(), 1);
  // A second "connected" after a loss starts nothing again.
  rtc_->pc->on_state(ConnectionState::Connected);
  EXPECT_EQ(medias_.load(), 1);
}

TEST_F(SessionTest, AForeignCertificateIsRefusedWithC13) {
  // A certificate whose SHA-256 is not console_fp, so the DTLS check refuses.
  rtc_->pc->cert = Bytes{1, 2, 3};
  Answer();
  auto control = OpenChannel("control");
  rtc_->pc->on_state(ConnectionState::Connected);
  EXPECT_FALSE(session_->Verified());
  EXPECT_EQ(session_->EndReason(), "fingerprint_mismatch");
  EXPECT_EQ(medias_.load(), 0);
  control->Deliver(R"({"k":"view","on":true})");
  // A refused console gets no traffic on the channel it opened.
  EXPECT_TRUE(control->Sent().empty());  // not even "bye"
  const std::vector<LogEntry> e = Entries();
  // Two entries: the refusal with check C13, then the end with the same reason as its detail.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Outcome, "geweigerd");
  EXPECT_EQ(e[0].Check, "C13");
  EXPECT_EQ(e[0].Detail, "certificaat van de console hoort niet bij console_fp");
  EXPECT_EQ(e[1].Outcome, "beëindigd");
  EXPECT_EQ(e[1].Detail, "fingerprint_mismatch");
  EXPECT_EQ(run_->Says().back(),
            "De verbinding is verbroken: de console is niet degene die de operator heeft ondertekend.");
  // The server hears an end, not a reject, since the offer itself had been accepted.
  EXPECT_EQ(run_->SentOf(protocol::kEnd).size(), 1u);
  EXPECT_TRUE(run_->SentOf(protocol::kReject).empty());
}

// A console whose handshake shows another certificate than its offer (and so the signed
// descriptor) names: the stack refuses it and the state goes "failed"; the session
// reports the refusal at once instead of waiting 45 s for a lost connection.
TEST_F(SessionTest, AHandshakeRefusedOnTheFingerprintIsAC13Refusal) {
  Answer();
  auto control = OpenChannel("control");
  // The stack itself refused the certificate and reports Failed, which the session reads as a C13
  // refusal instead of arming the 45 s timer.
  rtc_->pc->cert_refused = true;
  rtc_->pc->on_state(ConnectionState::Failed);
  EXPECT_EQ(session_->EndReason(), "fingerprint_mismatch");
  const std::vector<LogEntry> e = Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Outcome, "geweigerd");
  EXPECT_EQ(e[0].Check, "C13");
  EXPECT_EQ(e[0].Reason, "fingerprint_mismatch");
  EXPECT_EQ(e[0].Detail, "certificaat van de console hoort niet bij console_fp");
  EXPECT_EQ(e[1].Detail, "fingerprint_mismatch");
  EXPECT_EQ(run_->Says().back(),
            "De verbinding is verbroken: de console is niet degene die de operator heeft ondertekend.");
  EXPECT_TRUE(control->Sent().empty());
  EXPECT_EQ(medias_.load(), 0);
}

TEST_F(SessionTest, ARefusedConsoleMovesNothingWhileInputArrives) {
  rtc_->pc->cert = Bytes{1, 2, 3};
  Answer();
  auto input = OpenChannel("input");
  std::atomic<bool> stop{false};
  // Mouse button events arrive on another thread while the refusal runs; any that slipped through
  // would show in Buttons.
  std::thread typing([&] {
    for (bool d = true; !stop.load(); d = !d)
      input->Deliver(std::string(R"({"k":"mb","b":"l","d":)") + (d ? "true" : "false") + "}");
  });
  rtc_->pc->on_state(ConnectionState::Connected);
  stop = true;
  typing.join();
  EXPECT_EQ(session_->EndReason(), "fingerprint_mismatch");
  EXPECT_EQ(platform_->Buttons(), 0);
}

TEST_F(SessionTest, DisconnectTimer) {
  Verify();
  // 44 s lost, then back: the session stays.
  rtc_->pc->on_state(ConnectionState::Disconnected);
  // Disconnected arms the 45 s timer; waiting for its deadline ensures it is armed before the
  // clock moves.
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Monotonic() + 45s));
  clock_.Advance(44s);
  // Connected again within the limit disarms the timer, so the further 10 s end nothing.
  rtc_->pc->on_state(ConnectionState::Connected);
  clock_.Advance(10s);
  EXPECT_FALSE(session_->Ended().stop_requested());
  // Lost again; "failed" 30 s later does not restart the 45 s.
  rtc_->pc->on_state(ConnectionState::Disconnected);
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Monotonic() + 45s));
  clock_.Advance(30s);
  // Failed while already lost keeps the running timer: 30 s plus 15 s reach the 45 s set by the
  // disconnect, not 45 s after the failure.
  rtc_->pc->on_state(ConnectionState::Failed);
  clock_.Advance(15s);
  ASSERT_TRUE(WaitFor(session_->Ended()));
  EXPECT_EQ(session_->EndReason(), "verbinding weggevallen");
  EXPECT_EQ(run_->SentOf(protocol::kEnd).size(), 1u);
}

TEST_F(SessionTest, ClosedEndsAtOnceAndTheMaximumLengthEndsTheSession) {
  Verify();
  rtc_->pc->on_state(ConnectionState::Disconnected);
  // Closed ends at once, whatever disconnect timer is pending.
  rtc_->pc->on_state(ConnectionState::Closed);
  EXPECT_EQ(session_->EndReason(), "verbinding verbroken");

  // A fresh session for the second case; the fake clock keeps its time, and deadlines are taken
  // relative to Monotonic.
  SetUp();
  Verify();
  Fire(8h);
  ASSERT_TRUE(WaitFor(session_->Ended()));
  EXPECT_EQ(session_->EndReason(), "maximale sessieduur bereikt");
}

// ---- The end -------------------------------------------------------------------------------

TEST_F(SessionTest, TheEndRunsOnceInOrder) {
  Verify();
  // Made here, not through OpenChannel, so its send hook is in place before the session sees the
  // channel.
  auto control = std::make_shared<FakeChannel>("control");
  std::mutex steps_mu;
  std::vector<std::string> steps;
  auto step = [&](std::string s) {
    std::lock_guard lock(steps_mu);
    steps.push_back(std::move(s));
  };
  control->on_send = [&](std::string_view text) {
    if (text.find("\"bye\"") != std::string_view::npos) step("bye");
  };
  media_->on_stop = [&] { step("media stopped"); };
  rtc_->pc->on_close = [&] { step("closed"); };
  run_->on_send = [&](std::string_view type) { step(std::string(type)); };
  // Replaces the fixture's hook but still fills entries_, so Entries keeps working.
  log_->SetHook([&](const LogEntry& e) {
    step("log " + e.Outcome);
    std::lock_guard lock(mu_);
    entries_.push_back(e);
  });
  rtc_->pc->on_channel(control);
  control->Open();
  // Drops the monitors and capabilities sent at open, so only the end's traffic is checked.
  control->Clear();
  // 90.4 s after the answer; the log shows it as 1m30s, with the fraction gone.
  clock_.Advance(90400ms);
  // The console's bye starts the end with its own reason; the End call after it does not replace
  // that reason.
  control->Deliver(R"({"k":"bye"})");
  session_->End("einde via de server", false);
  std::vector<protocol::ControlMsg> r = Replies(*control);
  // The 90.4 s advance can let the statistics loop send reports; only the end's messages are
  // checked.
  std::erase_if(r, [](const protocol::ControlMsg& m) { return m.K == "stats"; });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].K, "bye");
  EXPECT_EQ(r[0].Reason, "sessie beëindigd");
  EXPECT_TRUE(media_->stopped);
  EXPECT_TRUE(rtc_->pc->Closed());
  EXPECT_EQ(run_->SentOf(protocol::kEnd).size(), 1u);
  EXPECT_EQ(run_->SentOf(protocol::kEnd)[0].payload, R"({"reason":"sessie beëindigd"})");
  const std::vector<LogEntry> e = Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Outcome, "beëindigd");
  EXPECT_EQ(e[0].Detail, "de operator beëindigde de sessie");
  EXPECT_EQ(e[0].Duration, "1m30s");
  EXPECT_EQ(e[0].Operator, "op-1");
  EXPECT_EQ(e[0].Credential, "laptop");
  EXPECT_EQ(e[0].SessionID, EncodeB64(Bytes(16, 7)));
  const std::string text = out_->Text();
  const size_t summary = text.find("[meting] sessie: ");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_TRUE(text.ends_with("De sessie is beëindigd (de operator beëindigde de sessie).\n"));
  // The statistics summary is the line right before the final ended line.
  EXPECT_EQ(text.find('\n', summary) + 1, text.find("De sessie is beëindigd"));
  EXPECT_EQ(run_->Cleared(), 1);
  EXPECT_EQ(run_->Cancelled(), 1);
  EXPECT_TRUE(session_->Ended().stop_requested());
  EXPECT_FALSE(session_->Verified());
  std::lock_guard lock(steps_mu);
  // The order the end keeps: bye to the console, media stopped, connection closed, end to the
  // server, then the log entry.
  EXPECT_EQ(steps, (std::vector<std::string>{"bye", "media stopped", "closed", "end", "log beëindigd"}));
}

TEST_F(SessionTest, AnEndBeforeTheAnswerReadsAsWithdrawn) {
  // Ending before any answer: the log entry has no duration and the output has no statistics
  // summary.
  session_->End("opzetten mislukt", true);
  const std::vector<LogEntry> e = Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Duration, "");
  EXPECT_EQ(out_->Text(), "De sessie is beëindigd (opzetten mislukt).\n");
  // The platform's last status says the request was withdrawn, not that a session ended.
  EXPECT_EQ(platform_->Statuses().back(), "Het verzoek van KESTAMIR is ingetrokken.");
}

TEST_F(SessionTest, CallersDuringTheEndWaitForIt) {
  Verify();
  // The media loop's stop holds the teardown; a second caller returns only after it.
  media_->Hold();
  std::thread first([&] { session_->End("de klant beëindigde de sessie", true); });
  // Waits until the teardown has reached Stop, so the second caller arrives while the end is in
  // progress.
  ASSERT_TRUE(media_->WaitStopping());
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false, ended_when_returned = false;
  std::thread second([&] {
    session_->End("agent gestopt", false);
    std::lock_guard lock(m);
    ended_when_returned = session_->Ended().stop_requested();
    second_done = true;
    cv.notify_all();
  });
  {
    // A caller that does not wait returns now, while the stop is held.
    std::unique_lock lock(m);
    // Up to 300 ms for the second End to return early; waiting longer shows nothing more, since it
    // must block until the release.
    cv.wait_for(lock, 300ms, [&] { return second_done; });
  }
  media_->Release();
  first.join();
  second.join();
  // The second caller returned only after the session counted as ended.
  EXPECT_TRUE(ended_when_returned);
  // The first caller's reason is kept; the second's is ignored and logged nowhere, leaving one
  // entry.
  EXPECT_EQ(session_->EndReason(), "de klant beëindigde de sessie");
  EXPECT_EQ(Entries().size(), 1u);
}

// A verification that is still writing its "connected" line when the end comes: the
// end waits for it, so the window never shows the session started after it ended, and
// no media loop is made once the end began.
TEST_F(SessionTest, AStartedSessionNeverFollowsItsEnd) {
  Answer();
  auto control = OpenChannel("control");
  // Holds the verification's connected line, so the end comes while the verification is between
  // its check and its announcement.
  out_->Hold("Verbonden met");
  std::thread verifying([&] { rtc_->pc->on_state(ConnectionState::Connected); });
  ASSERT_TRUE(out_->WaitHeld());
  // On its own thread, because an end that waits for the verification would block the test.
  std::thread ending([&] { session_->End("de klant beëindigde de sessie", true); });
  // Give an end that does not wait the time to reach the window.
  WaitUntil([&] {
    const std::vector<std::string> st = platform_->Statuses();
    return std::find(st.begin(), st.end(), "de klant beëindigde de sessie") != st.end();
  }, 300ms);
  out_->Release();
  verifying.join();
  ending.join();
  const std::vector<std::string> st = platform_->Statuses();
  const auto started = std::find(st.begin(), st.end(), "Anna van Hulpdienst");
  const auto ended = std::find(st.begin(), st.end(), "de klant beëindigde de sessie");
  ASSERT_NE(ended, st.end());
  // If the started status shows at all, it shows before the ended one.
  EXPECT_TRUE(started == st.end() || started < ended);
  EXPECT_EQ(medias_.load(), 0);
  EXPECT_FALSE(session_->Verified());
  // The bye is the only control message: the end reached the channel while verification still held
  // it, before the monitors and capabilities.
  EXPECT_EQ(Kinds(*control), std::vector<std::string>{"bye"});  // it was verified when the end came
}

TEST_F(SessionTest, AConnectedDuringTheEndStartsNothing) {
  Answer();
  // Close runs during the teardown and delivers Connected from another thread, joined there, so
  // the verification runs while the end is under way.
  rtc_->pc->on_close = [this] {
    std::thread t([this] { rtc_->pc->on_state(ConnectionState::Connected); });
    t.join();
  };
  session_->End("agent gestopt", false);
  EXPECT_FALSE(session_->Verified());
  EXPECT_EQ(medias_.load(), 0);
  const std::vector<std::string> st = platform_->Statuses();
  EXPECT_EQ(std::find(st.begin(), st.end(), "Anna van Hulpdienst"), st.end());
}

// The held output keeps the first verification inside its announcement while a second Connected
// arrives.
TEST_F(SessionTest, OneVerificationAtATime) {
  Answer();
  out_->Hold("Verbonden met");
  std::thread first([&] { rtc_->pc->on_state(ConnectionState::Connected); });
  ASSERT_TRUE(out_->WaitHeld());
  std::thread second([&] { rtc_->pc->on_state(ConnectionState::Connected); });
  // The second Connected returns without waiting for the first verification.
  second.join();  // returns while the first still verifies
  out_->Release();
  first.join();
  // One media loop and one started status, so the second Connected did no work.
  EXPECT_EQ(medias_.load(), 1);
  const std::vector<std::string> st = platform_->Statuses();
  EXPECT_EQ(std::count(st.begin(), st.end(), "Anna van Hulpdienst"), 1);
}

// A session not connected within 45 s of its answer (no candidate from the console, say)
// ends as a lost connection instead of waiting for the maximum length.
TEST_F(SessionTest, ASessionThatNeverConnectsEndsAfter45s) {
  Answer();
  // Connecting counts as not yet made, so the 45 s from the answer keep running.
  rtc_->pc->on_state(ConnectionState::Connecting);
  Fire(45s);
  ASSERT_TRUE(WaitFor(session_->Ended()));
  EXPECT_EQ(session_->EndReason(), "verbinding weggevallen");
  EXPECT_EQ(run_->SentOf(protocol::kEnd).size(), 1u);
}

// ---- Admission -----------------------------------------------------------------------------

TEST_F(SessionTest, Admission) {
  Verify();
  // Only the first channel with the exact label "control" is kept; the second, the one with
  // another case, an unknown label and the lossy and unordered ones are closed.
  auto first = OpenChannel("control");
  auto second = OpenChannel("control");
  auto capital = OpenChannel("Control");
  auto unknown = OpenChannel("video");
  auto lossy = std::make_shared<FakeChannel>("control", true, 0u);
  rtc_->pc->on_channel(lossy);
  auto unordered = std::make_shared<FakeChannel>("control", false);
  rtc_->pc->on_channel(unordered);
  EXPECT_FALSE(first->Closed());
  for (auto* dc : {second.get(), capital.get(), unknown.get(), lossy.get(), unordered.get()})
    EXPECT_TRUE(dc->Closed()) << dc->Label();
  // This platform has no files, chat window, drawing or terminal.
  for (const char* label : {"file", "chat", "draw", "term"}) EXPECT_TRUE(OpenChannel(label)->Closed()) << label;
  first->Clear();
  first->Deliver(R"({"k":"view","on":true})");
  // A binary message on the control channel is dropped.
  first->Deliver(R"({"k":"view","on":true})", true);           // binary: dropped
  // A text longer than the control channel allows is dropped whole, even though it would decode.
  first->Deliver(R"({"k":"view","on":false,"x":")" + std::string(1024, 'a') + "\"}");  // too long
  EXPECT_EQ(Kinds(*first), std::vector<std::string>{"view"});
}

TEST_F(SessionTest, InputChannelsShareOneHandler) {
  Answer();
  auto a = OpenChannel("input");
  auto b = OpenChannel("input");
  EXPECT_FALSE(a->Closed() || b->Closed());
  // Input delivered before verification is dropped, not queued.
  a->Deliver(R"({"k":"mb","b":"l","d":true})");  // before verification: dropped
  EXPECT_EQ(platform_->Buttons(), 0);
  rtc_->pc->on_state(ConnectionState::Connected);
  a->Deliver(R"({"k":"mb","b":"l","d":true})");
  b->Deliver(R"({"k":"mb","b":"l","d":false})");
  // Buttons counts calls into the platform: one press and one release.
  EXPECT_EQ(platform_->Buttons(), 2);
  auto control = OpenChannel("control");
  a->Deliver(R"({"k":"mb","b":"r","d":true})");
  // Watching-only releases the right button still held, so the count rises by one on top of the
  // press.
  control->Deliver(R"({"k":"view","on":true})");  // releases the held button
  EXPECT_EQ(platform_->Buttons(), 4);
  // While only watching, input from every input channel is dropped.
  b->Deliver(R"({"k":"mb","b":"l","d":true})");  // watching only: dropped
  EXPECT_EQ(platform_->Buttons(), 4);
  control->Deliver(R"({"k":"view","on":false})");
  b->Deliver(R"({"k":"mb","b":"l","d":true})");
  // After watching-only is switched off, input reaches the platform again.
  EXPECT_EQ(platform_->Buttons(), 5);
}

// ---- Control channel -------------------------------------------------------------------------

TEST_F(SessionTest, ViewQualityAndMonitor) {
  Verify();
  auto control = OpenChannel("control");
  control->Clear();
  control->Deliver(R"({"k":"view","on":true})");
  control->Deliver(R"({"k":"view","on":true})");
  // Every view command gets a reply, even one that changes nothing.
  EXPECT_EQ(Kinds(*control), (std::vector<std::string>{"view", "view"}));
  // Only the change is noted to the user and written to the output; the second view with the same
  // value adds neither.
  EXPECT_EQ(platform_->Calls(), std::vector<std::string>{"note KESTAMIR kijkt alleen mee (bedienen staat uit)"});
  EXPECT_EQ(out_->Text().find("Alleen meekijken: true\n"), out_->Text().rfind("Alleen meekijken: true\n"));
  // A view without "on" reads as off.
  control->Deliver(R"({"k":"view"})");
  EXPECT_FALSE(Replies(*control).back().On);

  struct Quality {
    std::string text;
    int fps, kbps;
  };
  // fps is clamped to 1..60 and truncated (29.7 gives 29); kbps is clamped to at most 20000, and a
  // missing or negative kbps gives 200.
  for (const Quality& q : {Quality{R"({"k":"quality","fps":0,"kbps":100000})", 1, 20000},
                           Quality{R"({"k":"quality","fps":15})", 15, 200},
                           Quality{R"({"k":"quality","fps":29.7,"kbps":1500})", 29, 1500},
                           Quality{R"({"k":"quality","fps":1e300,"kbps":-5})", 60, 200},
                           Quality{R"({"k":"quality","fps":-1e300,"kbps":300})", 1, 300}}) {
    control->Deliver(q.text);
    std::lock_guard lock(media_->mu_);
    EXPECT_EQ(media_->fps, q.fps) << q.text;
    EXPECT_EQ(media_->kbps, q.kbps) << q.text;
  }
  // A fractional kbps rejects the whole message, so fps stays at the 1 left by the previous case.
  control->Deliver(R"({"k":"quality","fps":5,"kbps":1500.5})");  // dropped as a whole
  EXPECT_EQ(media_->fps, 1);

  // Index 2 is past the two monitors, so nothing changes and the monitor stays -1.
  control->Deliver(R"({"k":"monitor","i":2})");
  EXPECT_EQ(media_->monitor.load(), -1);
  // 16 chooses all monitors for the capture and for the input's coordinates alike.
  control->Deliver(R"({"k":"monitor","i":16})");
  EXPECT_EQ(media_->monitor.load(), 16);
  EXPECT_EQ(platform_->InjectorMonitor(), 16);
  // A monitor command without an index chooses monitor 0.
  control->Deliver(R"({"k":"monitor"})");
  EXPECT_EQ(media_->monitor.load(), 0);
  // With one monitor, all-monitors is not offered and the request is ignored.
  platform_->monitors = 1;
  control->Deliver(R"({"k":"monitor","i":16})");
  EXPECT_EQ(media_->monitor.load(), 0);
}

TEST_F(SessionTest, StatisticsEverySecond) {
  Verify();
  auto control = OpenChannel("control");
  control->Clear();
  // One report per second, so three ticks give three stats messages.
  for (int i = 0; i < 3; ++i) Fire(1s);
  ASSERT_TRUE(control->WaitForCount(3));
  const protocol::ControlMsg m = Replies(*control)[0];
  EXPECT_EQ(m.K, "stats");
  // These values come from FakeMedia's statistics and the platform's CPU meter as reported by the
  // fakes.
  EXPECT_DOUBLE_EQ(m.FPS, 25);
  EXPECT_DOUBLE_EQ(m.EncMs, 4);
  EXPECT_DOUBLE_EQ(m.CPU, 12.3);
  session_->End("klaar", false);
  // At the end, the summary line gives the average, the 95th percentile and the maximum over the
  // three samples.
  EXPECT_NE(out_->Text().find("[meting] sessie: CPU gemiddeld 12.3%, p95 12.3%, max 12.3%; agent-fps gemiddeld 25.0, "
                              "max 25.0 (3 metingen van 1 s)\n"),
            std::string::npos);
}

TEST_F(SessionTest, TheMonitorsComeBeforeTheStatisticsWhenTheOpenEventIsLate) {
  Verify();
  // The stack already counts the channel open, but its open event is still on its way.
  auto control = OpenChannel("control", false);
  // The stack already counts the channel as open while its open event is held back.
  control->SetOpen(true);
  Fire(1s);
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Monotonic() + 1s));  // the statistics' first pass is done
  // The first statistics pass sends nothing, because the monitors have not been sent yet.
  EXPECT_TRUE(Replies(*control).empty());
  control->Open();
  // Counted after Open, so the next statistics report is the only message beyond it.
  const size_t announced = control->Sent().size();  // the monitors, and the capabilities if any
  Fire(1s);
  ASSERT_TRUE(control->WaitForCount(announced + 1));
  const std::vector<protocol::ControlMsg> sent = Replies(*control);
  EXPECT_EQ(sent.front().K, "monitors");
  // The first message on the channel is the monitors, the last is the report that followed them.
  EXPECT_EQ(sent.back().K, "stats");
}

TEST_F(SessionTest, TheInputReportOnlyOnChange) {
  Verify();
  auto input = OpenChannel("input");
  const auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) Fire(1s);
    // Waits until the timer waits for the next deadline, so the fifth pass has finished its
    // output.
    ASSERT_TRUE(clock_.WaitForDeadline(clock_.Monotonic() + 1s));  // the fifth pass is done
  };
  ticks(5);
  // With no input yet, the counters never change and no input line is written.
  EXPECT_EQ(out_->Text().find("[invoer]"), std::string::npos);
  input->Deliver(R"({"k":"mb","b":"l","d":true})");
  ticks(5);
  const std::string line =
      "[invoer] ontvangen 1, begrensd 0, naar het systeem 0, geweigerd 0 (fout 0), scherm 0x0, alleen meekijken false\n";
  // One received button press, refused nothing, shown once the counters changed.
  EXPECT_NE(out_->Text().find(line), std::string::npos);
  ticks(5);
  // Unchanged counters write no new line, so the line appears only once.
  EXPECT_EQ(out_->Text().find("[invoer]"), out_->Text().rfind("[invoer]"));
}

TEST_F(SessionTest, KeyFrameRequestsReachTheMediaLoop) {
  Answer();
  // The request is taken by the RTCP reader but dropped, since no media loop exists yet.
  rtc_->pc->track->Request();  // before verification: no media loop, the request is dropped
  ASSERT_TRUE(rtc_->pc->track->WaitTaken());
  EXPECT_EQ(medias_.load(), 0);
  rtc_->pc->on_state(ConnectionState::Connected);
  EXPECT_EQ(media_->key_frames.load(), 0);
  rtc_->pc->track->Request();
  ASSERT_TRUE(rtc_->pc->track->WaitTaken());
  ASSERT_TRUE(WaitUntil([&] { return media_->key_frames.load() >= 1; }));
  // The end stops the RTCP reader, so no request can arrive afterward and the count stays 1.
  session_->End("klaar", false);  // the reader has ended: no late request comes
  EXPECT_EQ(media_->key_frames.load(), 1);
}

// Every "restart" runs on a worker of its own: the finished ones are joined as new ones
// start, and no more than a few run at once (the rest are dropped).
TEST_F(SessionTest, RestartWorkersDoNotPileUp) {
  Verify();
  auto control = OpenChannel("control");
  const size_t base = session_->WorkerCount();
  const int asked = platform_->ModesAsked();  // the capabilities asked already
  // Holds the platform's modes query, which keeps each restart worker busy.
  platform_->HoldModes(true);
  // 100 commands: at most kMaxRestartWorkers run and the rest are dropped without a reply.
  for (int i = 0; i < 100; ++i) control->Deliver(R"({"k":"restart","mode":"safe"})");
  ASSERT_TRUE(platform_->WaitModesAsked(asked + 1));
  // How many workers reached the platform, and so how many replies are due once released.
  const int busy = platform_->ModesAsked() - asked;
  // Workers finished or not are counted, so this bounds the running ones as well.
  EXPECT_LE(session_->WorkerCount(), base + 4);
  control->Clear();
  platform_->HoldModes(false);
  ASSERT_TRUE(control->WaitForCount(static_cast<size_t>(busy), 60s));
  // Finished workers are joined when the next one starts.
  EXPECT_TRUE(WaitUntil([&] {
    control->Deliver(R"({"k":"restart","mode":"safe"})");
    return session_->WorkerCount() <= base + 1;
  }));
}

TEST_F(SessionTest, Restart) {
  Verify();
  auto control = OpenChannel("control");
  control->Clear();
  // CapablePlatform offers only the normal mode, so safe is refused with a reply.
  control->Deliver(R"({"k":"restart","mode":"safe"})");
  ASSERT_TRUE(control->WaitForCount(1));
  EXPECT_EQ(Replies(*control)[0].Reason, "deze pc kan dat niet");

  platform_->fail_restart = true;
  // A failed restart is reported to the console and written to the output with the platform's
  // error.
  control->Deliver(R"({"k":"restart","mode":"normal"})");
  ASSERT_TRUE(control->WaitForCount(2));
  EXPECT_EQ(Replies(*control)[1].Reason, "de herstart kon niet worden gestart");
  EXPECT_TRUE(out_->WaitFor("herstart mislukt: geen recht\n"));

  platform_->fail_restart = false;
  control->Deliver(R"({"k":"restart","mode":"normal"})");
  // Two restarts: restarting_ lets only the first through, so there is one restarting reply, and
  // the platform is called twice counting the failed one.
  control->Deliver(R"({"k":"restart","mode":"normal"})");
  ASSERT_TRUE(WaitFor(session_->Ended()));
  // Another End blocks until the first end is done, so the channel and the calls are complete when
  // checked.
  session_->End("", false);  // waits for the teardown
  std::vector<std::string> kinds = Kinds(*control);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "restarting"), 1);
  const std::vector<std::string> calls = platform_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart normal"), 2);
  EXPECT_EQ(session_->EndReason(), "de pc herstart");
}

// ---- Renegotiation ---------------------------------------------------------------------------

TEST_F(SessionTest, ReoffersAreRateLimitedAndPinned) {
  // A reoffer before verification is ignored without touching the connection.
  session_->Renegotiate(ConsoleSDP());  // not verified: ignored
  EXPECT_EQ(rtc_->pc->Remotes().size(), 0u);
  Verify();
  // Seven reoffers within 7 s: kMaxReoffers lets six through and the seventh gets no reanswer.
  for (int i = 0; i < 7; ++i) {
    session_->Renegotiate(ConsoleSDP(2));
    clock_.Advance(1s);
  }
  EXPECT_EQ(run_->SentOf(protocol::kReanswer).size(), 6u);
  // 7 s plus 53 s puts the first reoffer 60 s back, out of the window, so one more fits.
  clock_.Advance(53s);  // 60 s after the first
  session_->Renegotiate(ConsoleSDP());
  EXPECT_EQ(run_->SentOf(protocol::kReanswer).size(), 7u);
  EXPECT_NE(out_->Text().find("Verbinding wordt hersteld...\n"), std::string::npos);

  clock_.Advance(60s);
  // A reoffer whose fingerprints include one that is not the console's ends the session.
  session_->Renegotiate(ConsoleSDP() + FpLine(0xAB));
  EXPECT_EQ(session_->EndReason(), "de console wisselde van sleutel tijdens de sessie");
}

TEST_F(SessionTest, ReofferFailures) {
  struct Case {
    std::string sdp;
    bool refuse;
    std::string reason;
  };
  // A reoffer with no fingerprint, and a valid one the stack refuses, each end the session with
  // their own reason.
  for (const Case& c : {Case{"v=0\r\n", false, "ongeldige reoffer"}, Case{ConsoleSDP(), true, "reoffer niet te verwerken"}}) {
    SetUp();
    Verify();
    if (c.refuse) rtc_->pc->refuse_remote = Error("nee");
    session_->Renegotiate(c.sdp);
    EXPECT_EQ(session_->EndReason(), c.reason);
    EXPECT_EQ(run_->SentOf(protocol::kEnd).size(), 1u);
  }
}

// ---- Blocking and privacy ------------------------------------------------------------------

TEST_F(SessionTest, PrivacyAndBlocking) {
  Verify();
  auto control = OpenChannel("control");
  control->Clear();
  // Privacy switches blocking on first, so the console hears block before privacy, and the
  // platform sees them in that order.
  control->Deliver(R"({"k":"privacy","on":true})");
  EXPECT_EQ(Kinds(*control), (std::vector<std::string>{"block", "privacy"}));
  EXPECT_TRUE(Replies(*control)[0].On && Replies(*control)[1].On);
  control->Clear();
  // Blocking off while privacy is on: the replies are block, privacy, then block again, all off.
  control->Deliver(R"({"k":"block","on":false})");
  const std::vector<protocol::ControlMsg> r = Replies(*control);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].K, "block");
  EXPECT_EQ(r[1].K, "privacy");
  EXPECT_EQ(r[2].K, "block");
  EXPECT_FALSE(r[0].On || r[1].On || r[2].On);
  const std::vector<std::string> calls = platform_->Calls();
  EXPECT_EQ(calls[0], "block on");
  EXPECT_EQ(calls[1], "privacy on");
  std::vector<std::string> details;
  for (const LogEntry& e : Entries())
    if (e.Outcome == "privacymodus") details.push_back(e.Detail);
  EXPECT_EQ(details, (std::vector<std::string>{"aan", "uit"}));

  // A privacy screen that fails leaves input as it was.
  platform_->fail_privacy = true;
  control->Clear();
  control->Deliver(R"({"k":"privacy","on":true})");
  EXPECT_EQ(Kinds(*control), std::vector<std::string>{"privacy"});
  EXPECT_EQ(platform_->Calls().back(), "block off");
}

TEST_F(SessionTest, EscAndTheEndSwitchEverythingOff) {
  Verify();
  auto control = OpenChannel("control");
  control->Deliver(R"({"k":"privacy","on":true})");
  control->Clear();
  // The user's Esc through the platform's block escapes switches privacy and blocking off and
  // tells the user.
  platform_->BlockEscapes().TryPush(true);
  ASSERT_TRUE(control->WaitForCount(2));
  EXPECT_EQ(Kinds(*control), (std::vector<std::string>{"privacy", "block"}));
  const std::vector<std::string> calls = platform_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "note U heeft uw scherm, muis en toetsenbord teruggenomen"),
            calls.end());

  control->Deliver(R"({"k":"privacy","on":true})");
  session_->End("de klant beëindigde de sessie", true);
  // The end's switch-off runs after End returns, so this polls up to about 10 s for its log entry.
  for (int i = 0; i < 1000 && Entries().back().Detail != "uit: einde van de sessie"; ++i)
    std::this_thread::sleep_for(10ms);
  std::vector<std::string> details;
  for (const LogEntry& e : Entries()) details.push_back(e.Detail);
  EXPECT_EQ(details, (std::vector<std::string>{"aan", "uit: de klant drukte op Esc", "aan",
                                               "de klant beëindigde de sessie", "uit: einde van de sessie"}));
}

// A switch that passed the session's gate just before the end acts after the end's
// switch-off: it must leave nothing on.
TEST_F(SessionTest, NothingSwitchesOnAfterTheEnd) {
  std::stop_source done;
  std::vector<std::string> reports;
  BlockState::Hooks hooks;
  hooks.report = [&](bool on) { reports.push_back(std::string("block ") + (on ? "on" : "off")); };
  hooks.report_privacy = [&](bool on) { reports.push_back(std::string("privacy ") + (on ? "on" : "off")); };
  hooks.log_privacy = [](std::string_view) {};
  // BlockState used directly, so the order of the end's switch-off and a late switch can be
  // forced.
  BlockState block(*platform_, platform_.get(), std::move(hooks), done.get_token());
  block.SetPrivacy(true);
  done.request_stop();
  // The stop of done switches everything off in the background; the wait lets that finish first.
  ASSERT_TRUE(WaitUntil([&] { return platform_->Calls().back() == "block off"; }));
  block.Set(true);
  block.SetPrivacy(true);
  // Neither call after the stop reaches the platform: nothing is switched on again.
  EXPECT_EQ(platform_->Calls(), (std::vector<std::string>{"block on", "privacy on", "privacy off", "block off"}));
  EXPECT_EQ(reports.back(), "privacy off");
}

TEST_F(SessionTest, WithoutBlockingTheConsoleHearsOff) {
  platform_->can_block = false;
  Verify();
  auto control = OpenChannel("control");
  // Without blocking the capabilities report no block, and the two messages sent at open are all
  // there is.
  EXPECT_EQ(Replies(*control).size(), 2u);
  EXPECT_FALSE(Replies(*control)[1].Block);
  control->Clear();
  control->Deliver(R"({"k":"block","on":true})");
  // A block request is answered with a bare block message, meaning off.
  EXPECT_EQ(control->Sent(), std::vector<std::string>{R"({"k":"block"})"});
}

// ---- Channels through the session -----------------------------------------------------------

TEST_F(SessionTest, ClipboardTextAndPictureBothWays) {
  Verify();
  auto clip = OpenChannel("clip");
  ASSERT_FALSE(clip->Closed());
  testplat::MemClipboard& cb = platform_->clipboard;

  // From the console: a text and a picture, each written and acknowledged.
  clip->Deliver(R"({"k":"begin","id":1,"mime":"text/plain","size":5})");
  // The payload goes as a binary message between the text begin and end, which carry the id and
  // size.
  clip->Deliver("hallo", true);
  clip->Deliver(R"({"k":"end","id":1})");
  ASSERT_TRUE(cb.WaitForWrites(1));
  const Picture pic = testing::Pattern(70, 50);
  const Bytes png = *EncodePNG(pic, kMaxClipPNG);
  clip->Deliver(R"({"k":"begin","id":2,"mime":"image/png","size":)" + std::to_string(png.size()) + "}");
  clip->Deliver(AsText(png), true);
  clip->Deliver(R"({"k":"end","id":2})");
  ASSERT_TRUE(cb.WaitForWrites(2));
  ASSERT_TRUE(clip->WaitForCount(2));
  // Each transfer is acknowledged with its id once written to the clipboard.
  EXPECT_EQ(clip->Sent(), (std::vector<std::string>{R"({"k":"ack","id":1})", R"({"k":"ack","id":2})"}));
  EXPECT_EQ(AsText(cb.Writes()[0].data), "hallo");
  ASSERT_TRUE(cb.Writes()[1].picture);
  EXPECT_EQ(cb.Writes()[1].picture->pix, pic.pix);

  // From here: a text, then a picture read from a bitmap, each at the clipboard's next look.
  clip->Clear();
  // A text set locally is sent at the clipboard's next look, after kClipPollEvery.
  cb.Set({"text/plain", ToBytes("van hier"), nullptr});
  Fire(kClipPollEvery);
  ASSERT_TRUE(clip->WaitForCount(3));
  // A transfer from here is a begin with its own id, the raw payload and an end.
  EXPECT_EQ(clip->Sent(), (std::vector<std::string>{R"({"k":"begin","id":1,"mime":"text/plain","size":8})",
                                                     "van hier", R"({"k":"end","id":1})"}));
  clip->Clear();
  cb.Set({"image/png", {}, std::make_shared<const Picture>(pic)});
  Fire(kClipPollEvery);
  ASSERT_TRUE(clip->WaitForCount(3));
  // The picture goes out as PNG, and decoding it gives back the same pixels.
  auto back = DecodePNG(ToBytes(clip->Sent()[1]));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pix, pic.pix);
  EXPECT_TRUE(out_->WaitFor("[klembord] naar de operator: afbeelding, "));
}

}  // namespace
}  // namespace orvanta::agent
