#pragma once
// Helpers of the file and terminal channel tests (test code only) over
// testplat::RecordingSender.

#include <string>
#include <vector>

#include "testplat/channels.h"

namespace orvanta::agent::testing {

using Sent = std::vector<testplat::RecordingSender::Message>;

inline size_t TextCount(const Sent& msgs) {
  size_t n = 0;
  for (const auto& m : msgs) n += m.binary ? 0 : 1;
  return n;
}

inline std::string Binary(const Sent& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    if (m.binary) out += m.data;
  }
  return out;
}

// The text messages, once there are at least n of them (or after ten seconds).
inline std::vector<std::string> WaitTexts(testplat::RecordingSender& tx, size_t n) {
  tx.WaitUntil([n](const Sent& msgs) { return TextCount(msgs) >= n; });
  return tx.Texts();
}

// Whether the binary messages came to at least n bytes within ten seconds.
inline bool WaitBinary(testplat::RecordingSender& tx, size_t n) {
  return tx.WaitUntil([n](const Sent& msgs) { return Binary(msgs).size() >= n; });
}

inline std::string Binary(testplat::RecordingSender& tx) { return Binary(tx.Messages()); }

inline size_t BinaryCount(testplat::RecordingSender& tx) {
  const Sent msgs = tx.Messages();
  return msgs.size() - TextCount(msgs);
}

}  // namespace orvanta::agent::testing
