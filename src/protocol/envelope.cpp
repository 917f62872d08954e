/*
 * Reads and writes the rendezvous envelope. ParseEnvelope first decodes into a form with a raw sid
 * so an absent session id can be told from a present empty one, then checks type and length.
 * MarshalRaw builds an Envelope around an already encoded payload and checks the final size.
 */
#include "protocol/envelope.h"

namespace orvanta::protocol {

namespace {

// The envelope as it is read: "sid" kept raw, so that a present null or empty text can
// be told from an absent member.
struct WireEnvelope {
  std::string T;
  json::RawValue Sid;
  json::RawValue D;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&WireEnvelope::T>("t"), json::Field<&WireEnvelope::Sid>("sid"),
                        json::Field<&WireEnvelope::D>("d"));
  }
};

}  // namespace

Result<Envelope> ParseEnvelope(std::string_view message) {
  // Checked on the raw text, so an oversized message is refused before parsing; exactly
  // kMaxMessage bytes pass.
  if (message.size() > kMaxMessage) return Fail("bericht te groot");
  WireEnvelope w;
  if (orvanta::Error err = json::DecodeStrict(message, w, {"t", "d"})) return Fail(err);
  Envelope env;
  // A present null or "" leaves the raw value non-empty. It decodes to zero bytes and so fails the
  // 16-byte check below.
  if (!w.Sid.empty()) {
    if (orvanta::Error err = json::DecodeValue(w.Sid.text, env.Sid)) return Fail(orvanta::Error::Wrap("ongeldige JSON", err));
  }
  if (w.T.empty()) return Fail("t ontbreekt");
  if (!w.Sid.empty() && env.Sid.size() != 16) return Fail("sid moet 16 bytes zijn");
  env.T = std::move(w.T);
  env.D = std::move(w.D);
  return env;
}

Result<std::string> MarshalRaw(std::string_view type, std::span<const std::uint8_t> sid, std::string payload) {
  Envelope env;
  env.T.assign(type);
  env.Sid.assign(sid.begin(), sid.end());
  env.D.text = std::move(payload);
  Result<std::string> out = json::Encode(env);
  if (!out) return out;
  // The limit covers the whole envelope, including the type, the sid and the member names.
  if (out->size() > kMaxMessage) return Fail("bericht " + std::string(type) + " te groot");
  return out;
}

}  // namespace orvanta::protocol
