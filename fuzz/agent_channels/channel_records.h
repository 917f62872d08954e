#pragma once
// The input of the file and terminal channel targets: a list of channel messages, each
// one byte of kind (even: text, odd: binary), two bytes of length, then the bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Hands each message to session.HandleText or session.HandleBinary, in order.
template <typename Session>
void FeedChannelRecords(Session& session, std::span<const uint8_t> in) {
  while (in.size() >= 3) {
    const bool binary = in[0] & 1;
    const size_t n = std::min<size_t>(size_t(in[1]) << 8 | in[2], in.size() - 3);
    auto bytes = in.subspan(3, n);
    in = in.subspan(3 + n);
    if (binary) {
      session.HandleBinary(bytes);
    } else {
      session.HandleText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
}
