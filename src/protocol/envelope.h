#pragma once
// The rendezvous envelope: one JSON object per WebSocket message, holding the message
// type "t", an optional 16-byte session id "sid" and the payload "d" as raw JSON.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "json/json.h"

namespace orvanta::protocol {

// The largest encoded envelope, in both directions (exactly this size is accepted).
inline constexpr size_t kMaxMessage = 65536;

struct Envelope {
  std::string T;
  Bytes Sid;  // empty when the message carries no session id
  json::RawValue D;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Envelope::T>("t"), json::Field<&Envelope::Sid>("sid", json::kOmitEmpty),
                        json::Field<&Envelope::D>("d"));
  }
};

// Reads one received message: size limit, strict decoding (members "t" and "d"
// required), a non-empty type and, when "sid" is present in any form, exactly 16 bytes.
// The payload is not looked at.
Result<Envelope> ParseEnvelope(std::string_view message);

// Decodes the payload strictly into the record of its type; errors read "<type>: <error>".
template <json::Record T>
orvanta::Error DecodeD(const Envelope& env, T& target, std::span<const std::string_view> required) {
  if (orvanta::Error err = json::DecodeStrict(env.D, target, required)) return orvanta::Error::Wrap(env.T, err);
  return {};
}
template <json::Record T>
orvanta::Error DecodeD(const Envelope& env, T& target, std::initializer_list<std::string_view> required) {
  return DecodeD(env, target, std::span<const std::string_view>(required.begin(), required.size()));
}
// With the record's own required members (T::kRequired), when it declares them.
template <json::Record T>
orvanta::Error DecodeD(const Envelope& env, T& target) {
  if constexpr (requires { T::kRequired; }) {
    return DecodeD(env, target, std::span<const std::string_view>(T::kRequired));
  } else {
    return DecodeD(env, target, std::span<const std::string_view>());
  }
}

// Wraps an encoded payload in an envelope; "bericht <type> te groot" past kMaxMessage.
Result<std::string> MarshalRaw(std::string_view type, std::span<const std::uint8_t> sid, std::string payload);

// Encodes the payload record and wraps it: the bytes of one WebSocket text message.
template <class T>
Result<std::string> Marshal(std::string_view type, std::span<const std::uint8_t> sid, const T& payload) {
  Result<std::string> d = json::Encode(payload);
  if (!d) return d;
  return MarshalRaw(type, sid, std::move(*d));
}

}  // namespace orvanta::protocol
