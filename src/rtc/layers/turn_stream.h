#pragma once
// TURN over a byte stream (TCP, TLS): STUN messages and ChannelData messages follow each
// other back to back, ChannelData padded to a multiple of four bytes. The reader cuts the
// stream into whole messages; StreamFrame gives the bytes to write for one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace orvanta::rtc {

// The longest message kept, padding included. Through the relay travel DTLS records of
// at most a path MTU and the server's own STUN messages, both far shorter.
inline constexpr size_t kMaxTurnStreamFrame = 16384;

class TurnStreamReader {
 public:
  explicit TurnStreamReader(size_t max_frame = kMaxTurnStreamFrame) : max_frame_(max_frame) {}

  // Takes the next bytes of the stream and hands on every message they complete: a whole
  // STUN message, or a ChannelData header with its data (without the padding). A message
  // longer than the bound is passed over without being kept. Returns false once the bytes
  // cannot be a TURN stream (a first byte that starts neither kind, reserved channel
  // numbers, a STUN message without the magic cookie or with a length that is not a
  // multiple of four); the connection must then be closed, and later calls return false.
  // The span handed on is valid during the call only.
  bool Feed(std::span<const uint8_t> data, const std::function<void(std::span<const uint8_t>)>& on_message);

  size_t skipped() const { return skipped_; }    // messages passed over for their length
  size_t buffered() const { return buf_.size(); }  // bytes of an incomplete message

 private:
  size_t max_frame_;
  std::vector<uint8_t> buf_;
  size_t skip_ = 0;  // bytes of an over-long message still to pass over
  size_t skipped_ = 0;
  bool broken_ = false;
};

// The bytes that carry one message on a stream: ChannelData padded to a multiple of four
// bytes, anything else unchanged.
std::vector<uint8_t> StreamFrame(std::span<const uint8_t> message);

}  // namespace orvanta::rtc
