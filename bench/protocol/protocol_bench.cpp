// Strict decoding of rendezvous messages against a plain DOM parse of the same bytes.
// The strict path reads a message as the agent does: ParseEnvelope (UTF-8 test,
// duplicate-name and depth scan, typed decode of the envelope) and DecodeD of the payload
// into its record. The reference parses the same text once with RapidJSON's DOM parser.
// Printed at the end: both throughputs per message and the ratio of the times.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <random>
#include <string>

#include "bench/common/time_keeper.h"
#include "base/base64url.h"
#include "protocol/envelope.h"
#include "protocol/inventory.h"
#include "protocol/messages.h"

using namespace orvanta;
using namespace orvanta::protocol;

namespace {

// The largest "inventory" message: one full part of incompressible data.
std::string InventoryMessage() {
  std::mt19937 rng(1);
  InventoryPart part{1, 0, 3, Bytes(kInventoryPartSize)};
  for (auto& b : part.Data) b = static_cast<uint8_t>(rng());
  return *Marshal("inventory", Bytes(16, 9), part);
}

// An offer as the console sends it: descriptor, passkey proof, an SDP of a browser with
// audio off and one data channel, TURN servers and a resume token.
std::string OfferMessage() {
  std::mt19937 rng(2);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  const std::string descriptor =
      R"({"type":"orvanta.session","v":1,"sid":")" + EncodeB64(random(16)) +
      R"(","mode":"attended","agent":")" + EncodeB64(random(16)) + R"(","operator":"op-1","credential":")" +
      EncodeB64(random(32)) + R"(","nonce":")" + EncodeB64(random(32)) + R"(","console_fp":")" +
      EncodeB64(random(32)) + R"(","issued":"2024-05-01T10:00:00Z","expires":"2024-05-01T10:02:00Z"})";
  const std::string client_data =
      R"({"type":"webauthn.get","challenge":")" + EncodeB64(random(32)) +
      R"(","origin":"https://console.example.org","crossOrigin":false})";
  const std::string proof = R"({"type":"webauthn","credential_id":")" + EncodeB64(random(32)) +
                            R"(","authenticator_data":")" + EncodeB64(random(37)) + R"(","client_data_json":")" +
                            EncodeB64(client_data) + R"(","signature":")" + EncodeB64(random(72)) + R"("})";
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40\r\n"
      "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Xk3b\r\na=ice-pwd:9q8TzP8aQ0m4Wf5xLzRkP0yV\r\n"
      "a=ice-options:trickle\r\na=fingerprint:sha-256 "
      "4F:12:9A:DE:77:01:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B\r\n"
      "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
  for (int pt = 96; pt < 110; ++pt) {
    sdp += "a=rtpmap:" + std::to_string(pt) + " VP8/90000\r\na=rtcp-fb:" + std::to_string(pt) +
           " goog-remb\r\na=rtcp-fb:" + std::to_string(pt) + " transport-cc\r\na=rtcp-fb:" + std::to_string(pt) +
           " ccm fir\r\na=rtcp-fb:" + std::to_string(pt) + " nack\r\na=rtcp-fb:" + std::to_string(pt) +
           " nack pli\r\n";
  }
  sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Xk3b\r\n"
         "a=ice-pwd:9q8TzP8aQ0m4Wf5xLzRkP0yV\r\na=ice-options:trickle\r\na=setup:actpass\r\na=mid:1\r\n"
         "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
  Offer o;
  o.DescriptorB64 = ToBytes(descriptor);
  o.Proof.text = proof;
  o.SDP = sdp;
  o.TURN = TURN{{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}, "1714557600:op-1",
                EncodeB64(random(20))};
  o.Resume = random(32);
  return *Marshal("offer", random(16), o);
}

const std::string& Message(int which) {
  static const std::string inventory = InventoryMessage();
  static const std::string offer = OfferMessage();
  return which == 0 ? inventory : offer;
}

template <class T>
void Strict(benchmark::State& state, int which) {
  const std::string& msg = Message(which);
  for (auto _ : state) {
    auto env = ParseEnvelope(msg);
    if (!env) state.SkipWithError(env.error().text().c_str());
    T rec;
    if (orvanta::Error err = DecodeD(*env, rec)) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void Dom(benchmark::State& state, int which) {
  const std::string& msg = Message(which);
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(msg.data(), msg.size());
    if (doc.HasParseError()) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

// The envelope alone (the payload skipped and kept raw): its share of the strict decoding.
void BM_EnvelopeOffer(benchmark::State& state) {
  const std::string& msg = Message(1);
  for (auto _ : state) {
    auto env = ParseEnvelope(msg);
    if (!env) state.SkipWithError(env.error().text().c_str());
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_EnvelopeOffer);

void BM_StrictInventory(benchmark::State& s) { Strict<InventoryPart>(s, 0); }
void BM_DomInventory(benchmark::State& s) { Dom(s, 0); }
void BM_StrictOffer(benchmark::State& s) { Strict<Offer>(s, 1); }
void BM_DomOffer(benchmark::State& s) { Dom(s, 1); }
BENCHMARK(BM_StrictInventory);
BENCHMARK(BM_DomInventory);
BENCHMARK(BM_StrictOffer);
BENCHMARK(BM_DomOffer);

}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeKeeper reporter;
  orvanta::bench::Run(argc, argv, reporter);
  struct Pair {
    const char* what;
    const char* strict;
    const char* dom;
    int which;
  } pairs[] = {{"inventory", "BM_StrictInventory", "BM_DomInventory", 0}, {"offer", "BM_StrictOffer", "BM_DomOffer", 1}};
  for (const Pair& p : pairs) {
    const double s = reporter.ns(p.strict), d = reporter.ns(p.dom);
    if (s <= 0 || d <= 0) continue;
    const double bytes = static_cast<double>(Message(p.which).size());
    std::printf("%-9s %6zu bytes: strict %8.1f MB/s, DOM parse %8.1f MB/s (medians)\n", p.what,
                Message(p.which).size(), bytes / s * 1e3, bytes / d * 1e3);
    reporter.PrintRatio(std::string("strict decoding, ") + p.what, p.strict, p.dom, "a RapidJSON DOM parse");
  }
  reporter.PrintRatio("the offer's envelope alone (payload skipped)", "BM_EnvelopeOffer", "BM_DomOffer",
                      "a RapidJSON DOM parse of the whole offer");
  benchmark::Shutdown();
  return 0;
}
