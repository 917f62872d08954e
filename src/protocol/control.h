/*
 * Declares the control-channel record and the monitor description. One ControlMsg carries every
 * control kind in both directions. K names the kind, and the other members hold whatever that kind
 * uses; each is omitted from the encoded text when zero, empty or false.
 */
#pragma once
// The record of the "control" data channel, in both directions, and the monitor
// description. Incoming texts are decoded leniently (json::DecodeLenient).

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace orvanta::protocol {

inline constexpr size_t kMaxControlText = 1024;
// The monitor index that stands for all monitors as one picture.
inline constexpr int64_t kAllMonitors = 16;

// Every member is always written, so an index of 0 and a false primary flag appear in the encoded
// list.
struct Monitor {
  int64_t I = 0;
  int64_t W = 0;
  int64_t H = 0;
  bool Primary = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&Monitor::I>("i"), json::Field<&Monitor::W>("w"), json::Field<&Monitor::H>("h"),
                        json::Field<&Monitor::Primary>("primary"));
  }
  // Compares all four members.
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct ControlMsg {
  std::string K;
  // A double, so fractional frame rates pass lenient decoding, whereas integer members such as
  // Kbps refuse a fraction.
  double FPS = 0;
  int64_t Kbps = 0;
  int64_t I = 0;
  std::vector<Monitor> List;
  double EncMs = 0;
  double CPU = 0;
  std::string Reason;
  std::string Mode;
  std::vector<std::string> Modes;
  // Because false is omitted when encoding, a receiver sees a false On as an absent member and
  // keeps its default of false.
  bool On = false;
  bool Block = false;
  bool AllMon = false;
  bool Privacy = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    // The order of the fields here is the order of the members in the encoded text.
    return json::Fields(Field<&ControlMsg::K>("k"), Field<&ControlMsg::FPS>("fps", kOmitEmpty),
                        Field<&ControlMsg::Kbps>("kbps", kOmitEmpty), Field<&ControlMsg::I>("i", kOmitEmpty),
                        Field<&ControlMsg::List>("list", kOmitEmpty), Field<&ControlMsg::EncMs>("enc_ms", kOmitEmpty),
                        Field<&ControlMsg::CPU>("cpu", kOmitEmpty), Field<&ControlMsg::Reason>("reason", kOmitEmpty),
                        Field<&ControlMsg::Mode>("mode", kOmitEmpty), Field<&ControlMsg::Modes>("modes", kOmitEmpty),
                        Field<&ControlMsg::On>("on", kOmitEmpty), Field<&ControlMsg::Block>("block", kOmitEmpty),
                        Field<&ControlMsg::AllMon>("all_mon", kOmitEmpty),
                        Field<&ControlMsg::Privacy>("privacy", kOmitEmpty));
  }
};

}  // namespace orvanta::protocol
