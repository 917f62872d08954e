// The run against the test rendezvous server on loopback: the server relays every
// connection to the test, which plays the console's and the server's side.
#include "agent/run.h"
#include "agent/rendezvous.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/base64url.h"
#include "net/testing.h"
#include "protocol/envelope.h"
#include "testplat/testplat.h"
#include "tests/e2e/relay.h"
#include "tests/e2e/server_process.h"
#include "trust/testkit.h"

namespace orvanta::agent {
namespace {

using namespace std::chrono_literals;
using e2e::Relay;
using e2e::RelayEvent;
using e2e::TypeOf;
using trust::Reject;

// The session id used by most tests: 16 bytes of one value.
const Bytes kSid(16, 0x11);

// Marshals a message for the relay; a failure is a test failure, and an empty string is sent
// instead.
template <class T>
std::string Msg(std::string_view type, std::span<const uint8_t> sid, const T& payload) {
  Result<std::string> text = protocol::Marshal(type, sid, payload);
  EXPECT_TRUE(text) << text.error().text();
  return text ? *text : std::string();
}

// PayloadMember gives the member's raw JSON, quotes included; the first and last characters are
// cut off before decoding, and a member shorter than two characters or invalid base64 gives empty
// bytes.
Bytes B64Member(const std::string& message, std::string_view name) {
  std::string raw = e2e::PayloadMember(message, name);
  if (raw.size() < 2) return {};
  Result<Bytes> b = DecodeB64(std::string_view(raw).substr(1, raw.size() - 2));
  return b ? *b : Bytes();
}

class RunTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Without the test server binary every test in this fixture is skipped.
    if (!e2e::ServerAvailable()) GTEST_SKIP() << "no test rendezvous server";
    auto relay = Relay::Listen();
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    auto server = e2e::RendezvousServer::Start({.script = relay_->Script()});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    // The same test platform serves as platform and as UI, so consent questions, check codes and
    // statuses land in one place.
    platform_ = std::make_shared<testplat::Platform>(true);
    o_.ServerURL = server_->Url();
    o_.Policy = world_.policy;
    o_.Platform = platform_;
    o_.UI = platform_;
    o_.Out = out_;
    o_.Log = openSessionLog({}, nullptr, SystemClock());
    o_.Host = "werkplek";
    o_.User = "piet";
    o_.OS = "Windows 10.0.19045";
    o_.Build = "0.2.90";
    o_.Link = "abcde12345";
    // Sessions come from the fake factory, so a test can wait for a start, end the session, or
    // make its start fail.
    o_.NewSession = sessions_.Factory();
    // The dial trusts the test server's CA.
    o_.Dial.test = net::MakeTestTrust(server_->ca_pem());
    // Records every OnActive call in order; Actives() reads the list under mu_.
    o_.OnActive = [this](bool on) {
      std::lock_guard lock(mu_);
      active_.push_back(on);
    };
  }

  void TearDown() override {
    // Stopping before the join lets a run that is still serving return.
    stop_.request_stop();
    if (runner_.joinable()) runner_.join();
  }

  void StartRun() {
    // The options are copied when the run starts, so a test must change o_ before StartRun.
    // outcome_ is written before done_ is set, so it can be read once Finished holds.
    runner_ = std::thread([this, o = o_] {
      outcome_ = agent::Run(stop_.get_token(), o);
      done_.set_value();
    });
  }

  // Waits for the run to return.
  bool Finished(std::chrono::milliseconds limit = 15s) {
    // A shared future, so Finished can be asked many times; a limit of 0 ms only polls.
    return finished_.wait_for(limit) == std::future_status::ready;
  }

  // Accepts the next connection and reads its "hello"; returns the agent's key.
  Bytes Connect(int conn = 1) {
    // Connections are numbered from 1 in the order the relay accepts them; the hello's text is
    // kept in hello_ for the checks.
    auto accepted = relay_->NextOf("accept");
    EXPECT_TRUE(accepted && accepted->conn == conn);
    auto hello = relay_->Expect(conn, "hello");
    EXPECT_TRUE(hello);
    hello_ = hello ? hello->text : "";
    return B64Member(hello_, "agent_key");
  }

  void Welcome(int conn = 1, std::string code = "123456") {
    // The welcome carries the check code, 600 and the world's bundle envelope.
    relay_->Send(conn, Msg(protocol::kWelcome, {}, protocol::Welcome{code, 600, world_.envelope}));
  }

  Bytes Nonce(const Bytes& sid, int conn = 1) {
    // Sent as raw JSON with an empty payload; the nonce the agent replies with is what a valid
    // offer must be signed over.
    relay_->Send(conn, "{\"t\":\"nonce_req\",\"sid\":\"" + EncodeB64(sid) + "\",\"d\":{}}");
    auto nonce = relay_->Expect(conn, "nonce");
    EXPECT_TRUE(nonce) << out_->Text();
    return nonce ? B64Member(nonce->text, "nonce") : Bytes();
  }

  // An offer for sid, signed by the operator over this agent's key and nonce.
  std::string Offer(const Bytes& sid, const Bytes& key, const Bytes& nonce, Bytes resume = {}) {
    // Only an attended descriptor is bound to the agent's key. descriptorSid_ can give the
    // descriptor another session id than the offer's, and Seal signs the changed descriptor again.
    if (world_.descriptor.mode == "attended") world_.descriptor.agent_key = key;
    world_.descriptor.agent_nonce = nonce;
    world_.descriptor.session_id = descriptorSid_.value_or(sid);
    world_.Seal();
    protocol::Offer offer;
    offer.DescriptorB64 = ToBytes(world_.descriptor_bytes);
    offer.Proof.text = world_.proof;
    offer.SDP = world_.sdp;
    offer.Chain.text = world_.chain;
    offer.Resume = std::move(resume);
    return Msg(protocol::kOffer, sid, offer);
  }

  // Up to the offer's consent question, answered as scripted.
  void ToOffer(int conn = 1) {
    // Connect, welcome, nonce and offer in order, each on the same connection.
    const Bytes key = Connect(conn);
    Welcome(conn);
    const Bytes nonce = Nonce(kSid, conn);
    relay_->Send(conn, Offer(kSid, key, nonce));
  }

  std::optional<RelayEvent> Closed(int conn = 1) {
    // Waits up to 10 s for that connection's close event.
    return relay_->NextMatching([&](const RelayEvent& e) { return e.event == "closed" && e.conn == conn ? 1 : 0; },
                                10s);
  }

  std::vector<bool> Actives() {
    std::lock_guard lock(mu_);
    return active_;
  }

  trust::testkit::OfferWorld world_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<e2e::RendezvousServer> server_;
  std::shared_ptr<testplat::Platform> platform_;
  std::shared_ptr<testplat::TextSink> out_ = std::make_shared<testplat::TextSink>();
  testplat::FakeSessions sessions_;
  Options o_;
  std::string hello_;
  std::optional<Bytes> descriptorSid_;
  std::mutex mu_;
  std::vector<bool> active_;
  std::stop_source stop_;
  std::promise<void> done_;
  std::shared_future<void> finished_ = done_.get_future().share();
  RunOutcome outcome_;
  std::thread runner_;
};

TEST_F(RunTest, AttendedRoadToAcceptedOffer) {
  StartRun();
  const Bytes key = Connect();
  // The announced key is the SPKI encoding of the run's key, longer than 60 bytes.
  EXPECT_EQ(key.size() > 60, true);
  EXPECT_EQ(e2e::PayloadMember(hello_, "kind"), "\"attended\"");
  EXPECT_EQ(e2e::PayloadMember(hello_, "link"), "\"abcde12345\"");
  EXPECT_EQ(e2e::PayloadMember(hello_, "roots"), "[\"root-1\"]");
  // A binary message is read like a text message.
  relay_->SendBinary(1, Msg(protocol::kWelcome, {}, protocol::Welcome{"000000", 600, world_.envelope}));
  ASSERT_TRUE(out_->WaitFor("Controlecode: 000 000\n\nNoem deze code als KESTAMIR erom vraagt. Laat dit venster open.\n"));
  // The window hears of the code just after the text is written.
  for (int i = 0; i < 5000 && platform_->CheckCodes().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(platform_->CheckCodes(), std::vector<std::string>{"000000"});

  const Bytes nonce = Nonce(kSid);
  // The answer is scripted before the offer arrives, so the question is answered as soon as it is
  // asked.
  platform_->AnswerConsent(kConsentAllowed);
  relay_->Send(1, Offer(kSid, key, nonce));
  std::shared_ptr<testplat::FakeSession> s = sessions_.WaitStarted();
  ASSERT_TRUE(s);
  ASSERT_EQ(platform_->Questions().size(), 1u);
  EXPECT_EQ(platform_->Questions()[0].name, "Anna de Vries");
  EXPECT_EQ(platform_->Questions()[0].org, "Helpdesk Noord");
  EXPECT_EQ(platform_->Questions()[0].timeout, kDefaultConsentTimeout);
  EXPECT_TRUE(out_->Text().find("Anna de Vries van Helpdesk Noord vraagt toestemming om uw computer over te nemen.\n") !=
              std::string::npos);
  std::vector<LogEntry> log = o_.Log->Entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Outcome, "geaccepteerd");
  EXPECT_EQ(log[0].Operator, "anna");
  EXPECT_EQ(log[0].Credential, "YubiKey van Anna");
  EXPECT_EQ(log[0].SessionID, EncodeB64(kSid));

  // Candidates reach the session; the server's "end" ends it and so the run.
  relay_->Send(1, Msg(protocol::kICE, kSid, protocol::ICE{{"candidate:1 1 udp 1 127.0.0.1 9 typ host", {}, {}, {}}}));
  relay_->Send(1, Msg(protocol::kEnd, kSid, protocol::End{"klaar"}));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
  EXPECT_FALSE(outcome_.err) << outcome_.err.text();
  EXPECT_EQ(s->EndReason(), "einde via de server");
  EXPECT_EQ(s->Candidates().size(), 1u);
  // One session became active and then cleared itself: true, then false.
  EXPECT_EQ(Actives(), (std::vector<bool>{true, false}));
}

// No server at all: the run stays undecided and its error starts with the URL it could not reach.
TEST(Run, NoConnectionIsUndecided) {
  Options o;
  o.ServerURL = "wss://127.0.0.1:1/agent";  // nothing listens on port 1
  const RunOutcome r = agent::Run({}, o);
  EXPECT_EQ(r.result, kUndecided);
  EXPECT_TRUE(r.err.text().starts_with("geen verbinding met wss://127.0.0.1:1/agent: ")) << r.err.text();
}

// One refused offer. arrange runs before the offer is sent; final says whether the refusal also
// ends the run.
struct Refusal {
  const char* name;
  std::function<void(RunTest&)> arrange;
  const char* reason;
  const char* check;
  const char* say;
  bool final;
};

class RefusalTest : public RunTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, IsLoggedSentAndSaid) {
  const Refusal& r = GetParam();
  StartRun();
  const Bytes key = Connect();
  Welcome();
  Bytes nonce = Nonce(kSid);
  r.arrange(*this);
  // A nonce the agent never issued, so the offer fails the nonce check.
  if (std::string(r.name) == "stale_nonce") nonce = Bytes(32, 7);
  relay_->Send(1, Offer(kSid, key, nonce));
  auto sent = relay_->Expect(1, "reject");
  ASSERT_TRUE(sent);
  EXPECT_EQ(e2e::PayloadMember(sent->text, "reason"), std::string("\"") + r.reason + "\"");
  std::vector<LogEntry> log = o_.Log->Entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Outcome, "geweigerd");
  EXPECT_EQ(log[0].Reason, r.reason);
  EXPECT_EQ(log[0].Check, r.check);
  EXPECT_EQ(log[0].Operator, "anna");
  EXPECT_TRUE(out_->WaitFor(std::string(r.say) + "\n")) << out_->Text();
  // A final refusal closes the connection with 1000 and decides the run. The other kind leaves the
  // connection open, and the run ends undecided only when the server closes it.
  if (r.final) {
    auto closed = Closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1000);
    EXPECT_EQ(closed->reason, "geweigerd");
    ASSERT_TRUE(Finished());
    EXPECT_EQ(outcome_.result, kDecided);
  } else {
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(Finished(0ms));
    relay_->Close(1, 1000, "klaar");
    ASSERT_TRUE(Finished());
    EXPECT_EQ(outcome_.result, kUndecided);
  }
  EXPECT_FALSE(outcome_.err);
  // A refused offer starts no session.
  EXPECT_TRUE(sessions_.Made().empty() || sessions_.Made()[0]->starts() == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, RefusalTest,
    ::testing::Values(
        Refusal{"denied", [](RunTest& t) { t.platform_->AnswerConsent(kConsentRefused); }, "consent_denied", "C12",
                "U hebt de verbinding geweigerd.", true},
        // Nobody answered for the user: consent is never given by default.
        Refusal{"unscripted", [](RunTest&) {}, "consent_denied", "C12", "U hebt de verbinding geweigerd.", true},
        Refusal{"timeout",
                [](RunTest& t) {
                  t.platform_->AnswerConsent(kConsentTimedOut);
                },
                "consent_timeout", "C12", "Er is niet op tijd toestemming gegeven; de verbinding is geweigerd.", true},
        Refusal{"stale_nonce", [](RunTest&) {}, "nonce_invalid", "C9",
                "Verbinding geweigerd: de controle C9 klopte niet (nonce_invalid).", true},
        Refusal{"other_session", [](RunTest& t) { t.descriptorSid_ = Bytes(16, 0x22); },
                "bad_descriptor", "C6", "Verbinding geweigerd: de controle C6 klopte niet (bad_descriptor).", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, ConsentTimeoutNamesWholeSeconds) {
  // 90.5 s: the log's detail names whole seconds (90), while the question gets the exact duration.
  o_.ConsentTimeout = 90500ms;
  platform_->AnswerConsent(kConsentTimedOut);
  StartRun();
  ToOffer();
  ASSERT_TRUE(relay_->Expect(1, "reject"));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(o_.Log->Entries().at(0).Detail, "geen antwoord binnen 90 seconden");
  EXPECT_EQ(platform_->Questions().at(0).timeout, Duration(90500ms));
}

TEST_F(RunTest, SecondOfferWhileAskingIsBusy) {
  // The question stays open until HoldConsent(false), so the second offer arrives while the first
  // is still being asked.
  platform_->HoldConsent(true);
  platform_->AnswerConsent(kConsentAllowed);
  StartRun();
  const Bytes key = Connect();
  Welcome();
  relay_->Send(1, Offer(kSid, key, Nonce(kSid)));
  ASSERT_TRUE(platform_->WaitForQuestions(1));
  const Bytes sid2(16, 0x33);
  // A second session id during the question is refused as busy; the first offer goes on.
  relay_->Send(1, Offer(sid2, key, Nonce(sid2)));
  auto busy = relay_->Expect(1, "reject");
  ASSERT_TRUE(busy);
  EXPECT_EQ(e2e::PayloadMember(busy->text, "reason"), "\"busy\"");
  EXPECT_TRUE(out_->WaitFor("Een tweede verzoek is geweigerd omdat er al een sessie loopt.\n"));
  platform_->HoldConsent(false);
  auto s = sessions_.WaitStarted();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID(), kSid);
  // Ending the session sends "end" to the server and finishes the run as decided.
  s->End("klaar", true);
  ASSERT_TRUE(relay_->Expect(1, "end"));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
}

TEST_F(RunTest, RefusalAfterTheConnectionDroppedEndsTheRun) {
  platform_->HoldConsent(true);
  platform_->AnswerConsent(kConsentRefused);
  StartRun();
  ToOffer();
  ASSERT_TRUE(platform_->WaitForQuestions(1));
  // The connection drops while the question is open; the run waits for the answer, and the refusal
  // that follows still decides it.
  relay_->Drop(1);
  ASSERT_TRUE(Closed(1));
  EXPECT_FALSE(Finished(200ms));  // the question is still open
  platform_->HoldConsent(false);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
  EXPECT_EQ(o_.Log->Entries().at(0).Reason, "consent_denied");
  EXPECT_EQ(Actives(), (std::vector<bool>{true, false}));
}

TEST_F(RunTest, FailedStartEndsTheSessionAndStaysDecided) {
  // The session's start fails, so the accepted offer is followed by an "end" and the text of the
  // failure.
  sessions_.FailStart(Error("geen ICE"));
  platform_->AnswerConsent(kConsentAllowed);
  StartRun();
  ToOffer();
  ASSERT_TRUE(relay_->Expect(1, "end"));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
  EXPECT_TRUE(out_->Text().find("De verbinding kon niet worden opgezet: geen ICE\n") != std::string::npos);
}

// A server error code with the result it must give and the status it must show.
struct ServerErrorCase {
  const char* code;
  RunResult result;
  const char* say;
};

class ServerErrorTest : public RunTest, public ::testing::WithParamInterface<ServerErrorCase> {};

TEST_P(ServerErrorTest, SaysAndDecides) {
  const ServerErrorCase& c = GetParam();
  StartRun();
  Connect();
  // The text holds a tab, so it is printed as "?".
  relay_->Send(1, Msg(protocol::kError, {}, protocol::Error{c.code, "weg\termee"}));
  ASSERT_TRUE(out_->WaitFor(std::string("melding van de server: ") + c.code + ": ?\n"));
  // The server's close ends the run; the result then depends on the error code that came before.
  relay_->Close(1, 1000, "");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, c.result);
  EXPECT_FALSE(outcome_.err);
  // The last status shown is the one that belongs to the code.
  EXPECT_EQ(platform_->Statuses().back(), c.say);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ServerErrorTest,
    ::testing::Values(
        ServerErrorCase{"unsupported", kFatal,
                        "Deze versie van Orvanta wordt niet meer ondersteund. Vraag KESTAMIR om een nieuwe."},
        ServerErrorCase{"queue_full", kUndecided,
                        "De wachtrij van KESTAMIR is vol. Probeer het over een paar minuten opnieuw."},
        ServerErrorCase{"iets_anders", kUndecided, "Er ging iets mis bij de server van KESTAMIR."}),
    [](const auto& info) { return std::string(info.param.code); });

// welcomed says whether a welcome comes before the message; an empty error means only the error's
// prefix is checked.
struct ProtocolCase {
  const char* name;
  bool welcomed;
  std::function<std::string(RunTest&)> message;
  const char* close_reason;
  const char* error;
  RunResult result;
};

class ProtocolErrorTest : public RunTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolErrorTest, ClosesWith1008) {
  const ProtocolCase& c = GetParam();
  StartRun();
  Connect();
  if (c.welcomed) Welcome();
  relay_->Send(1, c.message(*this));
  auto closed = Closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, c.close_reason);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, c.result);
  EXPECT_TRUE(outcome_.err.Is(kProtocolError));
  if (c.error[0] != '\0') {
    EXPECT_EQ(outcome_.err.text(), c.error);
  }
  EXPECT_TRUE(outcome_.err.text().starts_with("protocolfout van de server: ")) << outcome_.err.text();
}

// Marks a message written by hand as JSON text rather than marshalled.
std::string Raw(std::string text) { return text; }

// Messages that are not envelopes close with "ongeldig bericht" and the others with
// "protocolfout". Only the welcome without a bundle makes the run fatal; every other case leaves
// it undecided.
INSTANTIATE_TEST_SUITE_P(
    Messages, ProtocolErrorTest,
    ::testing::Values(
        ProtocolCase{"not_an_envelope", false, [](RunTest&) { return Raw("{\"t\":\"welcome\"}"); },
                     "ongeldig bericht", "", kUndecided},
        ProtocolCase{"offer_before_welcome", false,
                     [](RunTest&) { return "{\"t\":\"offer\",\"sid\":\"" + EncodeB64(kSid) + "\",\"d\":{}}"; },
                     "protocolfout", "protocolfout van de server: offer: bericht vóór welcome", kUndecided},
        ProtocolCase{"second_welcome", true,
                     [](RunTest& t) { return Msg(protocol::kWelcome, {}, protocol::Welcome{"123456", 600, t.world_.envelope}); },
                     "protocolfout", "protocolfout van de server: welcome: tweede welcome", kUndecided},
        ProtocolCase{"check_code_letter", false,
                     [](RunTest& t) { return Msg(protocol::kWelcome, {}, protocol::Welcome{"12a456", 600, t.world_.envelope}); },
                     "protocolfout", "protocolfout van de server: welcome: controlecode ongeldig", kUndecided},
        ProtocolCase{"no_bundle", false,
                     [](RunTest&) { return Msg(protocol::kWelcome, {}, protocol::Welcome{"123456", 600, std::nullopt}); },
                     "protocolfout", "protocolfout van de server: welcome: geen bundel", kFatal},
        ProtocolCase{"unknown_type", true, [](RunTest&) { return Raw("{\"t\":\"zomaar\",\"d\":{}}"); }, "protocolfout",
                     "protocolfout van de server: zomaar: onbekend berichttype \"zomaar\"", kUndecided},
        ProtocolCase{"empty_reoffer", true, [](RunTest&) { return Raw("{\"t\":\"reoffer\",\"d\":{\"sdp\":\"\"}}"); },
                     "protocolfout", "protocolfout van de server: reoffer: reoffer ongeldig", kUndecided},
        ProtocolCase{"nonce_req_without_sid", true, [](RunTest&) { return Raw("{\"t\":\"nonce_req\",\"d\":{}}"); },
                     "protocolfout", "protocolfout van de server: nonce_req: nonce_req zonder sid", kUndecided},
        ProtocolCase{"wol_attended", true, [](RunTest&) { return Raw("{\"t\":\"wol\",\"d\":{\"macs\":[]}}"); },
                     "protocolfout", "protocolfout van de server: wol: wol onverwacht", kUndecided}),
    [](const auto& info) { return std::string(info.param.name); });


// Messages at the read limit: 65,536 bytes are read, one byte more closes the
// connection (1009) like a lost one.
TEST_F(RunTest, MessageOverTheReadLimitEndsTheConnection) {
  StartRun();
  Connect();
  Welcome();
  // sized(n) pads the candidate with 'c' so that the whole message is exactly n bytes long.
  const std::string head = "{\"t\":\"ice\",\"sid\":\"" + EncodeB64(Bytes(16, 0x77)) + "\",\"d\":{\"candidate\":{\"candidate\":\"";
  const std::string tail = "\"}}}";
  const auto sized = [&](size_t n) { return head + std::string(n - head.size() - tail.size(), 'c') + tail; };
  relay_->Send(1, sized(65536));  // for no session: dropped
  Nonce(kSid);                    // the connection is still read
  // One byte over the limit closes the connection with 1009; with no session to resume the run
  // ends undecided and without an error.
  relay_->Send(1, sized(65537));
  auto closed = Closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1009);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kUndecided);
  EXPECT_FALSE(outcome_.err) << outcome_.err.text();
}

// The run's timers on a fake clock.
class ClockedRunTest : public RunTest {
 public:
  // The fake clock is set before StartRun, which copies the options.
  void SetUp() override {
    RunTest::SetUp();
    o_.RunClock = &clock_;
  }
  FakeClock clock_;
};

TEST_F(ClockedRunTest, KeepAlivePingsAndAbortsWhenPongsStop) {
  const MonoTime start = clock_.Monotonic();
  StartRun();
  Connect();
  Welcome();
  ASSERT_TRUE(out_->WaitFor("Controlecode"));
  // WaitForDeadline holds until the agent sleeps until that moment, so the jump is not made before
  // the keep-alive is waiting.
  ASSERT_TRUE(clock_.WaitForDeadline(start + 25s));
  clock_.Advance(25s);
  ASSERT_TRUE(relay_->NextOf("ping"));  // answered
  // From here on the relay leaves pings unanswered.
  relay_->Pongs(1, false);
  ASSERT_TRUE(clock_.WaitForDeadline(start + 50s));
  clock_.Advance(25s);
  ASSERT_TRUE(relay_->NextOf("ping"));  // not answered: the agent waits 60 s for it
  // The unanswered ping went out at 50 s, so the pong limit runs out at 110 s.
  ASSERT_TRUE(clock_.WaitForDeadline(start + 110s));
  // One second short of the limit the connection is still open; the last second closes it.
  clock_.Advance(59s);
  EXPECT_FALSE(relay_->NextOf("closed", 200ms));
  clock_.Advance(1s);
  auto closed = Closed();
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->code, 1000);  // aborted, no close handshake
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kUndecided);
  EXPECT_FALSE(outcome_.err) << outcome_.err.text();
}

struct WindowEdge {
  const char* name;
  Duration after;  // from the window's first request to the 21st
  bool allowed;
};

class OfferWindowTest : public ClockedRunTest, public ::testing::WithParamInterface<WindowEdge> {};

// Twenty nonce requests in one window, then a 21st at the window's edge: at exactly 60 s it is
// refused, 1 ms later a new window has begun.
TEST_P(OfferWindowTest, TwentyFirstRequest) {
  const MonoTime start = clock_.Monotonic();
  StartRun();
  Connect();
  Welcome();
  // Each request uses its own session id, 0 to 19.
  for (uint8_t i = 0; i < 20; ++i) ASSERT_FALSE(Nonce(Bytes(16, i)).empty()) << int(i);
  // The replies' writes may still be on their way after the relay has them (their completion
  // not yet run): a jump past their limit would fail them, so they end first.
  ASSERT_TRUE(clock_.WaitForNoDeadline(start + Rendezvous::kWriteLimit));
  // To the edge past the keep-alive's pings, so that none is under way at the edge.
  for (Duration tick : {25s, 50s}) {
    ASSERT_TRUE(clock_.WaitForDeadline(start + tick));
    // Each jump lands exactly on the keep-alive's next ping.
    clock_.Advance(start + tick - clock_.Monotonic());
  }
  ASSERT_TRUE(clock_.WaitForDeadline(start + 75s));
  // The remaining jump to the edge under test.
  clock_.Advance(start + GetParam().after - clock_.Monotonic());
  if (GetParam().allowed) {
    EXPECT_FALSE(Nonce(Bytes(16, 20)).empty());  // a new window
    relay_->Close(1, 1000, "");
    ASSERT_TRUE(Finished());
    EXPECT_FALSE(outcome_.err) << outcome_.err.text();
  } else {
    // Sent raw: a refused request gets no nonce reply, only a close with 1008.
    relay_->Send(1, "{\"t\":\"nonce_req\",\"sid\":\"" + EncodeB64(Bytes(16, 20)) + "\",\"d\":{}}");
    auto closed = Closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 1008);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(outcome_.err.text(), "protocolfout van de server: nonce_req: te veel verzoeken om een sessie");
  }
}

INSTANTIATE_TEST_SUITE_P(Edge, OfferWindowTest,
                         ::testing::Values(WindowEdge{"at_60s", 60s, false},
                                           WindowEdge{"just_after_60s", 60s + 1ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });


// Resume: a verified session with a 32-byte token survives a dropped connection.

class ResumeTest : public RunTest {
 public:
  // Sessions count as verified as soon as they start, so a dropped connection can be resumed.
  void SetUp() override {
    RunTest::SetUp();
    o_.RunClock = &clock_;
    sessions_.VerifyAtStart(true);
  }
  // The token given is the resume token the offer carries.
  std::shared_ptr<testplat::FakeSession> Started(Bytes token) {
    platform_->AnswerConsent(kConsentAllowed);
    StartRun();
    const Bytes key = Connect();
    Welcome();
    relay_->Send(1, Offer(kSid, key, Nonce(kSid), std::move(token)));
    return sessions_.WaitStarted();
  }
  // Moves the clock on in small steps until the resume dials again; the connection
  // comes no earlier than the wait d. Returns its number.
  // Ends the agent's wait of d before it connects again and returns the new connection.
  // The clock moves once the agent sleeps until exactly then, and not while the attempt
  // that follows is under way: that attempt times its reply from its own start. The
  // agent's CPU sampler sleeps a second at a time from the last jump past its tick, so a
  // wait of a second just after such a jump ends together with it: two sleepers.
  int AfterWait(Duration d, int sleepers = 1) {
    // A failure gives connection number 0, so the caller's ASSERT_EQ fails too.
    if (!clock_.WaitForDeadline(clock_.Monotonic() + d, sleepers)) {
      ADD_FAILURE() << "the agent does not wait " << std::chrono::duration<double>(d).count() << " s";
      return 0;
    }
    clock_.Advance(d);
    auto accepted = relay_->NextOf("accept", 60s);
    return accepted ? accepted->conn : 0;
  }
  // The reply the resume accepts: "resumed" with kSid.
  std::string Resumed() {
    return "{\"t\":\"resumed\",\"sid\":\"" + EncodeB64(kSid) + "\",\"d\":{}}";
  }
  FakeClock clock_;
};

TEST_F(ResumeTest, TriesAgainUntilTheRightReply) {
  const Bytes token(32, 0x5a);
  auto s = Started(token);
  ASSERT_TRUE(s);
  relay_->Drop(1);

  // The first wait is 500 ms; the resume is dialled on connection 2.
  ASSERT_EQ(AfterWait(500ms), 2);
  auto resume = relay_->Expect(2, "resume");
  ASSERT_TRUE(resume);
  EXPECT_EQ(B64Member(resume->text, "sid"), kSid);
  EXPECT_EQ(B64Member(resume->text, "token"), token);
  EXPECT_EQ(TypeOf(resume->text), "resume");
  // A welcome is not "resumed": the agent closes that connection and tries again.
  relay_->Send(2, Msg(protocol::kWelcome, {}, protocol::Welcome{"123456", 600, world_.envelope}));
  ASSERT_TRUE(Closed(2));

  ASSERT_EQ(AfterWait(1s), 3);
  ASSERT_TRUE(relay_->Expect(3, "resume"));
  // A "resumed" without the session id is refused too.
  relay_->Send(3, "{\"t\":\"resumed\",\"d\":{}}");  // without the session id
  ASSERT_TRUE(Closed(3));

  // The waits double: 500 ms, 1 s, now 2 s.
  ASSERT_EQ(AfterWait(2s), 4);
  ASSERT_TRUE(relay_->Expect(4, "resume"));
  relay_->Send(4, Resumed());
  ASSERT_TRUE(out_->WaitFor("Verbinding met de server hersteld.\n"));
  relay_->Send(4, Msg(protocol::kICE, kSid, protocol::ICE{{"candidate:2 1 udp 1 127.0.0.1 9 typ host", {}, {}, {}}}));
  relay_->Send(4, Msg(protocol::kEnd, kSid, protocol::End{"klaar"}));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
  // Only the candidate sent after the resume reached the session.
  EXPECT_EQ(s->Candidates(), std::vector<std::string>{"candidate:2 1 udp 1 127.0.0.1 9 typ host"});
}

TEST_F(ResumeTest, SilentServerIsLeftAndWaitsStopGrowingAtEightSeconds) {
  auto s = Started(Bytes(32, 0x5a));
  ASSERT_TRUE(s);
  relay_->Drop(1);
  ASSERT_EQ(AfterWait(500ms), 2);
  ASSERT_TRUE(relay_->Expect(2, "resume"));
  // No reply at all: the attempt ends at its 10 s limit.
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Monotonic() + 10s));
  clock_.Advance(10s);
  ASSERT_TRUE(Closed(2));
  // Servers that drop each new connection: the waits go on doubling up to 8 s.
  int conn = AfterWait(1s, 2);  // the sampler, woken by the jump, sleeps until then too
  // 2 s and then 4 s, each after the server dropped the attempt.
  for (Duration wait : {2s, 4s}) {
    ASSERT_GT(conn, 0);
    relay_->Drop(conn);
    ASSERT_TRUE(Closed(conn));
    conn = AfterWait(wait);
  }
  // Two more waits of 8 s each show that the wait no longer grows.
  for (int i = 0; i < 2; ++i) {
    ASSERT_GT(conn, 0);
    relay_->Drop(conn);
    ASSERT_TRUE(Closed(conn));
    ASSERT_TRUE(clock_.WaitForDeadline(clock_.Monotonic() + 8s)) << "attempt " << i;
    clock_.Advance(8s);
    auto accepted = relay_->NextOf("accept");
    ASSERT_TRUE(accepted);
    conn = accepted->conn;
  }
  // The right reply ends the resume; the session's own end then finishes the run.
  relay_->Send(conn, Resumed());
  ASSERT_TRUE(out_->WaitFor("Verbinding met de server hersteld.\n"));
  s->End("klaar", true);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
}

// Text that is not UTF-8 is not a valid envelope: a protocol error, never a lost
// connection to resume.
TEST_F(ResumeTest, InvalidUtf8IsAProtocolErrorWithoutResume) {
  auto s = Started(Bytes(32, 0x5a));
  ASSERT_TRUE(s);
  // 0xff is sent as it is in a text frame, so the text is not UTF-8.
  relay_->SendTextBytes(1, "{\"t\":\"ice\",\"sid\":\"" + EncodeB64(kSid) + "\",\"d\":{\"candidate\":\"\xff\"}}");
  auto closed = Closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "ongeldig bericht");
  // Ten seconds on the clock in 500 ms steps, longer than any resume wait, and no new connection
  // is dialled.
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(500ms);
    EXPECT_FALSE(relay_->NextOf("accept", 50ms)) << "a resume was tried";
  }
  // The session outlives the refused connection, and the run waits for it.
  EXPECT_FALSE(Finished(0ms));  // the session goes on
  s->End("klaar", true);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
  // The run is decided by the session, and the protocol error is reported as well.
  EXPECT_TRUE(outcome_.err.Is(kProtocolError)) << outcome_.err.text();
}

TEST_F(ResumeTest, ShortTokenWaitsForTheSession) {
  auto s = Started(Bytes(16, 0x5a));
  ASSERT_TRUE(s) << out_->Text();
  // The sampler prints this value while the run waits for the session.
  platform_->SetCPU(12.5);
  relay_->Drop(1);
  ASSERT_TRUE(Closed(1));
  // Thirty one-second ticks give the sampler six printed reports.
  for (int i = 0; i < 30; ++i) {  // the CPU sampler ticks every second
    clock_.Advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(relay_->NextOf("accept", 300ms));
  EXPECT_FALSE(Finished(0ms));
  EXPECT_TRUE(out_->WaitFor(" CPU 12.5%\n")) << out_->Text();
  // With no connection left, only the caller's stop ends the waiting session.
  stop_.request_stop();  // the caller's stop ends the waiting session
  ASSERT_TRUE(Finished());
  EXPECT_EQ(s->EndReason(), "agent gestopt");
  EXPECT_EQ(outcome_.result, kDecided);
}

// The session ends on its own thread while the run waits for it (the connection is
// gone and cannot be resumed), and the run returns in the middle of that end: the
// session's last calls must still reach a live run.
TEST_F(ResumeTest, SessionEndingAfterTheRunReturnedReachesALiveRun) {
  // Finished waits up to 15 s, so this callback blocks until the run has returned; the session's
  // end then goes on after the return.
  o_.OnActive = [this](bool on) {
    {
      std::lock_guard lock(mu_);
      active_.push_back(on);
    }
    if (!on) {
      EXPECT_TRUE(Finished());  // the run returns while the session is still ending
    }
  };
  auto s = Started(Bytes(16, 0x5a));
  ASSERT_TRUE(s);
  relay_->Drop(1);
  ASSERT_TRUE(Closed(1));
  // The end runs on its own thread, as the operator's end would.
  std::thread ending([s] { s->End("de operator beëindigde de sessie", true); });
  ending.join();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
  EXPECT_TRUE(s->Ended().stop_requested());
  EXPECT_EQ(Actives(), (std::vector<bool>{true, false}));
}

TEST_F(ResumeTest, EndRequestEndsTheVerifiedSession) {
  // An empty token: no resume can happen, and the end request comes from the window.
  auto s = Started({});
  ASSERT_TRUE(s);
  // The endWatcher pops this request and ends the verified session with the user's reason.
  platform_->EndSignal().TryPush(true);
  ASSERT_TRUE(relay_->Expect(1, "end"));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(s->EndReason(), "de klant beëindigde de sessie");
}

// The unattended host mode.

class HostTest : public RunTest {
 public:
  // A device key puts the run in host mode. The descriptor is unattended and bound to the device's
  // id rather than to the agent's key, and the credential is allowed to act unattended.
  void SetUp() override {
    RunTest::SetUp();
    device_ = std::make_shared<const crypto::Signer>(*crypto::Signer::Generate());
    o_.DeviceKey = device_;
    host_ = std::make_shared<testplat::HostPlatform>();
    o_.Platform = host_;
    o_.UI = host_;
    o_.RunClock = &clock_;
    world_.bundle.operators[0].credentials[0].unattended = true;
    world_.descriptor.mode = "unattended";
    world_.descriptor.agent_key.clear();
    world_.descriptor.device_id = trust::DeviceID(device_->SPKI());
    world_.Seal();
  }
  // The host signs a 32-byte challenge; the signature in the proof must be 64 bytes.
  void Challenge() {
    relay_->Send(1, Msg(protocol::kHostChallenge, {}, protocol::HostChallenge{Bytes(32, 9)}));
    auto proof = relay_->Expect(1, "host_proof");
    ASSERT_TRUE(proof);
    EXPECT_EQ(B64Member(proof->text, "sig").size(), 64u);
  }
  std::shared_ptr<const crypto::Signer> device_;
  std::shared_ptr<testplat::HostPlatform> host_;
  FakeClock clock_;
};

TEST_F(HostTest, ChallengeAvailabilityAndOffer) {
  // While the platform reports itself unavailable, offers are refused with its reason; empty
  // strings make it available again.
  host_->SetUnavailable("screen_locked", "het scherm is vergrendeld");
  StartRun();
  Connect();
  EXPECT_EQ(e2e::PayloadMember(hello_, "kind"), "\"host\"");
  // A host's hello has no link member.
  EXPECT_EQ(e2e::PayloadMember(hello_, "link"), "");
  EXPECT_EQ(B64Member(hello_, "agent_key"), device_->SPKI());
  Challenge();
  // A host's welcome carries an empty check code.
  Welcome(1, "");
  ASSERT_TRUE(out_->WaitFor("Verbonden met KESTAMIR; Wendrix staat klaar.\n"));

  relay_->Send(1, Offer(kSid, {}, Nonce(kSid)));
  auto refused = relay_->Expect(1, "reject");
  ASSERT_TRUE(refused);
  EXPECT_EQ(e2e::PayloadMember(refused->text, "reason"), "\"screen_locked\"");
  EXPECT_TRUE(out_->WaitFor("Wendrix-sessie geweigerd: het scherm is vergrendeld.\n"));
  EXPECT_EQ(o_.Log->Entries().at(0).Mode, "unattended");

  host_->SetUnavailable("", "");
  const Bytes sid2(16, 0x44);
  relay_->Send(1, Offer(sid2, {}, Nonce(sid2)));
  auto s = sessions_.WaitStarted();
  ASSERT_TRUE(s);
  // In host mode no consent question is asked.
  EXPECT_TRUE(host_->Questions().empty());
  // The refused offer also made a session active and cleared it, before the second offer's session
  // became active.
  EXPECT_EQ(Actives(), (std::vector<bool>{true, false, true}));
  s->End("klaar", true);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
}

TEST_F(HostTest, UnknownUnavailabilityIsNoUser) {
  // An unknown code becomes C12 no_user and its text is replaced by "?" because of the tab; a
  // known code such as busy keeps its check and text.
  const Reject r = HostUnavailable({"op\tvakantie", "x"});
  EXPECT_EQ(r, (trust::Reject{"C12", "no_user", "onbekende reden van het platform: ?"}));
  EXPECT_EQ(HostUnavailable({"busy", "bezig"}), (trust::Reject{"C11", "busy", "bezig"}));
}

// After the refresh period an idle connection is closed with 1000 "bundel vernieuwen", and the run
// ends as decided.
TEST_F(HostTest, RefreshClosesTheConnectionWhenIdle) {
  o_.BundleRefresh = std::chrono::minutes(10);
  StartRun();
  Connect();
  Challenge();
  Welcome(1, "");
  ASSERT_TRUE(out_->WaitFor("Wendrix staat klaar."));
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Monotonic() + std::chrono::minutes(10)));  // the refresh timer
  clock_.Advance(std::chrono::minutes(10));
  auto closed = Closed();
  EXPECT_EQ(out_->Text().find("[meting]"), std::string::npos);  // host mode: only during a session
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "bundel vernieuwen");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
}

TEST_F(HostTest, RefreshWaitsWhileASessionRuns) {
  o_.BundleRefresh = std::chrono::minutes(10);
  const MonoTime start = clock_.Monotonic();
  StartRun();
  Connect();
  Challenge();
  Welcome(1, "");
  ASSERT_TRUE(out_->WaitFor("Wendrix staat klaar."));
  relay_->Send(1, Offer(kSid, {}, Nonce(kSid)));
  auto s = sessions_.WaitStarted();
  ASSERT_TRUE(s);
  ASSERT_TRUE(clock_.WaitForDeadline(start + std::chrono::minutes(10)));
  clock_.Advance(std::chrono::minutes(10));
  // The session runs: the refresher looks again every minute and keeps the connection.
  for (int i = 1; i <= 2; ++i) {
    // Each minute the refresher sleeps again instead of closing.
    ASSERT_TRUE(clock_.WaitForDeadline(start + std::chrono::minutes(10 + i))) << i;
    clock_.Advance(std::chrono::minutes(1));
  }
  ASSERT_TRUE(clock_.WaitForDeadline(start + std::chrono::minutes(13)));
  EXPECT_EQ(out_->Text().find("Verbinding wordt vernieuwd"), std::string::npos);
  s->End("klaar", true);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.result, kDecided);
  // (The keep-alive may have given up on the connection while the clock jumped; the
  // refresher never closed it.)
  if (auto closed = Closed()) {
    EXPECT_NE(closed->reason, "bundel vernieuwen");
  }
}

// A check code in a host's welcome is a protocol error and closes with 1008.
TEST_F(HostTest, CheckCodeOrLateChallengeIsAProtocolError) {
  StartRun();
  Connect();
  Challenge();
  Welcome(1, "123456");
  auto closed = Closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1008);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(outcome_.err.text(), "protocolfout van de server: welcome: Host kreeg een controlecode");
}

}  // namespace
}  // namespace orvanta::agent
