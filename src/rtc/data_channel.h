#pragma once
// A data channel that the console opened. Its handlers run on a callback thread of its
// own, in order (a slow handler holds up only this channel); sending, closing and the
// buffered amount work from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/layers/callback_queue.h"

namespace orvanta::rtc {

struct DataChannelMessage {
  bool binary = false;
  std::vector<uint8_t> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

class PeerConnection;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  static constexpr size_t kMaxTextBytes = 65536;
  static constexpr size_t kMaxBinaryBytes = 16384;
  static constexpr size_t kMaxBufferedBytes = 16 * 1024 * 1024;

  const std::string& label() const { return label_; }
  const std::string& protocol() const { return protocol_; }
  bool ordered() const { return ordered_; }
  std::optional<uint32_t> max_retransmits() const { return max_retransmits_; }
  std::optional<uint32_t> max_packet_life_time() const { return max_packet_life_time_; }
  uint16_t id() const { return stream_; }

  // Set these inside the peer connection's on_data_channel callback (or later).
  void on_open(std::function<void()> fn);
  void on_message(std::function<void(const DataChannelMessage&)> fn);
  void on_close(std::function<void()> fn);
  void on_buffered_amount_low(std::function<void()> fn);

  // Whole messages; never block. Errors: channel not open, message too large for us or
  // for the peer, too much queued already.
  Error send_text(std::string_view text);
  Error send(std::span<const uint8_t> data);
  bool is_open() const { return state_.load() == State::Open; }
  // Closes by resetting the stream; the peer's reset completes it (on_close).
  void close();

  size_t buffered_amount() const { return buffered_.load(); }
  size_t buffered_amount_low_threshold() const { return low_threshold_.load(); }
  void set_buffered_amount_low_threshold(size_t bytes) { low_threshold_.store(bytes); }

  // Used by the peer connection.
  enum class State { Open, Closing, Closed };
  DataChannel(std::weak_ptr<PeerConnection> pc, uint16_t stream, std::string label, std::string protocol,
              bool ordered, std::optional<uint32_t> max_retransmits, std::optional<uint32_t> max_packet_life_time,
              uint64_t peer_max_message_size);
  std::atomic<State>& state() { return state_; }
  std::atomic<size_t>& queued_bytes() { return queued_; }  // received, not yet handled
  // Returns whether the amount fell to or below the threshold from above it.
  bool Drain(size_t bytes);
  void FireOpen();
  void FireMessage(const DataChannelMessage& message);
  void FireClose();
  void FireBufferedAmountLow();
  // The channel's callback thread: held until the peer connection's on_data_channel
  // callback has returned (StartDelivery); the last item is the close.
  void Deliver(std::function<void()> fn) { lane_->Post(std::move(fn)); }
  void DeliverLast(std::function<void()> fn) {
    lane_->PostFinal(std::move(fn));
    lane_->Release();
  }
  void StartDelivery() { lane_->Release(); }
  void WaitDelivered() { lane_->WaitFinalRun(); }

 private:
  Error Queue(uint32_t ppid, std::span<const uint8_t> data, size_t limit);

  std::weak_ptr<PeerConnection> pc_;
  const uint16_t stream_;
  const std::string label_, protocol_;
  const bool ordered_;
  const std::optional<uint32_t> max_retransmits_, max_packet_life_time_;
  const uint64_t peer_max_message_size_;
  std::atomic<State> state_{State::Open};
  std::atomic<size_t> buffered_{0}, low_threshold_{0}, queued_{0};
  std::mutex mu_;
  std::function<void()> on_open_, on_close_, on_low_;
  std::function<void(const DataChannelMessage&)> on_message_;
  std::unique_ptr<CallbackQueue> lane_ = std::make_unique<CallbackQueue>(true);  // last: goes first
};

}  // namespace orvanta::rtc
