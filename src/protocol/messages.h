/*
 * Declares the JSON payload records of the rendezvous messages and the strings that name the
 * message types. Each record's JsonFields pairs its C++ members with their wire names in writing
 * order, and marks which members are dropped when empty on output. Members of type Bytes travel as
 * unpadded URL-safe base64 text, while json::RawValue members keep another member's JSON text
 * exactly as written. Checks on values, beyond what decoding enforces, sit in ValidCheckCode and
 * Renegotiate::Validate.
 */
#pragma once
// The payload records of the rendezvous messages. Incoming records declare the members
// that must be present (kRequired); DecodeD uses them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "json/json.h"

namespace orvanta::protocol {

// Message types.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kHostChallenge = "host_challenge";
inline constexpr std::string_view kHostProof = "host_proof";
inline constexpr std::string_view kNonceReq = "nonce_req";
inline constexpr std::string_view kNonce = "nonce";
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kReject = "reject";
inline constexpr std::string_view kAnswer = "answer";
inline constexpr std::string_view kICE = "ice";
inline constexpr std::string_view kReoffer = "reoffer";
inline constexpr std::string_view kReanswer = "reanswer";
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kResumed = "resumed";
inline constexpr std::string_view kInventory = "inventory";
inline constexpr std::string_view kWol = "wol";
inline constexpr std::string_view kHostHealth = "host_health";

// The largest SDP of an offer or a renegotiation, in bytes.
inline constexpr size_t kMaxSDP = 32768;

// The operator bundle as it travels: the signing root, the bundle document's exact
// bytes and the signature.
struct BundleEnvelope {
  std::string RootKeyID;
  // Holds the decoded bytes rather than the base64 text: "e30" on the wire becomes the two bytes
  // '{' and '}'.
  Bytes BundleB64;
  Bytes Sig;
  static constexpr std::array<std::string_view, 3> kRequired{"root_key_id", "bundle_b64", "sig"};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&BundleEnvelope::RootKeyID>("root_key_id"),
                        json::Field<&BundleEnvelope::BundleB64>("bundle_b64"),
                        json::Field<&BundleEnvelope::Sig>("sig"));
  }
};

struct Hello {
  std::string Kind;  // "attended" or "host"
  Bytes AgentKey;    // DER SubjectPublicKeyInfo
  std::string Build;
  std::string OS;
  std::string Host;
  std::string User;
  // Dropped from the output when empty, while agent_key is written as "" even when empty because
  // it has no kOmitEmpty.
  std::string Link;
  // Always written, so a serial of 0 appears as "bundle_serial":0.
  uint64_t BundleSerial = 0;
  std::vector<std::string> Roots;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Hello::Kind>("kind"), json::Field<&Hello::AgentKey>("agent_key"),
                        json::Field<&Hello::Build>("build"), json::Field<&Hello::OS>("os"),
                        json::Field<&Hello::Host>("host"), json::Field<&Hello::User>("user"),
                        json::Field<&Hello::Link>("link", json::kOmitEmpty),
                        json::Field<&Hello::BundleSerial>("bundle_serial"),
                        json::Field<&Hello::Roots>("roots", json::kOmitEmpty));
  }
};

struct Welcome {
  // Optional on input and left out of the output when empty; ValidCheckCode is the separate check
  // of its form.
  std::string CheckCode;
  // The one required member; a fractional number such as 1.5 is refused because the target is an
  // integer.
  int64_t QueueTTL = 0;
  // Stays nullopt when "bundle" is absent and is then left out on output, so Welcome{} encodes as
  // {"queue_ttl":0}.
  std::optional<BundleEnvelope> Bundle;
  static constexpr std::array<std::string_view, 1> kRequired{"queue_ttl"};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Welcome::CheckCode>("check_code", json::kOmitEmpty),
                        json::Field<&Welcome::QueueTTL>("queue_ttl"),
                        json::Field<&Welcome::Bundle>("bundle", json::kOmitEmpty));
  }
};

// A check code of the ordinary agent: exactly six characters "0" to "9".
bool ValidCheckCode(std::string_view code);

// The server's "error" message.
struct Error {
  std::string Code;
  std::string Message;
  static constexpr std::array<std::string_view, 2> kRequired{"code", "message"};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Error::Code>("code"), json::Field<&Error::Message>("message"));
  }
};

struct HostChallenge {
  Bytes Challenge;  // exactly 32 bytes
  static constexpr std::array<std::string_view, 1> kRequired{"challenge"};
  static constexpr auto JsonFields() { return json::Fields(json::Field<&HostChallenge::Challenge>("challenge")); }
};

struct HostProof {
  // Written without padding, so a single byte 0xff becomes "_w".
  Bytes Sig;
  static constexpr auto JsonFields() { return json::Fields(json::Field<&HostProof::Sig>("sig")); }
};

// "nonce_req": an empty object; any member is refused as unknown.
struct NonceReq {
  static constexpr auto JsonFields() { return json::Fields(); }
};

// "nonce" (a record named after its one member cannot share the member's name in C++).
struct NonceMsg {
  Bytes Nonce;
  static constexpr auto JsonFields() { return json::Fields(json::Field<&NonceMsg::Nonce>("nonce")); }
};

struct TURN {
  // Always written, as [] when empty; a string given where the list belongs is refused.
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&TURN::URLs>("urls"), json::Field<&TURN::Username>("username"),
                        json::Field<&TURN::Credential>("credential"));
  }
};

struct Offer {
  Bytes DescriptorB64;
  // Required, and re-emitted verbatim as a JSON value rather than as a quoted string, for example
  // {"type":"webauthn"}.
  json::RawValue Proof;
  std::string SDP;
  json::RawValue Chain;  // empty when absent; "null" and "[]" are kept as written
  // nullopt when "turn" is absent, and then dropped on output.
  std::optional<protocol::TURN> TURN;
  // Empty when "resume" is absent, and dropped on output when empty.
  Bytes Resume;
  static constexpr std::array<std::string_view, 3> kRequired{"descriptor_b64", "proof", "sdp"};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Offer::DescriptorB64>("descriptor_b64"), json::Field<&Offer::Proof>("proof"),
                        json::Field<&Offer::SDP>("sdp"), json::Field<&Offer::Chain>("chain", json::kOmitEmpty),
                        json::Field<&Offer::TURN>("turn", json::kOmitEmpty),
                        json::Field<&Offer::Resume>("resume", json::kOmitEmpty));
  }
};

struct AnswerMsg {
  std::string SDP;
  Bytes AnswerB64;
  Bytes AnswerSig;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&AnswerMsg::SDP>("sdp"), json::Field<&AnswerMsg::AnswerB64>("answer_b64"),
                        json::Field<&AnswerMsg::AnswerSig>("answer_sig"));
  }
};

struct Reject {
  std::string Reason;
  static constexpr auto JsonFields() { return json::Fields(json::Field<&Reject::Reason>("reason")); }
};

// "reoffer" (in) and "reanswer" (out).
struct Renegotiate {
  std::string SDP;
  // Member names match case-sensitively, so a payload carrying only "SDP" is reported as missing
  // "sdp".
  static constexpr std::array<std::string_view, 1> kRequired{"sdp"};
  static constexpr auto JsonFields() { return json::Fields(json::Field<&Renegotiate::SDP>("sdp")); }
  // An incoming SDP holds 1 to kMaxSDP bytes; otherwise "reoffer ongeldig".
  orvanta::Error Validate() const;
};

struct ICECandidate {
  std::string Candidate;
  // Optional members are dropped only when nullopt: a set but empty sdpMid "" is still written,
  // and a JSON null decodes to nullopt.
  std::optional<std::string> SDPMid;
  // The uint16_t range bounds the input, so 65536 is refused as out of range while 0 is written
  // when set.
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&ICECandidate::Candidate>("candidate"),
                        json::Field<&ICECandidate::SDPMid>("sdpMid", json::kOmitEmpty),
                        json::Field<&ICECandidate::SDPMLineIndex>("sdpMLineIndex", json::kOmitEmpty),
                        json::Field<&ICECandidate::UsernameFragment>("usernameFragment", json::kOmitEmpty));
  }
};

struct ICE {
  // Nests a whole candidate record, so the wire form is {"candidate":{"candidate":"..."}}.
  ICECandidate Candidate;
  static constexpr std::array<std::string_view, 1> kRequired{"candidate"};
  static constexpr auto JsonFields() { return json::Fields(json::Field<&ICE::Candidate>("candidate")); }
};

struct End {
  std::string Reason;
  static constexpr std::array<std::string_view, 1> kRequired{"reason"};
  static constexpr auto JsonFields() { return json::Fields(json::Field<&End::Reason>("reason")); }
};

// The reason the agent gives in its own "end" and "bye".
inline constexpr std::string_view kSessionEnded = "sessie beëindigd";

struct Resume {
  Bytes SID;
  Bytes Token;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Resume::SID>("sid"), json::Field<&Resume::Token>("token"));
  }
};

}  // namespace orvanta::protocol
