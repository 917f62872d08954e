/*
 * Cuts a TURN byte stream into whole STUN and ChannelData messages, and pads outgoing ChannelData.
 * Feed appends each read to buf_ and walks it from the front. It hands each complete message to
 * the callback, then erases the bytes those messages used. skip_ carries the unread length of an
 * over-long message across calls, so those bytes are dropped instead of stored. broken_ latches
 * once a header can start neither kind, and later calls then return false.
 */
#include "rtc/layers/turn_stream.h"

#include <algorithm>

#include "rtc/layers/stun.h"

namespace orvanta::rtc {

namespace {

constexpr size_t kChannelHeader = 4;

bool IsChannelData(uint8_t first) { return first >= 0x40 && first <= 0x4F; }

// Rounds up to a multiple of four by adding three and clearing the low two bits: 5 gives 8, 8
// stays 8, 0 stays 0.
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

bool TurnStreamReader::Feed(std::span<const uint8_t> data,
                            const std::function<void(std::span<const uint8_t>)>& on_message) {
  if (broken_) return false;
  // The rest of an over-long message goes by without being copied.
  size_t pass = std::min(skip_, data.size());
  // When data is shorter than skip_, all of it is dropped and skip_ keeps the remainder for the
  // next call.
  skip_ -= pass;
  data = data.subspan(pass);
  buf_.insert(buf_.end(), data.begin(), data.end());

  size_t pos = 0;
  while (true) {
    size_t avail = buf_.size() - pos;
    // skip_ can also be set inside this loop when an over-long header sits in buf_. The buffered
    // bytes are then passed over by moving pos. If they fall short, the loop stops and skip_ is
    // left for the next Feed.
    if (skip_ > 0) {
      size_t n = std::min(skip_, avail);
      skip_ -= n;
      pos += n;
      if (skip_ > 0) break;
      continue;
    }
    if (avail < kChannelHeader) break;
    const uint8_t* p = buf_.data() + pos;
    // Both kinds carry a 16-bit big-endian length in bytes 2 and 3. For STUN it excludes the STUN
    // header; for ChannelData it excludes the four-byte channel header.
    size_t length = (size_t{p[2]} << 8) | p[3];
    size_t message = 0, total = 0;
    if (p[0] < 0x40) {
      if (avail < 8) break;  // the magic cookie is needed to tell
      uint32_t cookie = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
      if (cookie != stun::kMagicCookie || length % 4 != 0) {
        broken_ = true;
        break;
      }
      message = total = stun::kHeaderSize + length;
    } else if (IsChannelData(p[0])) {
      message = kChannelHeader + length;
      // message leaves the padding out, and only message is handed on; total includes the padding:
      // a 5-byte payload gives message 9 and total 12.
      total = Padded(message);
    } else {
      broken_ = true;
      break;
    }
    if (total > max_frame_) {
      ++skipped_;
      // total counts from the header's first byte, which is still at pos, so the skip covers the
      // header too: Channel(20000) gives total 20004, above the 16384 default.
      skip_ = total;
      continue;
    }
    // A complete header whose message, padding included, has not fully arrived stays in buf_ from
    // pos on.
    if (avail < total) break;
    on_message(std::span<const uint8_t>(p, message));
    pos += total;
  }
  // p and the spans handed on point into buf_, so consumed bytes are erased only after the loop.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (broken_) buf_.clear();
  return !broken_;
}

std::vector<uint8_t> StreamFrame(std::span<const uint8_t> message) {
  std::vector<uint8_t> out(message.begin(), message.end());
  if (!message.empty() && IsChannelData(message[0])) out.resize(Padded(out.size()), 0);
  return out;
}

}  // namespace orvanta::rtc
