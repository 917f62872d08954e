// The service's signing for the demo console: the operator bundle signed by the
// development root, and session offers signed through a software passkey registered in
// that bundle. Test code only, never shipped. A line protocol on standard input:
//
//   welcome <check code>
//       -> the "welcome" message with the signed bundle, one line
//   offer <sid> <agent key> <agent nonce> <console fingerprint> <sdp>   (each base64url)
//       -> the "offer" message, one line, then "descriptor <descriptor bytes, base64url>"
//
// The development root's private seed comes from the file named on the command line.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/base64url.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "trust/testkit.h"

namespace {

using namespace orvanta;

std::string UtcText(std::time_t t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo_signer DEVELOPMENT-ROOT-KEY-FILE\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string line, seed;
  while (std::getline(in, line)) {
    if (line.starts_with("private_seed=")) seed = line.substr(13);
  }
  auto seed_bytes = DecodeB64(seed);
  if (!seed_bytes || seed_bytes->size() != 32) {
    std::fprintf(stderr, "no private_seed in %s\n", argv[1]);
    return 2;
  }
  trust::testkit::OfferWorld world;
  world.root = trust::testkit::RootKey::FromSeed(*seed_bytes);
  const std::time_t now = std::time(nullptr);
  world.bundle.issued = UtcText(now - 3600);
  world.bundle.expires = UtcText(now + 7 * 86400);
  world.bundle.rp_id = "console.demo.test";
  world.bundle.origins = {"https://console.demo.test"};
  world.Seal();

  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "welcome") {
      std::string code;
      words >> code;
      auto msg = protocol::Marshal(protocol::kWelcome, {}, protocol::Welcome{code, 600, world.envelope});
      std::cout << (msg ? *msg : std::string("error")) << std::endl;
    } else if (cmd == "offer") {
      std::string sid, key, nonce, fp, sdp;
      words >> sid >> key >> nonce >> fp >> sdp;
      auto sid_bytes = DecodeB64(sid);
      auto key_bytes = DecodeB64(key);
      auto nonce_bytes = DecodeB64(nonce);
      auto fp_bytes = DecodeB64(fp);
      auto sdp_bytes = DecodeB64(sdp);
      if (!sid_bytes || !key_bytes || !nonce_bytes || !fp_bytes || !sdp_bytes) {
        std::cout << "error" << std::endl;
        continue;
      }
      world.descriptor.session_id = *sid_bytes;
      world.descriptor.agent_key = *key_bytes;
      world.descriptor.agent_nonce = *nonce_bytes;
      world.descriptor.fp_value = *fp_bytes;
      world.descriptor.created = UtcText(std::time(nullptr));
      world.Seal();
      protocol::Offer offer;
      offer.DescriptorB64 = ToBytes(world.descriptor_bytes);
      offer.Proof.text = world.proof;
      offer.SDP.assign(sdp_bytes->begin(), sdp_bytes->end());
      auto msg = protocol::Marshal(protocol::kOffer, *sid_bytes, offer);
      std::cout << (msg ? *msg : std::string("error")) << "\n"
                << "descriptor " << EncodeB64(ToBytes(world.descriptor_bytes)) << std::endl;
    } else {
      std::cout << "error" << std::endl;
    }
  }
  return 0;
}
