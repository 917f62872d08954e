/*
 * Tests ParseOffer, PlanAnswer and WriteAnswer on fixture offers, on offers edited from them, and
 * on an offer built inline. Most tests parse an offer, plan it, write an answer with Params, and
 * parse that answer back. CheckAnswerShape then checks what every answer must hold, whatever the
 * offer.
 */
#include "rtc/layers/sdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvanta::rtc {
namespace {

std::string Fixture(const std::string& name) {
  // The path is relative to OV_SOURCE_DIR when it is set, otherwise to the current directory.
  const char* dir = std::getenv("OV_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/src/rtc/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits the text into lines with their CRLF or LF ending removed.
std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

AnswerParams Params() {
  AnswerParams p;
  p.ice_ufrag = "uFrg";
  p.ice_pwd = "pwdpwdpwdpwdpwdpwdpwdpwd";
  // 32 bytes, 0xA0 through 0xBF: the length that PlanAnswer and ParseFingerprint require.
  for (int i = 0; i < 32; ++i) p.fingerprint_sha256.push_back(uint8_t(0xA0 + i));
  return p;
}

// Checks what every answer must hold, whatever the offer was.
void CheckAnswerShape(const SdpOffer& offer, const std::string& answer, const AnswerParams& p) {
  // The first "\r\n" must sit right before the first '\n', so the first line ends in CRLF.
  ASSERT_EQ(answer.find("\r\n"), answer.find('\n') - 1);
  // The answer must parse as an offer itself, which re-checks v=0, the tokens and the fingerprint
  // format.
  auto parsed = ParseOffer(answer);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->media.size(), offer.media.size());
  std::string fp_line = "a=fingerprint:sha-256 " + FormatFingerprint(p.fingerprint_sha256);
  for (size_t i = 0; i < offer.media.size(); ++i) {
    EXPECT_EQ(parsed->media[i].mid, offer.media[i].mid);
    EXPECT_EQ(parsed->media[i].kind, offer.media[i].kind);
    EXPECT_EQ(parsed->media[i].fingerprint_sha256, p.fingerprint_sha256);
  }
  int fp_lines = 0;
  for (const auto& line : Lines(answer)) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Every line containing the word, in any case, must be exactly our line, and there must be one
    // per section. This is what Echoable's word ban guards.
    if (lower.find("fingerprint") == std::string::npos) continue;
    EXPECT_EQ(line, fp_line);
    ++fp_lines;
  }
  EXPECT_EQ(fp_lines, int(offer.media.size()));
  // Accepted sections carry our transport and role; rejected ones stay out of the group.
  for (const auto& m : parsed->media) {
    bool grouped = std::find(parsed->bundle.begin(), parsed->bundle.end(), m.mid) != parsed->bundle.end();
    // Port 0 marks a rejected section.
    if (m.port == 0) {
      EXPECT_FALSE(grouped) << m.mid;
      continue;
    }
    EXPECT_TRUE(grouped) << m.mid;
    EXPECT_EQ(m.ice_ufrag, p.ice_ufrag);
    EXPECT_EQ(m.ice_pwd, p.ice_pwd);
    // Tests with other offered roles check the answered role themselves in
    // AnswersTheOtherSetupRole.
    EXPECT_EQ(m.setup, "active");  // the offers given here leave the role to us
    EXPECT_TRUE(m.rtcp_mux);
  }
  EXPECT_NE(answer.find("a=ice-options:trickle\r\n"), std::string::npos);
}

TEST(SdpTest, ChromiumOffer) {
  auto offer = ParseOffer(Fixture("chromium_offer.sdp"));
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_EQ(offer->media.size(), 3u);
  EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1", "2"}));
  const auto& video = offer->media[1];
  EXPECT_EQ(video.Vp8PayloadType(), 96);
  EXPECT_EQ(video.direction, "recvonly");
  EXPECT_TRUE(video.rtcp_mux && video.rtcp_rsize);
  const auto& data = offer->media[2];
  EXPECT_TRUE(data.IsDataChannel());
  EXPECT_EQ(data.sctp_port, 5000);
  EXPECT_EQ(data.max_message_size, 262144u);
  EXPECT_EQ(data.ice_ufrag, "Kx9q");
  EXPECT_EQ(data.setup, "actpass");
  EXPECT_EQ(data.candidates.size(), 2u);
  EXPECT_EQ(data.candidates[1].rfind("candidate:2716346281 1 udp", 0), 0u);

  // Audio is not served. Video becomes the transport because mid "1" precedes "2" in the group.
  auto plan = PlanAnswer(*offer);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_FALSE(plan->sections[0].accepted);  // audio
  EXPECT_EQ(plan->video_index, 1);
  EXPECT_EQ(plan->data_index, 2);
  EXPECT_EQ(plan->transport_index, 1);
  auto p = Params();
  auto answer = WriteAnswer(*offer, *plan, p);
  CheckAnswerShape(*offer, answer, p);
  auto parsed = ParseOffer(answer);
  // The rejected audio section is left out of the answer's group.
  EXPECT_EQ(parsed->bundle, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(parsed->media[0].port, 0);
  EXPECT_EQ(parsed->media[1].Vp8PayloadType(), 96);
  // Params has no track, so the served video section is inactive.
  EXPECT_EQ(parsed->media[1].direction, "inactive");
  EXPECT_EQ(parsed->media[2].sctp_port, 5000);
  EXPECT_EQ(parsed->media[2].max_message_size, 262144u);
  EXPECT_NE(answer.find("a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 goog-remb\r\n"),
            std::string::npos);
}

TEST(SdpTest, FirefoxOfferWithSessionLevelFingerprint) {
  auto offer = ParseOffer(Fixture("firefox_offer.sdp"));
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_EQ(offer->media.size(), 4u);
  for (const auto& m : offer->media) {
    EXPECT_EQ(m.fingerprint_sha256.size(), 32u) << m.mid;
    EXPECT_EQ(m.fingerprint_sha256[0], 0x07);  // lower-case hex in the offer
  }
  const auto& data = offer->media[3];
  EXPECT_EQ(data.max_message_size, 65536u);  // absent
  EXPECT_TRUE(data.end_of_candidates);
  EXPECT_EQ(offer->media[0].Vp8PayloadType(), 120);

  auto plan = PlanAnswer(*offer);
  ASSERT_TRUE(plan) << plan.error().text();
  // Only the first VP8 video section is served, so the second video is rejected.
  EXPECT_EQ(plan->video_index, 0);
  EXPECT_FALSE(plan->sections[1].accepted);  // audio
  EXPECT_FALSE(plan->sections[2].accepted);  // second video
  EXPECT_EQ(plan->data_index, 3);
  auto p = Params();
  auto answer = WriteAnswer(*offer, *plan, p);
  CheckAnswerShape(*offer, answer, p);
  EXPECT_EQ(ParseOffer(answer)->bundle, (std::vector<std::string>{"0", "3"}));
  // The rejected second video keeps its mid and the offer's proto and first format, with port 0.
  EXPECT_NE(answer.find("m=video 0 UDP/TLS/RTP/SAVPF 120\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n"), std::string::npos);
}

// With a track the served video section sends, under the offer's VP8 number, and names
// the track's stream and CNAME.
TEST(SdpTest, AnswerWithTrack) {
  auto offer = ParseOffer(Fixture("firefox_offer.sdp"));
  ASSERT_TRUE(offer);
  auto plan = PlanAnswer(*offer);
  ASSERT_TRUE(plan);
  auto p = Params();
  // The fields are in AnswerTrack's order: ssrc, cname, stream_id, track_id.
  p.track = AnswerTrack{3735928559u, "Ab12", "orvanta", "screen"};
  auto answer = WriteAnswer(*offer, *plan, p);
  CheckAnswerShape(*offer, answer, p);
  auto parsed = ParseOffer(answer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->media[0].direction, "sendonly");
  EXPECT_EQ(parsed->media[2].direction, "inactive");  // the rejected second video
  // Video is the first section in this offer, so the slice up to the next m= line covers the
  // header and the video section.
  auto video = answer.substr(0, answer.find("m=", answer.find("m=video") + 1));
  EXPECT_NE(video.find("m=video 9 UDP/TLS/RTP/SAVPF 120\r\n"), std::string::npos);
  EXPECT_NE(video.find("a=msid:orvanta screen\r\n"), std::string::npos);
  EXPECT_NE(video.find("a=rtcp-fb:120 nack\r\na=rtcp-fb:120 nack pli\r\na=rtcp-fb:120 ccm fir\r\n"
                       "a=rtcp-fb:120 goog-remb\r\na=ssrc:3735928559 cname:Ab12\r\n"),
            std::string::npos);
  EXPECT_EQ(video.find("transport-cc"), std::string::npos);
}

// A data-only offer as a browser-like peer sends it, without BUNDLE and with
// media-level credentials; the data section carries the group tag in the answer.
TEST(SdpTest, DataOnlyOffer) {
  auto text = Fixture("chromium_offer.sdp");
  auto data_at = text.find("m=application");
  // Everything before a=group is kept, then everything from the data section on, so the group line
  // and the media sections are dropped. The data section's own credentials remain.
  auto header = text.substr(0, text.find("a=group"));
  auto offer = ParseOffer(header + text.substr(data_at));
  ASSERT_TRUE(offer);
  auto plan = PlanAnswer(*offer);
  ASSERT_TRUE(plan);
  // The only section becomes the transport through the fallback with no group.
  EXPECT_EQ(plan->transport_index, 0);
  // CheckAnswerShape is not used here: without a group, an accepted section cannot be in one.
  auto answer = WriteAnswer(*offer, *plan, Params());
  EXPECT_EQ(answer.find("a=group"), std::string::npos);
  EXPECT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
}

TEST(SdpTest, RefusedOffers) {
  auto good = Fixture("chromium_offer.sdp");
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // The search advances past the inserted text, so every occurrence changes once, even when to
    // contains from.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string sdp;
    // When parse_fails is true, ParseOffer must reject the text. Otherwise parsing must succeed
    // and PlanAnswer must fail.
    bool parse_fails;  // else the plan fails
  };
  // In the carriage-return case only the trailing CR is stripped, so the inner one stays in the
  // mid. The tab in the audio format is not a split point, and IsToken rejects it. Renaming
  // ice-pwd turns it into an unknown attribute.
  const Case cases[] = {
      {"empty", "", true},
      {"no version", good.substr(5), true},
      {"line without =", replace("s=-\r\n", "s-\r\n"), true},
      {"bad fingerprint", replace("a=fingerprint:sha-256 ", "a=fingerprint:sha-256 ZZ"), true},
      {"bad sctp-port", replace("a=sctp-port:5000", "a=sctp-port:0"), true},
      {"bad m-line", replace("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application x"), true},
      // Texts the answer repeats must be plain tokens, without the fingerprint word.
      {"mid with the word", replace("a=mid:0", "a=mid:FingerPrint"), true},
      {"mid with a carriage return", replace("a=mid:0", "a=mid:0\ra=fingerprint:sha-256 00"), true},
      {"group with the word", replace("a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 1 2 fingerprint"), true},
      {"rejected section's format", replace("m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=audio 9 UDP/TLS/RTP/SAVPF x\ty"), true},
      {"only sha-1", replace("a=fingerprint:sha-256", "a=fingerprint:sha-1"), false},
      {"setup unknown", replace("a=setup:actpass", "a=setup:holdconn"), false},
      {"no credentials", replace("a=ice-pwd:", "a=x-ice-pwd:"), false},
      {"nothing served", replace("webrtc-datachannel", "x"), false},
  };
  for (const auto& c : cases) {
    auto offer = ParseOffer(c.sdp);
    if (c.parse_fails) {
      EXPECT_FALSE(offer) << c.name;
      continue;
    }
    ASSERT_TRUE(offer) << c.name << ": " << offer.error().text();
    // With its format changed, the data section no longer counts as a data channel. Clearing
    // section 1's codecs removes VP8 as well.
    if (std::string(c.name) == "nothing served") {
      // Drop VP8 as well so neither the video nor the data section can be served.
      offer->media[1].codecs.clear();
    }
    EXPECT_FALSE(PlanAnswer(*offer)) << c.name;
  }
}

}  // namespace
}  // namespace orvanta::rtc

namespace orvanta::rtc {
namespace {

// The older data-section form ("DTLS/SCTP <port>" with a=sctpmap) is answered in kind.
TEST(SdpTest, SctpmapOffer) {
  // Any 32 bytes pass PlanAnswer's length check.
  std::string fp = "a=fingerprint:sha-256 " + FormatFingerprint(std::vector<uint8_t>(32, 0x11)) + "\r\n";
  std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 35355 DTLS/SCTP 5000\r\nc=IN IP4 127.0.0.1\r\na=mid:0\r\n"
      "a=sctpmap:5000 webrtc-datachannel 65535\r\na=max-message-size:65536\r\n"
      "a=candidate:16572de6 1 udp 2130706431 127.0.0.1 35355 typ host\r\na=end-of-candidates\r\n"
      "a=ice-ufrag:QZjK\r\na=ice-pwd:eF4IfdC55xnFpj0rjXQfbY\r\n" + fp + "a=setup:actpass\r\n";
  auto offer = ParseOffer(sdp);
  ASSERT_TRUE(offer) << offer.error().text();
  // The sctpmap path applies: proto DTLS/SCTP, and the single format "5000" equals the sctpmap
  // port.
  EXPECT_TRUE(offer->media[0].IsDataChannel());
  EXPECT_EQ(offer->media[0].sctp_port, 5000);
  auto plan = PlanAnswer(*offer);
  ASSERT_TRUE(plan);
  auto p = Params();
  auto answer = WriteAnswer(*offer, *plan, p);
  CheckAnswerShape(*offer, answer, p);
  // The answer writes the default p.sctp_port, which is 5000 here, not a port taken from the
  // offer.
  EXPECT_NE(answer.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=sctpmap:5000 webrtc-datachannel 65535\r\n"), std::string::npos);
  EXPECT_TRUE(ParseOffer(answer)->media[0].IsDataChannel());
}

// The offer's DTLS role decides ours: whatever it leaves open or takes, we take the other.
TEST(SdpTest, AnswersTheOtherSetupRole) {
  auto good = Fixture("chromium_offer.sdp");
  const struct {
    const char* offered;
    bool client;
    const char* answered;
  } cases[] = {{"actpass", true, "active"}, {"passive", true, "active"}, {"active", false, "passive"}};
  for (const auto& c : cases) {
    std::string sdp = good;
    const std::string setup = std::string("a=setup:") + c.offered;
    // 15 is the length of "a=setup:actpass". Every section's line is replaced.
    for (size_t at = 0; (at = sdp.find("a=setup:actpass", at)) != std::string::npos; at += setup.size()) {
      sdp.replace(at, 15, setup);
    }
    auto offer = ParseOffer(sdp);
    ASSERT_TRUE(offer) << c.offered;
    auto plan = PlanAnswer(*offer);
    ASSERT_TRUE(plan) << c.offered << ": " << plan.error().text();
    EXPECT_EQ(plan->dtls_client, c.client) << c.offered;
    auto answer = ParseOffer(WriteAnswer(*offer, *plan, Params()));
    ASSERT_TRUE(answer);
    for (const auto& m : answer->media) {
      // Rejected sections carry no setup line, so they are skipped.
      if (m.port != 0) {
        EXPECT_EQ(m.setup, c.answered) << c.offered;
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::rtc
