// CheckOffer on a valid offer with a one-link approval chain, against the bare OpenSSL
// verifications that such an offer needs (one Ed25519 signature over the bundle, two
// ECDSA P-256 signatures: the approval link and the offer's proof), measured in the same
// run. Prints both times and their ratio. The bare side does only what OpenSSL must:
// build each key (Ed25519 from its 32 bytes, P-256 from its point), hash with a
// pre-fetched SHA-256 and verify.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdio>
#include <string>

#include "bench/common/time_keeper.h"
#include "base/base64url.h"
#include "json/json.h"
#include "trust/approval.h"
#include "trust/offer.h"
#include "trust/proof.h"
#include "trust/testkit.h"

namespace {

using orvanta::Bytes;
using namespace orvanta::trust;

// Everything the bare verification needs, taken from a sealed offer beforehand.
struct BareInputs {
  Bytes root_key, bundle_message, bundle_sig;
  struct Ecdsa {
    Bytes spki, auth_data, client_data, sig;
  } link, offer;
};

BareInputs::Ecdsa FromProof(const std::string& proof_json, const Bytes& spki) {
  auto p = ParseWebAuthnES256Proof(proof_json);
  return {spki, p->AuthenticatorData, p->ClientDataJSON, p->Signature};
}

BareInputs Collect(const testkit::OfferWorld& w) {
  BareInputs in;
  in.root_key = w.root.Public();
  in.bundle_message = orvanta::ToBytes("orvanta/bundle/v1");
  in.bundle_message.push_back(0);
  in.bundle_message.insert(in.bundle_message.end(), w.envelope.BundleB64.begin(), w.envelope.BundleB64.end());
  in.bundle_sig = w.envelope.Sig;
  auto chain = ParseChain(w.chain);
  in.link = FromProof(chain->at(0).Proof.text, w.approver.SPKI());
  in.offer = FromProof(w.proof, w.laptop.SPKI());
  return in;
}

bool BareEd25519(const BareInputs& in) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, in.root_key.data(), in.root_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, in.bundle_sig.data(), in.bundle_sig.size(), in.bundle_message.data(),
                             in.bundle_message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The cheapest way to a verifying key: the raw point taken from its place in the SPKI
// (a full DER decode of the SPKI would cost more than the verification itself).
EVP_PKEY* KeyFromPoint(const Bytes& spki) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(spki.data() + 26), 65),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return key;
}

const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

bool BareEcdsa(const BareInputs::Ecdsa& e) {
  EVP_PKEY* key = KeyFromPoint(e.spki);
  unsigned char digest[32];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_Digest(e.client_data.data(), e.client_data.size(), digest, nullptr, Sha256(), nullptr);
  EVP_DigestInit_ex(md, Sha256(), nullptr);
  EVP_DigestUpdate(md, e.auth_data.data(), e.auth_data.size());
  EVP_DigestUpdate(md, digest, sizeof digest);
  EVP_DigestFinal_ex(md, digest, nullptr);
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, Sha256()) == 1 &&
            EVP_PKEY_verify(ctx, e.sig.data(), e.sig.size(), digest, sizeof digest) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

void BM_BareVerifications(benchmark::State& state) {
  testkit::OfferWorld w(/*approved=*/true);
  const BareInputs in = Collect(w);
  for (auto _ : state) {
    bool ok = BareEd25519(in) && BareEcdsa(in.link) && BareEcdsa(in.offer);
    if (!ok) state.SkipWithError("bare verification failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BareVerifications)->Unit(benchmark::kMicrosecond);

// One offer ready to be checked.
struct Prepared {
  BundleEnvelope envelope;
  std::string descriptor, proof, sdp, chain;
  OfferInput Input() const { return testkit::InputOf(envelope, descriptor, proof, sdp, chain); }
};

void BM_CheckOffer(benchmark::State& state) {
  testkit::OfferWorld w(/*approved=*/true);
  // Every offer needs a nonce of its own and a signature over it: a batch of them (as
  // many as the store keeps open) is made outside the measurement.
  std::vector<Prepared> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      next = 0;
      for (size_t i = 0; i < NonceStore::kMaxOpen; ++i) {
        w.nonce = *w.nonces.Issue();
        w.descriptor.agent_nonce = w.nonce;
        w.Seal();
        batch.push_back(Prepared{w.envelope, w.descriptor_bytes, w.proof, w.sdp, w.chain});
      }
      state.ResumeTiming();
    }
    auto got = CheckOffer(w.policy, &w.nonces, w.identity, batch[next++].Input());
    if (got.reject) state.SkipWithError(("offer refused: " + got.reject->Detail).c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_CheckOffer)->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
  orvanta::bench::TimeKeeper times;
  orvanta::bench::Run(argc, argv, times);
  const double bare = times.ns("BM_BareVerifications") / 1e3, check = times.ns("BM_CheckOffer") / 1e3;
  if (bare > 0 && check > 0) std::printf("\nCheckOffer %.1f us, bare verifications %.1f us (medians)\n", check, bare);
  times.PrintRatio("CheckOffer", "BM_CheckOffer", "BM_BareVerifications", "the bare verifications", 1.30);
  benchmark::Shutdown();
  return 0;
}
