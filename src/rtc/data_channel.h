#pragma once
// A data channel that the console opened. Its handlers run on a callback thread of its
// own, in order (a slow handler holds up only this channel); sending, closing and the
// buffered amount work from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvanta::rtc {

struct DataChannelMessage {
  bool binary = false;
  std::vector<uint8_t> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

class DataChannel {
 public:
  static constexpr size_t kMaxTextBytes = 65536;
  static constexpr size_t kMaxBinaryBytes = 16384;
  static constexpr size_t kMaxBufferedBytes = 16 * 1024 * 1024;

  virtual ~DataChannel() = default;

  virtual const std::string& label() const = 0;
  virtual const std::string& protocol() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<uint32_t> max_retransmits() const = 0;
  virtual std::optional<uint32_t> max_packet_life_time() const = 0;
  virtual uint16_t id() const = 0;

  // Set these inside the peer connection's on_data_channel callback (or later).
  virtual void on_open(std::function<void()> fn) = 0;
  virtual void on_message(std::function<void(const DataChannelMessage&)> fn) = 0;
  virtual void on_close(std::function<void()> fn) = 0;
  virtual void on_buffered_amount_low(std::function<void()> fn) = 0;

  // Whole messages; never block. Errors: channel not open, message too large for us or
  // for the peer, too much queued already.
  virtual Error send_text(std::string_view text) = 0;
  virtual Error send(std::span<const uint8_t> data) = 0;
  virtual bool is_open() const = 0;
  // Closes by resetting the stream; the peer's reset completes it (on_close).
  virtual void close() = 0;

  virtual size_t buffered_amount() const = 0;
  virtual size_t buffered_amount_low_threshold() const = 0;
  virtual void set_buffered_amount_low_threshold(size_t bytes) = 0;
};

}  // namespace orvanta::rtc
