/*
 * Holds one data channel's state and user callbacks, and hands outgoing messages to a host
 * connection reached through a weak pointer. Each send is checked against the channel state, the
 * size limits and a budget of buffered bytes before QueueSend is called; Drain lowers that count
 * as bytes leave. The Fire methods copy a handler out under mu_ and call it without the lock, so a
 * handler can replace handlers or send without deadlocking.
 */
#include "rtc/data_channel.h"

#include "rtc/impl/channel.h"
#include "rtc/layers/dcep.h"

namespace orvanta::rtc {

DataChannelImpl::DataChannelImpl(std::weak_ptr<ChannelHost> host, uint16_t stream, std::string label, std::string protocol,
                         bool ordered, std::optional<uint32_t> max_retransmits,
                         std::optional<uint32_t> max_packet_life_time, uint64_t peer_max_message_size)
    : host_(std::move(host)),
      stream_(stream),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      ordered_(ordered),
      max_retransmits_(max_retransmits),
      max_packet_life_time_(max_packet_life_time),
      peer_max_message_size_(peer_max_message_size) {}

// Each setter swaps its handler under mu_, so it may run on any thread while the Fire methods are
// copying handlers.
void DataChannelImpl::on_open(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_open_ = std::move(fn);
}
void DataChannelImpl::on_message(std::function<void(const DataChannelMessage&)> fn) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(fn);
}
void DataChannelImpl::on_close(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(fn);
}
void DataChannelImpl::on_buffered_amount_low(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_low_ = std::move(fn);
}

Error DataChannelImpl::send_text(std::string_view text) {
  // Text and binary differ in PPID and size limit, and an empty payload takes the separate
  // empty-payload PPID.
  return Queue(text.empty() ? kPpidStringEmpty : kPpidString,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), kMaxTextBytes);
}

Error DataChannelImpl::send(std::span<const uint8_t> data) {
  return Queue(data.empty() ? kPpidBinaryEmpty : kPpidBinary, data, kMaxBinaryBytes);
}

Error DataChannelImpl::Queue(uint32_t ppid, std::span<const uint8_t> data, size_t limit) {
  if (state_.load() != State::Open) return Error("datakanaal is niet open");
  if (data.size() > limit) return Error("bericht te groot voor het datakanaal");
  // A peer maximum of 0 skips this check altogether.
  if (peer_max_message_size_ != 0 && data.size() > peer_max_message_size_) {
    return Error("bericht groter dan de peer aanneemt");
  }
  // The sum includes the new message, so one that would push the total past kMaxBufferedBytes is
  // refused whole.
  if (buffered_.load() + data.size() > kMaxBufferedBytes) return Error("wachtrij van het datakanaal is vol");
  // The connection may end in this call, on this thread, when its owner lets go of it
  // meanwhile (this thread may be the channel's callback thread): the exit waits for that.
  ExitHold hold;
  if (!hold) return Error("verbinding is gesloten");
  auto host = host_.lock();
  if (!host) return Error("verbinding is gesloten");
  // Bytes are counted before QueueSend and subtracted again if it fails, so a refused send leaves
  // the count unchanged.
  buffered_ += data.size();
  // The span only borrows the caller's bytes, so they are copied into an owned vector for the
  // host.
  auto err = host->QueueSend(shared_from_this(), ppid, std::vector<uint8_t>(data.begin(), data.end()));
  if (err) buffered_ -= data.size();
  return err;
}

void DataChannelImpl::close() {
  State expected = State::Open;
  // Only the first call made while Open moves the channel to Closing; repeated calls, or calls in
  // any other state, return at once.
  if (!state_.compare_exchange_strong(expected, State::Closing)) return;
  ExitHold hold;  // as in Queue
  if (!hold) return;
  if (auto host = host_.lock()) host->QueueClose(shared_from_this());
}

bool DataChannelImpl::Drain(size_t bytes) {
  size_t before = buffered_.fetch_sub(bytes);
  size_t threshold = low_threshold_.load();
  // True only when this drain crosses the threshold going down: with threshold 100, draining 60
  // from 150 reaches 90 and reports true, while a later drain from 90 reports false.
  return before > threshold && before - bytes <= threshold;
}

void DataChannelImpl::FireOpen() {
  if (state_.load() != State::Open) return;  // closed inside on_data_channel
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_open_;
  }
  if (fn) fn();
}

void DataChannelImpl::FireMessage(const DataChannelMessage& message) {
  // Messages are still delivered while Closing and are dropped only once the state is Closed.
  if (state_.load() == State::Closed) return;
  std::function<void(const DataChannelMessage&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_message_;
  }
  if (fn) fn(message);
}

void DataChannelImpl::FireClose() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_close_;
    // Nothing of this channel runs after its close.
    on_open_ = nullptr;
    on_message_ = nullptr;
    on_low_ = nullptr;
    on_close_ = nullptr;
  }
  // The handlers were cleared first, so a second FireClose finds no handler and on_close runs at
  // most once.
  if (fn) fn();
}

void DataChannelImpl::FireBufferedAmountLow() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_low_;
  }
  if (fn) fn();
}

}  // namespace orvanta::rtc
