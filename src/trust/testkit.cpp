/*
 * Builds test material with OpenSSL: Ed25519 root keys, P-256 passkeys that make real WebAuthn
 * assertions, and the JSON texts of bundles, envelopes, descriptors, approvals and chains written
 * from spec structs. MakeProof lays out the authenticator data and client data exactly as
 * verifyWebAuthnES256 reads them. OfferWorld puts all of this together into one offer. Its Seal
 * rebuilds the documents in order, because later ones depend on earlier bytes: for example, the
 * proof's challenge is the labelled hash of the descriptor text.
 */
#include "trust/testkit.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "base/base64url.h"
#include "json/writer.h"

namespace orvanta::trust::testkit {

namespace {

// The project's JSON writer with the commas placed for us.
class Writer {
 public:
  void StartObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void StartArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The value that follows a key must not get a comma, so after_key_ makes the next Sep write
  // nothing.
  void Key(std::string_view k) {
    Sep();
    w_.String(k);
    w_.Char(':');
    after_key_ = true;
  }
  void String(std::string_view v) { Sep(), w_.String(v); }
  void Int64(int64_t v) { Sep(), w_.Int(v); }
  void Uint64(uint64_t v) { Sep(), w_.Uint(v); }
  void Bool(bool v) { Sep(), w_.Bool(v); }
  void Null() { Sep(), w_.Null(); }
  std::string Take() { return w_.Take(); }

 private:
  // comma_ holds one flag per open container and is set after its first element. In {"a":1,"b":2},
  // the second Key writes the comma and the values write none. At top level (empty stack) nothing
  // is written.
  void Sep() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!comma_.empty()) {
      if (comma_.back()) w_.Char(',');
      comma_.back() = true;
    }
  }
  void Open(char c) {
    Sep();
    w_.Char(c);
    comma_.push_back(false);
  }
  // No separator is needed here; the enclosing container's flag was already set by Open.
  void Close(char c) {
    w_.Char(c);
    comma_.pop_back();
  }
  json::Writer w_;
  std::vector<bool> comma_;
  bool after_key_ = false;
};

// EVP_PKEY_free is the deleter, so copies of RootKey or Passkey share one key. A null result from
// a failed generation throws instead.
std::shared_ptr<void> Share(EVP_PKEY* key) {
  if (key == nullptr) throw std::runtime_error("testkit: key generation failed");
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

EVP_PKEY* Pkey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// The first EVP_DigestSign call, with null output, gets the buffer size. The second writes the
// signature and updates len, which is why out is resized again. A null md is what RootKey passes
// for Ed25519.
Bytes DigestSign(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  Bytes out;
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1) {
    out.resize(len);
    if (EVP_DigestSign(ctx, out.data(), &len, message.data(), message.size()) != 1) out.clear();
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (out.empty()) throw std::runtime_error("testkit: signing failed");
  return out;
}

// Short helpers: the K-prefixed ones write a key and then its value, and binary values go out as
// base64url text.
void Str(Writer& w, std::string_view s) { w.String(s); }
void Key(Writer& w, std::string_view s) { w.Key(s); }
void B64(Writer& w, std::span<const uint8_t> b) { Str(w, EncodeB64(b)); }
void KStr(Writer& w, std::string_view k, std::string_view v) { Key(w, k), Str(w, v); }
void KB64(Writer& w, std::string_view k, std::span<const uint8_t> v) { Key(w, k), B64(w, v); }
void KInt(Writer& w, std::string_view k, int64_t v) { Key(w, k), w.Int64(v); }
void KUint(Writer& w, std::string_view k, uint64_t v) { Key(w, k), w.Uint64(v); }
void KBool(Writer& w, std::string_view k, bool v) { Key(w, k), w.Bool(v); }
std::string Done(Writer& w) { return w.Take(); }

}  // namespace

// An Ed25519 raw public key is 32 bytes, hence the fixed buffer.
RootKey RootKey::Generate() {
  RootKey k;
  k.key_ = Share(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  size_t len = 32;
  k.pub_.resize(32);
  EVP_PKEY_get_raw_public_key(Pkey(k.key_), k.pub_.data(), &len);
  return k;
}

RootKey RootKey::FromSeed(std::span<const uint8_t> seed) {
  RootKey k;
  k.key_ = Share(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  size_t len = 32;
  k.pub_.resize(32);
  EVP_PKEY_get_raw_public_key(Pkey(k.key_), k.pub_.data(), &len);
  return k;
}

Bytes RootKey::Sign(std::span<const uint8_t> message) const { return DigestSign(Pkey(key_), nullptr, message); }

// spki_ is the DER SubjectPublicKeyInfo. The first i2d_PUBKEY call, with null, returns the length;
// the second writes into the buffer.
Passkey Passkey::Generate(Bytes credential_id) {
  Passkey p;
  p.key_ = Share(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  p.id_ = std::move(credential_id);
  int n = i2d_PUBKEY(Pkey(p.key_), nullptr);
  p.spki_.resize(static_cast<size_t>(n));
  unsigned char* out = p.spki_.data();
  i2d_PUBKEY(Pkey(p.key_), &out);
  return p;
}

Bytes Passkey::SignDer(std::span<const uint8_t> message) const { return DigestSign(Pkey(key_), EVP_sha256(), message); }

Digest PlainSha256(std::span<const uint8_t> data) {
  Digest out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// For example, the session challenge is the SHA-256 of "orvanta/session/v1", one 0x00 byte, then
// the descriptor text.
Digest LabelledHash(std::string_view label, std::string_view document) {
  Bytes msg(label.begin(), label.end());
  msg.push_back(0);
  msg.insert(msg.end(), document.begin(), document.end());
  return PlainSha256(msg);
}

std::string MakeProof(const Passkey& passkey, const Digest& challenge, const AssertionOptions& o) {
  std::string client_data;
  // A set client_data replaces the whole client data, so type, challenge, origin and cross_origin
  // are ignored.
  if (o.client_data) {
    client_data = *o.client_data;
  } else {
    Writer w;
    w.StartObject();
    KStr(w, "type", o.type);
    KStr(w, "challenge", o.challenge ? *o.challenge : EncodeB64(challenge));
    KStr(w, "origin", o.origin);
    if (o.cross_origin) {
      KBool(w, "crossOrigin", *o.cross_origin);
    }
    w.EndObject();
    client_data = Done(w);
  }

  // Lays out the authenticator data the way the verifier reads it: the 32-byte rpIdHash, flags at
  // byte 32, then the counter big-endian in bytes 33 to 36, for 37 bytes in total. Counter 7
  // appends 00 00 00 07.
  auto rp_hash = PlainSha256(std::span(reinterpret_cast<const uint8_t*>(o.rp_id.data()), o.rp_id.size()));
  Bytes auth_data(rp_hash.begin(), rp_hash.end());
  auth_data.push_back(o.flags);
  for (int shift = 24; shift >= 0; shift -= 8) auth_data.push_back(static_cast<uint8_t>(o.counter >> shift));

  auto cd_hash = PlainSha256(std::span(reinterpret_cast<const uint8_t*>(client_data.data()), client_data.size()));
  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cd_hash.begin(), cd_hash.end());
  // The signature stays well-formed DER but covers data whose first rpIdHash bit differs, so
  // verification over the real data fails.
  if (o.corrupt_signature) signed_data[0] ^= 1;
  // A different signer produces a proof whose signature does not belong to the credential named in
  // it.
  Bytes sig = (o.signer ? *o.signer : passkey).SignDer(signed_data);

  Writer w;
  w.StartObject();
  KStr(w, "type", "webauthn-es256");
  KB64(w, "credential_id", o.credential_id ? *o.credential_id : passkey.ID());
  KB64(w, "authenticator_data", auth_data);
  // Client data goes out as the base64url text of its raw JSON bytes.
  KStr(w, "client_data_json", EncodeB64(client_data));
  KB64(w, "signature", sig);
  w.EndObject();
  return Done(w);
}

// Members are written in a fixed order. approver, unattended and approval_epoch appear only when
// set, and release_keys_null writes null in place of the array.
std::string BundleSpec::Json() const {
  Writer w;
  w.StartObject();
  KStr(w, "type", type);
  KInt(w, "v", v);
  KUint(w, "serial", serial);
  KStr(w, "issued", issued);
  KStr(w, "expires", expires);
  KStr(w, "rp_id", rp_id);
  Key(w, "origins");
  w.StartArray();
  for (const auto& o : origins) Str(w, o);
  w.EndArray();
  Key(w, "operators");
  w.StartArray();
  for (const auto& op : operators) {
    w.StartObject();
    KStr(w, "id", op.id);
    KStr(w, "name", op.name);
    KStr(w, "org", op.org);
    Key(w, "credentials");
    w.StartArray();
    for (const auto& c : op.credentials) {
      w.StartObject();
      KB64(w, "id", c.id);
      KStr(w, "alg", c.alg);
      KB64(w, "spki", c.spki);
      KStr(w, "label", c.label);
      if (c.unattended) {
        KBool(w, "unattended", true);
      }
      if (c.approver) {
        KBool(w, "approver", true);
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  Key(w, "release_keys");
  if (release_keys_null) {
    w.Null();
  } else {
    w.StartArray();
    for (const auto& k : release_keys) {
      w.StartObject();
      KStr(w, "id", k.id);
      KStr(w, "alg", k.alg);
      KB64(w, "key", k.key);
      w.EndObject();
    }
    w.EndArray();
  }
  if (approval_epoch != 0) {
    KUint(w, "approval_epoch", approval_epoch);
  }
  w.EndObject();
  return Done(w);
}

std::string EnvelopeSpec::Json() const {
  Writer w;
  w.StartObject();
  KStr(w, "root_key_id", root_key_id);
  KB64(w, "bundle_b64", bundle);
  KB64(w, "sig", sig);
  w.EndObject();
  return Done(w);
}

// The root signs "orvanta/bundle/v1", one zero byte, then the bundle bytes: the same layout as
// LabelledHash, but not hashed first.
EnvelopeSpec SignBundle(const RootKey& root, std::string root_id, std::string_view bundle_json) {
  EnvelopeSpec e;
  e.root_key_id = std::move(root_id);
  e.bundle = ToBytes(bundle_json);
  Bytes msg = ToBytes("orvanta/bundle/v1");
  msg.push_back(0);
  msg.insert(msg.end(), e.bundle.begin(), e.bundle.end());
  e.sig = root.Sign(msg);
  return e;
}

// Empty agent_key or device_id leaves that member out of target, which MakeUnattended relies on.
std::string DescriptorSpec::Json() const {
  Writer w;
  w.StartObject();
  KStr(w, "type", type);
  KInt(w, "v", v);
  KB64(w, "session_id", session_id);
  KStr(w, "mode", mode);
  Key(w, "target");
  w.StartObject();
  if (!agent_key.empty()) {
    KB64(w, "agent_key", agent_key);
  }
  if (!device_id.empty()) {
    KStr(w, "device_id", device_id);
  }
  w.EndObject();
  KStr(w, "operator", op);
  KB64(w, "credential_id", credential_id);
  KB64(w, "agent_nonce", agent_nonce);
  Key(w, "console_fp");
  w.StartObject();
  KStr(w, "alg", fp_alg);
  KB64(w, "value", fp_value);
  w.EndObject();
  KStr(w, "created", created);
  w.EndObject();
  return Done(w);
}

// approver is always written; unattended is written only when true.
std::string ApprovalSpec::Json() const {
  Writer w;
  w.StartObject();
  KStr(w, "type", type);
  KInt(w, "v", v);
  KUint(w, "epoch", epoch);
  KStr(w, "operator", op);
  Key(w, "credential");
  w.StartObject();
  KB64(w, "id", credential_id);
  KStr(w, "alg", alg);
  KB64(w, "spki", spki);
  KStr(w, "label", label);
  w.EndObject();
  KBool(w, "approver", approver);
  if (unattended) {
    KBool(w, "unattended", true);
  }
  KStr(w, "issued", issued);
  KStr(w, "expires", expires);
  w.EndObject();
  return Done(w);
}

// Written by hand so that each proof's JSON text is embedded as is rather than quoted as a string.
std::string ChainJson(const std::vector<LinkSpec>& links) {
  std::string out = "[";
  for (size_t i = 0; i < links.size(); ++i) {
    if (i) out += ',';
    out += "{\"approval_b64\":\"" + EncodeB64(links[i].approval) + "\",\"proof\":" + links[i].proof + "}";
  }
  return out + "]";
}

// The first fingerprint goes in the session section and the rest after the m= line. An empty list
// gives an SDP with no fingerprint line.
std::string OfferSDP(const std::vector<Bytes>& fingerprints) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  auto line = [&](const Bytes& fp) {
    out += "a=fingerprint:sha-256 ";
    for (size_t i = 0; i < fp.size(); ++i) {
      if (i) out += ':';
      out += kHex[fp[i] >> 4];
      out += kHex[fp[i] & 15];
    }
    out += "\r\n";
  };
  if (!fingerprints.empty()) line(fingerprints[0]);
  out += "a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  out += "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\na=mid:0\r\n";
  for (size_t i = 1; i < fingerprints.size(); ++i) line(fingerprints[i]);
  out += "a=sctp-port:5000\r\n";
  return out;
}

}  // namespace orvanta::trust::testkit

namespace orvanta::trust::testkit {

namespace {
Bytes RandomBytes(size_t n) {
  Bytes b(n);
  crypto::RandomBytes(b);
  return b;
}
}  // namespace

// Members are initialised in declaration order: clock comes before nonces, and nonces before the
// nonce it issues.
OfferWorld::OfferWorld(bool approved)
    : root(RootKey::Generate()),
      tech(Passkey::Generate(ToBytes("tech-credential"))),
      approver(Passkey::Generate(ToBytes("approver-credential"))),
      laptop(Passkey::Generate(ToBytes("laptop-credential"))),
      agent(*crypto::Signer::Generate()),
      nonces(clock),
      nonce(*nonces.Issue()),
      console_fp(RandomBytes(32)) {
  // MinSerial 9 lies below the bundle's default serial of 10, so the default bundle passes.
  policy.Roots["root-1"] = root.Public();
  policy.MinSerial = 9;
  policy.Now = [this] { return clock.Now(); };
  identity.AgentKey = agent.SPKI();
  identity.Mode = "attended";

  bundle.operators.push_back(OperatorSpec{
      "anna", "Anna de Vries", "Helpdesk Noord",
      {CredentialSpec{tech.ID(), "ES256", tech.SPKI(), "YubiKey van Anna", false, false},
       CredentialSpec{approver.ID(), "ES256", approver.SPKI(), "Telefoon van Anna", false, true}}});
  // The release key comes from a separate fresh key pair, not from the root that signs the bundle.
  bundle.release_keys.push_back(ReleaseKeySpec{"release-1", "Ed25519", RootKey::Generate().Public()});

  proof_key = &tech;
  // With approved set, the offer is signed by laptop, which is absent from the bundle and is
  // admitted only through the approver-signed link.
  if (approved) {
    bundle.approval_epoch = 1;
    proof_key = &laptop;
    LinkPlan link;
    link.approval.op = "anna";
    link.approval.credential_id = laptop.ID();
    link.approval.spki = laptop.SPKI();
    link.signer = &approver;
    links.push_back(link);
  }

  descriptor.agent_key = agent.SPKI();
  descriptor.op = "anna";
  descriptor.credential_id = proof_key->ID();
  descriptor.agent_nonce = nonce;
  descriptor.fp_value = console_fp;
  // The same console fingerprint goes in both SDP sections, matching the descriptor's fp_value.
  sdp_fingerprints = {console_fp, console_fp};
  Seal();
}

void OfferWorld::Seal() {
  // A set bundle_signer signs in place of root while root_id stays the same.
  envelope_spec = SignBundle(bundle_signer ? *bundle_signer : root, root_id, bundle.Json());
  envelope = BundleEnvelope{envelope_spec.root_key_id, envelope_spec.bundle, envelope_spec.sig};

  chain.clear();
  if (!links.empty()) {
    std::vector<LinkSpec> specs;
    for (auto& l : links) {
      AssertionOptions o = l.assertion;
      // Empty rp_id and origin take the bundle's rp id and its first origin. at(0) throws when the
      // bundle has no origins.
      if (o.rp_id.empty()) o.rp_id = bundle.rp_id;
      if (o.origin.empty()) o.origin = bundle.origins.at(0);
      std::string approval = l.approval.Json();
      // Each approval is signed over the labelled hash of its own JSON text.
      specs.push_back(LinkSpec{approval, MakeProof(*l.signer, LabelledHash("orvanta/approve/v1", approval), o)});
    }
    chain = ChainJson(specs);
  }

  descriptor_bytes = descriptor.Json();
  AssertionOptions o = assertion;
  if (o.rp_id.empty()) o.rp_id = bundle.rp_id;
  if (o.origin.empty()) o.origin = bundle.origins.at(0);
  // The proof is made over the descriptor bytes just written, so any descriptor change needs a new
  // Seal before this matches.
  proof = MakeProof(*proof_key, LabelledHash("orvanta/session/v1", descriptor_bytes), o);
  sdp = OfferSDP(sdp_fingerprints);
}

OfferInput InputOf(const BundleEnvelope& envelope, std::string_view descriptor, std::string_view proof,
                   std::string_view sdp, std::string_view chain) {
  OfferInput in;
  in.Bundle = &envelope;
  // The descriptor text is passed as bytes without any conversion; all four views point into the
  // caller's strings.
  in.DescriptorB64 = std::span(reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size());
  in.Proof = proof;
  in.SDP = sdp;
  in.Chain = chain;
  return in;
}

OfferInput OfferWorld::Input() const { return InputOf(envelope, descriptor_bytes, proof, sdp, chain); }

// Clears the agent key so the descriptor's target names only the device id.
void OfferWorld::MakeUnattended() {
  identity = AgentIdentity{{}, "AAECAwQFBgcICQoLDA0ODw", "unattended"};
  descriptor.agent_key.clear();
  descriptor.device_id = identity.DeviceID;
  descriptor.mode = "unattended";
}

// Builds the input from the current sealed documents; edits made after Seal are checked as they
// stand.
Checked<Verified> OfferWorld::Check() { return CheckOffer(policy, &nonces, identity, Input()); }

}  // namespace orvanta::trust::testkit
