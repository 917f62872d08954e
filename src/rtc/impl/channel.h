#pragma once
// The data channel behind the public DataChannel, and the interface through which it
// reaches its connection. The connection delivers the channel's events on the channel's
// own callback thread; sending and closing go back through ChannelHost.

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
#include "rtc/data_channel.h"
#include "rtc/layers/callback_queue.h"

namespace orvanta::rtc {

class DataChannelImpl;

// What a channel needs of its connection: both may be called from any thread.
class ChannelHost {
 public:
  virtual Error QueueSend(const std::shared_ptr<DataChannelImpl>& channel, uint32_t ppid,
                          std::vector<uint8_t> data) = 0;
  virtual void QueueClose(const std::shared_ptr<DataChannelImpl>& channel) = 0;

 protected:
  ~ChannelHost() = default;
};

class DataChannelImpl final : public DataChannel, public std::enable_shared_from_this<DataChannelImpl> {
 public:
  enum class State { Open, Closing, Closed };
  DataChannelImpl(std::weak_ptr<ChannelHost> host, uint16_t stream, std::string label, std::string protocol,
                  bool ordered, std::optional<uint32_t> max_retransmits, std::optional<uint32_t> max_packet_life_time,
                  uint64_t peer_max_message_size);

  const std::string& label() const override { return label_; }
  const std::string& protocol() const override { return protocol_; }
  bool ordered() const override { return ordered_; }
  std::optional<uint32_t> max_retransmits() const override { return max_retransmits_; }
  std::optional<uint32_t> max_packet_life_time() const override { return max_packet_life_time_; }
  uint16_t id() const override { return stream_; }

  void on_open(std::function<void()> fn) override;
  void on_message(std::function<void(const DataChannelMessage&)> fn) override;
  void on_close(std::function<void()> fn) override;
  void on_buffered_amount_low(std::function<void()> fn) override;

  Error send_text(std::string_view text) override;
  Error send(std::span<const uint8_t> data) override;
  bool is_open() const override { return state_.load() == State::Open; }
  void close() override;

  size_t buffered_amount() const override { return buffered_.load(); }
  size_t buffered_amount_low_threshold() const override { return low_threshold_.load(); }
  void set_buffered_amount_low_threshold(size_t bytes) override { low_threshold_.store(bytes); }

  // The connection's side.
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

  std::weak_ptr<ChannelHost> host_;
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
