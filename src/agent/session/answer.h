#pragma once
// The pure pieces of a session's set-up and end: the ICE server from the offer's TURN
// record, the signed answer document, the check of the console's DTLS certificate and
// the duration text of the session log.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/webrtc.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "json/json.h"
#include "protocol/messages.h"
#include "trust/reject.h"

namespace orvanta::agent {

inline constexpr std::string_view kAnswerContext = "orvanta/answer/v1";
inline constexpr size_t kMaxTURNURLs = 4;
inline constexpr size_t kMaxTURNSecret = 128;

// Whether url is a "turn:", "turns:" or "stun:" URL whose host is allowed (every host
// when allowed is empty).
bool TurnHostAllowed(std::string_view url, std::span<const std::string> allowed);

// The one ICE server of an offer's TURN record: its first four allowed URLs; none when
// no URL is allowed or the user name or credential is longer than 128 bytes.
std::optional<IceServer> IceServers(const std::optional<protocol::TURN>& turn, std::span<const std::string> allowed);

struct AnswerFingerprint {
  std::string Alg;
  Bytes Value;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&AnswerFingerprint::Alg>("alg"), json::Field<&AnswerFingerprint::Value>("value"));
  }
};

// The document the agent signs with its answer.
struct AnswerDocument {
  std::string Type = "orvanta.answer";
  int64_t V = 1;
  Bytes SessionID;
  Bytes DescriptorHash;
  AnswerFingerprint AgentFP;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&AnswerDocument::Type>("type"), json::Field<&AnswerDocument::V>("v"),
                        json::Field<&AnswerDocument::SessionID>("session_id"),
                        json::Field<&AnswerDocument::DescriptorHash>("descriptor_hash"),
                        json::Field<&AnswerDocument::AgentFP>("agent_fp"));
  }
};

// The agent's fingerprint from its own answer SDP: every fingerprint must equal the first.
Result<Bytes> OwnFingerprint(std::string_view answer_sdp);

// Check C13: the console's DER certificate hashes (SHA-256) to the signed fingerprint.
std::optional<trust::Reject> CheckConsoleCert(std::span<const uint8_t> cert, std::span<const uint8_t> expected);
// The C13 refusal of a certificate that does not belong to the signed fingerprint.
trust::Reject ConsoleCertMismatch();

// A session's length rounded to whole seconds: "45s", "1m5s", "2h0m7s".
std::string DurationText(Duration d);

}  // namespace orvanta::agent
