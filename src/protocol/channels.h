#pragma once
// The records of the "input", "clip", "chat" and "draw" data channels and their rules.
// "input" and "clip" texts are decoded leniently (json::DecodeLenient), "chat" strictly
// with "k" and "t" required, "draw" strictly with "k" required.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace orvanta::protocol {

// Longest text accepted per channel, checked before decoding.
inline constexpr size_t kMaxInputText = 1024;
inline constexpr size_t kMaxClipText = 256;
inline constexpr size_t kMaxChatText = 8192;
inline constexpr size_t kMaxDrawText = 1024;

struct InputMsg {
  std::string K;  // "mm", "mb", "mw", "key", "txt", "rel", "sas"
  int64_t X = 0;
  int64_t Y = 0;
  std::string B;  // "l", "r", "m"
  bool D = false;
  int64_t DX = 0;
  int64_t DY = 0;
  std::string Code;
  std::string S;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&InputMsg::K>("k"), json::Field<&InputMsg::X>("x", json::kOmitEmpty),
                        json::Field<&InputMsg::Y>("y", json::kOmitEmpty),
                        json::Field<&InputMsg::B>("b", json::kOmitEmpty),
                        json::Field<&InputMsg::D>("d", json::kOmitEmpty),
                        json::Field<&InputMsg::DX>("dx", json::kOmitEmpty),
                        json::Field<&InputMsg::DY>("dy", json::kOmitEmpty),
                        json::Field<&InputMsg::Code>("code", json::kOmitEmpty),
                        json::Field<&InputMsg::S>("s", json::kOmitEmpty));
  }
};

struct ClipMsg {
  std::string K;  // "begin", "end", "ack", "nack", "too_big"
  int64_t ID = 0;
  std::string Mime;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&ClipMsg::K>("k"), json::Field<&ClipMsg::ID>("id", json::kOmitEmpty),
                        json::Field<&ClipMsg::Mime>("mime", json::kOmitEmpty),
                        json::Field<&ClipMsg::Size>("size", json::kOmitEmpty));
  }
};

struct ChatMsg {
  std::string K;  // "msg"
  std::string T;
  static constexpr std::array<std::string_view, 2> kRequired{"k", "t"};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&ChatMsg::K>("k"), json::Field<&ChatMsg::T>("t"));
  }
};

struct DrawMsg {
  std::string K;  // "pt", "line", "clear"
  int64_t X = 0;
  int64_t Y = 0;
  int64_t C = 0;
  std::optional<std::vector<int64_t>> Pts;  // nullopt when absent or null
  static constexpr std::array<std::string_view, 1> kRequired{"k"};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&DrawMsg::K>("k"), json::Field<&DrawMsg::X>("x", json::kOmitEmpty),
                        json::Field<&DrawMsg::Y>("y", json::kOmitEmpty),
                        json::Field<&DrawMsg::C>("c", json::kOmitEmpty),
                        json::Field<&DrawMsg::Pts>("pts", json::kOmitEmpty));
  }
  bool Valid() const;
};

// value within [low, high], else the nearer bound.
int64_t Clamp(int64_t value, int64_t low, int64_t high);

// The largest clipboard content accepted from the console by content type; 0 means the
// type is not accepted.
int64_t MaxClipSize(std::string_view mime);

// A chat line as it may be shown or sent: invalid UTF-8 runs as one U+FFFD, at most 1000
// characters, carriage returns and other control characters dropped (line feeds kept,
// tabs as blanks), bidirectional controls, U+2028, U+2029 and U+FEFF dropped, white space
// trimmed at both ends.
std::string CleanChatText(std::string_view text);

}  // namespace orvanta::protocol
