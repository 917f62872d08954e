/*
 * Tests the offer check end to end against a test world that builds and signs a bundle, a
 * descriptor, a passkey proof, an optional approval chain and an SDP. Good offers must pass and
 * use up their nonce. Each row of a forgery table either changes the world before signing or
 * spoils the signed result, and must then be refused by one named check with one reason. After
 * each refusal the returned record must hold exactly what was established before the failing
 * check, and the nonce must stay unspent unless every earlier check passed.
 */
#include "trust/offer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/base64url.h"
#include "trust/testkit.h"

namespace orvanta::trust {
namespace {

using testkit::AssertionOptions;
using testkit::LinkPlan;
using testkit::OfferWorld;
using testkit::Passkey;
using testkit::RootKey;

// Where a check stands in the order of the offer check: what is known when it fails.
int Stage(const std::string& check) {
  // Several names share a stage because they fail with the same knowledge. C4a and C4c fail once
  // the proof type is known but before an operator is. C4b, C7 and C8 fail after the descriptor is
  // parsed, so C4b counts after C6 even though its name sorts earlier. Any name not listed, in
  // these rows only C10, is last.
  if (check == "C1") return 1;
  if (check == "C2") return 2;
  if (check == "C3") return 3;
  if (check == "C4a" || check == "C4c") return 4;
  if (check.starts_with("C5")) return 5;
  if (check == "C6") return 6;
  if (check == "C4b" || check == "C7" || check == "C8") return 7;
  if (check == "C9") return 8;
  return 9;  // C10
}

// Spoils the byte at the middle of a document.
void Flip(std::string& s) { s[s.size() / 2] ^= 0x01; }

// The plain world, an approved-key world and an unattended world must all pass with no refusal.
TEST(CheckOfferTest, GoodOffersPass) {
  {
    OfferWorld w;
    auto got = w.Check();
    ASSERT_FALSE(got.reject) << got.reject->Check << " " << got.reject->Detail;
    const Verified& v = got.value;
    ASSERT_TRUE(v.Bundle && v.Operator && v.Credential && v.Descriptor);
    EXPECT_EQ(v.Operator->ID, "anna");
    EXPECT_EQ(v.Credential->Label, "YubiKey van Anna");
    EXPECT_EQ(v.ProofType, "webauthn-es256");
    EXPECT_FALSE(v.Approved);
    EXPECT_EQ(v.Descriptor->Mode, "attended");
    auto want = testkit::PlainSha256(ToBytes(w.descriptor_bytes));
    EXPECT_EQ(v.DescriptorHash, Bytes(want.begin(), want.end()));
    // A passed offer has spent its nonce, so a second Consume of the same nonce fails.
    EXPECT_FALSE(w.nonces.Consume(w.nonce)) << "the nonce is used up";
  }
  {
    // With approved set, the proof comes from the laptop passkey that a one-link chain approves,
    // yet the result still names operator anna.
    OfferWorld w(/*approved=*/true);
    auto got = w.Check();
    ASSERT_FALSE(got.reject) << got.reject->Check << " " << got.reject->Detail;
    EXPECT_TRUE(got.value.Approved);
    EXPECT_EQ(got.value.Operator->ID, "anna");
    EXPECT_EQ(got.value.Credential->ID, w.laptop.ID());
    EXPECT_EQ(got.value.Credential->Label, "Laptop (goedgekeurd)");
  }
  {
    // An unattended host, addressed by its device id, with an unattended credential.
    OfferWorld w;
    // The bundle credential itself must carry the unattended right, or the check refuses at C8
    // (see the row "credential without unattended right").
    w.bundle.operators[0].credentials[0].unattended = true;
    w.MakeUnattended();
    // Changes made after the world is built reach the checked documents only once Seal signs them
    // again.
    w.Seal();
    auto got = w.Check();
    ASSERT_FALSE(got.reject) << got.reject->Check << " " << got.reject->Detail;
  }
}

// One forgery row: spec runs before signing and is followed by Seal, after runs on the signed
// result, and check plus reason name the expected refusal.
struct Forgery {
  const char* name;
  bool approved;                          // start from the offer with a one-link chain
  std::function<void(OfferWorld&)> spec;  // changes before the documents are signed
  std::function<void(OfferWorld&, OfferInput&)> after;  // spoils the signed result
  const char* check;
  const char* reason;
  std::string detail;  // empty: not compared
};

// A second passkey under another operator, for the rows that need one.
void AddBert(OfferWorld& w, const Passkey& key) {
  // Gives the bundle a second operator, bert, whose only credential uses the given key, so a
  // descriptor can name an operator that exists but does not own the proof's credential.
  w.bundle.operators.push_back(testkit::OperatorSpec{
      "bert", "Bert Jansen", "Helpdesk Zuid", {testkit::CredentialSpec{key.ID(), "ES256", key.SPKI(), "Sleutel van Bert"}}});
}

std::vector<Forgery> Forgeries() {
  // The keys are static, so they are generated once and every call returns rows that use the same
  // keys.
  static const RootKey other_root = RootKey::Generate();
  static const Passkey stranger = Passkey::Generate(ToBytes("stranger"));
  static const Passkey second = Passkey::Generate(ToBytes("second-laptop"));
  static const Passkey third = Passkey::Generate(ToBytes("third-laptop"));

  // Link n+1 of a longer chain, signed by the credential that link n approved.
  auto next_link = [](OfferWorld& w, const Passkey& approved, const Passkey& signer) {
    // Lets the current last link approve, then appends a link approving the given key, signed by
    // the given signer. The proof key and the descriptor's credential move to the newly approved
    // key so that the offer stays otherwise consistent.
    w.links.back().approval.approver = true;
    LinkPlan l;
    l.approval.op = "anna";
    l.approval.credential_id = approved.ID();
    l.approval.spki = approved.SPKI();
    l.signer = &signer;
    w.links.push_back(l);
    w.proof_key = &approved;
    w.descriptor.credential_id = approved.ID();
  };

  // Rows follow the order of the checks; each row breaks one thing so that only its own check can
  // fail first.
  return {
      // The bundle under the root.
      {"no bundle", false, nullptr, [](OfferWorld&, OfferInput& in) { in.Bundle = nullptr; }, "C1", "bundle_invalid",
       "geen bundel"},
      {"short signature", false, nullptr, [](OfferWorld& w, OfferInput&) { w.envelope.Sig.pop_back(); }, "C1",
       "bundle_invalid", "envelop: handtekening heeft een ongeldige lengte"},
      {"development root", false,
       [](OfferWorld& w) {
         // The development root is put in the policy, yet the id is refused by its "dev-" prefix
         // before the lookup.
         w.root_id = "dev-1";
         w.policy.Roots["dev-1"] = w.root.Public();
       },
       nullptr, "C1", "bundle_invalid", "root \"dev-1\" is in deze build niet toegestaan"},
      {"unknown root id", false, [](OfferWorld& w) { w.root_id = "root-2"; }, nullptr, "C1", "bundle_invalid",
       "root \"root-2\" is onbekend"},
      {"wrong root", false, [](OfferWorld& w) { w.bundle_signer = &other_root; }, nullptr, "C1", "bundle_invalid",
       "handtekening van de bundel klopt niet"},
      {"bundle changed after signing", false, nullptr,
       [](OfferWorld& w, OfferInput&) { w.envelope.BundleB64.back() = ' '; }, "C1", "bundle_invalid",
       "handtekening van de bundel klopt niet"},
      {"signed bundle breaks a rule", false, [](OfferWorld& w) { w.bundle.origins = {"http://console.example.test"}; },
       nullptr, "C1", "bundle_invalid", "inhoud: origin \"http://console.example.test\" ongeldig"},
      // Freshness.
      {"serial below the minimum", false, [](OfferWorld& w) { w.bundle.serial = 8; }, nullptr, "C2",
       "bundle_rollback", "serial 8 is lager dan 9"},
      {"expired bundle", false, [](OfferWorld& w) { w.bundle.expires = "2023-11-14T22:13:20Z"; }, nullptr, "C2",
       "bundle_expired",
       "de bundel is geldig van 2023-11-01T00:00:00Z tot 2023-11-14T22:13:20Z, en de klok van deze pc staat op "
       "2023-11-14T22:13:20Z. Staat de klok van deze pc verkeerd, dan lijkt een geldige bundel verlopen"},
      {"bundle not yet valid", false, [](OfferWorld& w) { w.bundle.issued = "2023-11-14T22:13:21Z"; }, nullptr, "C2",
       "bundle_expired", ""},
      // The proof type.
      {"proof of another type", false, nullptr, [](OfferWorld& w, OfferInput&) { w.proof = R"({"type":"hmac"})"; },
       "C3", "proof_type", "bewijstype \"hmac\" is in deze build niet toegestaan"},
      {"proof not an object", false, nullptr, [](OfferWorld& w, OfferInput&) { w.proof = "[1]"; }, "C3",
       "proof_type", ""},
      {"proof with an extra member", false, nullptr,
       [](OfferWorld& w, OfferInput&) { w.proof.insert(1, "\"x\":1,"); }, "C3", "proof_type", ""},
      // The credential.
      {"bundle credential with a chain", false, nullptr,
       [](OfferWorld& w, OfferInput&) { w.chain = "[]"; }, "C4a", "unknown_credential",
       "een credential uit de bundel komt zonder goedkeuringsketen"},
      {"credential not in the bundle", false,
       [](OfferWorld& w) {
         // The stranger's key is in no bundle and heads no chain, so the credential lookup fails
         // at C4a.
         w.proof_key = &stranger;
         w.descriptor.credential_id = stranger.ID();
       },
       nullptr, "C4a", "unknown_credential", "credential uit het bewijs staat niet in de bundel"},
      {"approvals switched off", true, [](OfferWorld& w) { w.bundle.approval_epoch = 0; }, nullptr, "C4c",
       "approval_invalid", "goedkeuren van apparaten staat niet aan in deze bundel"},
      {"approver without the right", true,
       [](OfferWorld& w) { w.bundle.operators[0].credentials[1].approver = false; }, nullptr, "C4c",
       "approval_invalid", "schakel 1: de goedkeurder staat niet in de bundel met approver"},
      {"chain too long", true,
       [&](OfferWorld& w) {
         // The approved world starts with one link; three more make four, one over the limit of
         // three.
         next_link(w, second, w.laptop);
         next_link(w, third, second);
         next_link(w, stranger, third);
       },
       nullptr, "C4c", "approval_invalid", "keten: keten moet 1 tot 3 schakels hebben"},
      {"chain loops back", true,
       [&](OfferWorld& w) {
         // Laptop approves second, and second approves laptop again; the repeat is reported at
         // link 3.
         next_link(w, second, w.laptop);
         next_link(w, w.laptop, second);
         w.links.back().approval.expires = "2023-12-01T00:00:00Z";
       },
       nullptr, "C4c", "approval_invalid", "schakel 3 keurt een credential uit de keten opnieuw goed"},
      {"same key again under a new id", true,
       [&](OfferWorld& w) {
         next_link(w, second, w.laptop);
         // The id is new but the key is laptop's, so repeats must be found by key as well as by
         // id.
         w.links[1].approval.spki = w.laptop.SPKI();
       },
       nullptr, "C4c", "approval_invalid", "schakel 2 keurt een credential uit de keten opnieuw goed"},
      {"rights widened by link 2: unattended", true,
       [&](OfferWorld& w) {
         next_link(w, second, w.laptop);
         // Link 1 gives second no unattended right, so second cannot pass that right on; rights
         // may only narrow along the chain.
         w.links[1].approval.unattended = true;
       },
       nullptr, "C4c", "approval_invalid", "schakel 2 geeft Wendrix, maar de goedkeurder heeft die niet"},
      {"rights widened: unattended", true, [](OfferWorld& w) { w.links[0].approval.unattended = true; }, nullptr,
       "C4c", "approval_invalid", "schakel 1 geeft Wendrix, maar de goedkeurder heeft die niet"},
      {"link outlives its approver", true,
       [&](OfferWorld& w) {
         next_link(w, second, w.laptop);
         // Link 2 is set to stay valid longer than the credential that signs it.
         w.links[1].approval.expires = "2024-01-01T00:00:01Z";
       },
       nullptr, "C4c", "approval_invalid", "schakel 2 geldt langer dan de goedkeurder"},
      {"second link without approver right", true,
       [&](OfferWorld& w) {
         next_link(w, second, w.laptop);
         // next_link set approver on link 1; clearing it again leaves link 1's credential without
         // the right to sign link 2.
         w.links[0].approval.approver = false;
       },
       nullptr, "C4c", "approval_invalid", "schakel 1 mag niets goedkeuren (approver is false)"},
      {"second link signed by another credential", true,
       [&](OfferWorld& w) {
         next_link(w, second, w.laptop);
         // Link 2 is signed by third, not by second, which link 1 approved.
         w.links[1].signer = &third;
         w.links[1].assertion.credential_id = third.ID();
       },
       nullptr, "C4c", "approval_invalid", "schakel 2 is niet getekend door het credential van schakel 1"},
      {"bad link signature", true, [](OfferWorld& w) { w.links[0].assertion.corrupt_signature = true; }, nullptr,
       "C4c", "approval_invalid", "schakel 1: WebAuthn-handtekening klopt niet (C5e)"},
      {"approval of another epoch", true, [](OfferWorld& w) { w.links[0].approval.epoch = 2; }, nullptr, "C4c",
       "approval_invalid", "schakel 1 hoort bij tijdperk 2, de bundel heeft 1"},
      {"approval for another operator", true, [](OfferWorld& w) { w.links[0].approval.op = "bert"; }, nullptr, "C4c",
       "approval_invalid", "schakel 1 noemt operator \"bert\", de goedkeurder is van \"anna\""},
      {"approval expired", true, [](OfferWorld& w) { w.links[0].approval.expires = "2023-11-14T22:13:20Z"; }, nullptr,
       "C4c", "approval_expired", "schakel 1 is verlopen op 2023-11-14T22:13:20Z"},
      {"approval from the future", true, [](OfferWorld& w) { w.links[0].approval.issued = "2023-11-14T22:18:21Z"; },
       nullptr, "C4c", "approval_expired", "schakel 1 is pas geldig vanaf 2023-11-14T22:18:21Z"},
      {"approval of a bundle key", true, [](OfferWorld& w) { w.links[0].approval.spki = w.tech.SPKI(); }, nullptr,
       "C4c", "approval_invalid", "schakel 1 keurt een credential uit de bundel goed"},
      {"chain for another credential", true,
       [](OfferWorld& w) {
         // The chain approves second while the proof is made by the laptop key, so the chain
         // belongs to another credential.
         w.links[0].approval.credential_id = second.ID();
         w.links[0].approval.spki = second.SPKI();
       },
       nullptr, "C4c", "approval_invalid", "de keten hoort niet bij het credential uit het bewijs"},
      // The passkey's signature over the descriptor.
      {"no descriptor", false, nullptr, [](OfferWorld&, OfferInput& in) { in.DescriptorB64 = {}; }, "C5",
       "bad_signature", "descriptor ontbreekt of is te groot"},
      {"tampered descriptor", false, nullptr, [](OfferWorld& w, OfferInput&) { Flip(w.descriptor_bytes); }, "C5b",
       "bad_challenge", "challenge hoort niet bij deze descriptor"},
      {"tampered authenticator data", false, [](OfferWorld& w) { w.assertion.corrupt_signature = true; }, nullptr,
       "C5e", "bad_signature", "WebAuthn-handtekening klopt niet"},
      {"signature by another credential", false, [](OfferWorld& w) { w.assertion.signer = &stranger; }, nullptr,
       "C5e", "bad_signature", "WebAuthn-handtekening klopt niet"},
      {"approved key signs as bundle key", true, [](OfferWorld& w) { w.assertion.signer = &w.tech; }, nullptr, "C5e",
       "bad_signature", "WebAuthn-handtekening klopt niet"},
      {"wrong origin", false, [](OfferWorld& w) { w.assertion.origin = "https://console.example.test/"; }, nullptr,
       "C5a", "bad_origin", "origin \"https://console.example.test/\" staat niet in de bundel"},
      {"registration instead of assertion", false, [](OfferWorld& w) { w.assertion.type = "webauthn.create"; },
       nullptr, "C5a", "bad_origin", "client_data_json.type is \"webauthn.create\""},
      {"cross-origin assertion", false, [](OfferWorld& w) { w.assertion.cross_origin = true; }, nullptr, "C5a",
       "bad_origin", "crossOrigin is true"},
      {"duplicate client data member", false,
       [](OfferWorld& w) { w.assertion.client_data = R"({"type":"webauthn.get","type":"webauthn.get"})"; }, nullptr,
       "C5a", "bad_origin", "client_data_json: dubbele sleutel \"type\""},
      {"challenge of another descriptor", false,
       [](OfferWorld& w) { w.assertion.challenge = EncodeB64(std::string(32, 'x')); }, nullptr, "C5b",
       "bad_challenge", "challenge hoort niet bij deze descriptor"},
      {"wrong rp id hash", false, [](OfferWorld& w) { w.assertion.rp_id = "evil.example.test"; }, nullptr, "C5c",
       "bad_rp", "rpIdHash hoort niet bij \"console.example.test\""},
      {"user presence missing", false, [](OfferWorld& w) { w.assertion.flags = 0x04; }, nullptr, "C5d",
       "no_user_verification", "vlaggen UP en UV staan niet allebei aan"},
      {"user verification missing", false, [](OfferWorld& w) { w.assertion.flags = 0x41; }, nullptr, "C5d",
       "no_user_verification", "vlaggen UP en UV staan niet allebei aan"},
      // The descriptor.
      {"signed descriptor breaks a rule", false, [](OfferWorld& w) { w.descriptor.mode = "Attended"; }, nullptr, "C6",
       "bad_descriptor", "mode onbekend"},
      {"descriptor names another credential", false, [](OfferWorld& w) { w.descriptor.credential_id = ToBytes("x"); },
       nullptr, "C4b", "unknown_credential", "credential_id in bewijs en descriptor verschillen"},
      {"descriptor names another operator", false,
       [](OfferWorld& w) {
         // bert exists and has a credential, but the proof's credential is anna's, so the
         // descriptor's operator does not own it.
         AddBert(w, stranger);
         w.descriptor.op = "bert";
       },
       nullptr, "C4b", "unknown_credential", "credential hoort niet bij operator \"bert\""},
      // Target and mode.
      {"wrong target", false, [](OfferWorld& w) { w.descriptor.agent_key = w.tech.SPKI(); }, nullptr, "C7",
       "wrong_target", "agent_key is niet de sleutel van deze agent"},
      {"device id for an attended agent", false,
       [](OfferWorld& w) {
         // An attended agent is matched by its agent key; a device id, even one of the right
         // length, does not name it.
         w.descriptor.agent_key.clear();
         w.descriptor.device_id = "AAECAwQFBgcICQoLDA0ODw";
       },
       nullptr, "C7", "wrong_target", "device_id is niet het ID van deze agent"},
      {"unattended descriptor for an attended agent", false, [](OfferWorld& w) { w.descriptor.mode = "unattended"; },
       nullptr, "C8", "wrong_mode", "mode \"unattended\" past niet bij deze agent (attended)"},
      {"credential without unattended right", false,
       [](OfferWorld& w) {
         // Agent and descriptor agree on unattended, but the bundle credential lacks the
         // unattended right, which is refused at C8 with reason proof_type.
         w.identity.Mode = "unattended";
         w.descriptor.mode = "unattended";
       },
       nullptr, "C8", "proof_type",
       "deze sleutel mag geen Wendrix-sessies starten (unattended staat niet in de bundel of de goedkeuring)"},
      // The nonce.
      {"unknown nonce", false, [](OfferWorld& w) { w.descriptor.agent_nonce = Bytes(32, 7); }, nullptr, "C9",
       "nonce_invalid", "nonce onbekend, verlopen of al gebruikt"},
      {"reused nonce", false, nullptr, [](OfferWorld& w, OfferInput&) { w.nonces.Consume(w.nonce); }, "C9",
       "nonce_invalid", "nonce onbekend, verlopen of al gebruikt"},
      {"expired nonce", false, nullptr, [](OfferWorld& w, OfferInput&) { w.clock.Advance(std::chrono::seconds(61)); },
       "C9", "nonce_invalid", "nonce onbekend, verlopen of al gebruikt"},
      // The SDP.
      {"SDP too large", false, nullptr, [](OfferWorld& w, OfferInput&) { w.sdp.resize(32'769, 'x'); }, "C10",
       "fingerprint_mismatch", "SDP te groot"},
      {"SDP without fingerprint", false, [](OfferWorld& w) { w.sdp_fingerprints.clear(); }, nullptr, "C10",
       "fingerprint_mismatch", "geen fingerprint in de SDP"},
      {"mismatching SDP fingerprint", false, [](OfferWorld& w) { w.sdp_fingerprints[1] = Bytes(32, 1); }, nullptr,
       "C10", "fingerprint_mismatch", "fingerprint in de offer is niet console_fp"},
  };
}

// Each row gets a fresh world, so no nonce or key state leaks from one row into the next.
TEST(CheckOfferTest, EveryForgeryFailsItsOwnCheck) {
  for (const Forgery& f : Forgeries()) {
    SCOPED_TRACE(f.name);
    OfferWorld w(f.approved);
    // Seal only when spec changed something; rows with only an after step must keep the documents
    // exactly as signed.
    if (f.spec) {
      f.spec(w);
      w.Seal();
    }
    OfferInput in = w.Input();
    if (f.after) {
      f.after(w, in);
      OfferInput fresh = w.Input();
      // after may have resized or replaced the world's strings, which the views in the input still
      // point into, so the views are rebuilt. A null bundle or an empty descriptor that the row
      // set on purpose is kept.
      if (in.Bundle != nullptr) in.Bundle = fresh.Bundle;
      if (!in.DescriptorB64.empty()) in.DescriptorB64 = fresh.DescriptorB64;
      in.Proof = fresh.Proof;
      in.SDP = fresh.SDP;
      in.Chain = fresh.Chain;
    }
    auto got = CheckOffer(w.policy, &w.nonces, w.identity, in);
    ASSERT_TRUE(got.reject.has_value()) << "FORGERY ACCEPTED";
    EXPECT_EQ(got.reject->Check, f.check) << got.reject->Detail;
    EXPECT_EQ(got.reject->Reason, f.reason) << got.reject->Detail;
    if (!f.detail.empty()) {
      EXPECT_EQ(got.reject->Detail, f.detail);
    }

    // The record holds exactly what was established before the failing check.
    const Verified& v = got.value;
    // A C2 refusal must leave the bundle unset here even though the bundle was decoded, and the
    // descriptor and its 32-byte hash appear only from stage 7, after C6.
    const int stage = Stage(f.check);
    EXPECT_EQ(v.Bundle != nullptr, stage > 2);
    EXPECT_EQ(!v.ProofType.empty(), stage > 3);
    EXPECT_EQ(v.Operator != nullptr, stage > 4);
    EXPECT_EQ(v.Credential != nullptr, stage > 4);
    EXPECT_EQ(v.Descriptor != nullptr, stage > 6);
    EXPECT_EQ(v.DescriptorHash.size(), stage > 6 ? 32u : 0u);
    // Approved is true only for approved rows that got past the credential check, stage 5 and
    // later.
    EXPECT_EQ(v.Approved, f.approved && stage > 4);
    // The nonce is spent only once every check before it has passed.
    if (stage < 8) {
      EXPECT_TRUE(w.nonces.Consume(w.nonce)) << "nonce consumed by a refused offer";
    } else if (stage == 9) {
      EXPECT_FALSE(w.nonces.Consume(w.nonce)) << "nonce not consumed";
    }
  }
}

// 16 hash bytes make 128 bits, and 128 / 6 rounded up gives 22 base64url characters with no
// padding.
TEST(DeviceIDTest, TwentyTwoCharactersOfTheKeyHash) {
  auto key = crypto::Signer::Generate();
  std::string id = DeviceID(key->SPKI());
  ASSERT_EQ(id.size(), 22u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  auto hash = testkit::PlainSha256(key->SPKI());
  EXPECT_EQ(*DecodeB64(id), Bytes(hash.begin(), hash.begin() + 16));
  EXPECT_NE(DeviceID(crypto::Signer::Generate()->SPKI()), id);
}

// The chain text "null" counts as a chain: a bundle credential is refused for having one, and an
// approved credential gets a parse error because the text is not a list.
TEST(CheckOfferTest, NullChainCountsAsAChain) {
  OfferWorld w;
  w.chain = "null";
  auto got = w.Check();
  ASSERT_TRUE(got.reject);
  EXPECT_EQ(got.reject->Detail, "een credential uit de bundel komt zonder goedkeuringsketen");

  OfferWorld a(/*approved=*/true);
  a.chain = "null";
  got = a.Check();
  ASSERT_TRUE(got.reject);
  EXPECT_EQ(got.reject->Check, "C4c");
  EXPECT_EQ(got.reject->Detail, "keten: verwacht een JSON-lijst");
}

// Without a nonce store every earlier check still runs; the refusal comes at C9.
TEST(CheckOfferTest, NoNonceStoreRefusesAtTheNonce) {
  OfferWorld w;
  auto got = CheckOffer(w.policy, nullptr, w.identity, w.Input());
  ASSERT_TRUE(got.reject);
  EXPECT_EQ(got.reject->Check, "C9");
}

TEST(CheckOfferTest, EmptyClockMeansSystemClock) {
  // The world's documents are valid in November 2023: with the system clock, the bundle
  // is expired, which proves that the clock was read rather than called empty.
  OfferWorld w;
  w.policy.Now = nullptr;
  auto got = w.Check();
  ASSERT_TRUE(got.reject);
  EXPECT_EQ(got.reject->Reason, "bundle_expired");
}

// Four threads check the same offer; only one may spend the nonce, and the other three must be
// refused at C9. The jthreads join when the block ends, before the counts are read.
TEST(CheckOfferTest, ConcurrentCopiesOfOneOfferPassOnce) {
  OfferWorld w;
  std::atomic<int> passed{0}, nonce_refusals{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto got = CheckOffer(w.policy, &w.nonces, w.identity, w.Input());
        if (!got.reject) ++passed;
        if (got.reject && got.reject->Check == "C9") ++nonce_refusals;
      });
    }
  }
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(nonce_refusals.load(), 3);
}

}  // namespace
}  // namespace orvanta::trust
