#pragma once
// A stream layer that counts every byte read through it against a budget, so that what a
// server may make a client read is bounded whatever its framing (an HTTP header, chunk
// lines, chunk extensions and trailers count as much as a body). A read asks the layer
// below for no more than is left; once the budget is spent, a read fails with
// asio::error::message_size at once and exhausted() says why.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/system/error_code.hpp>

namespace orvanta::net {

template <typename Next>
class Limited {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <typename... Args>
  explicit Limited(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // From now on, at most bytes more are read (no limit: the maximum).
  void Limit(uint64_t bytes) { left_ = bytes; }
  // Whether a read failed because the budget was spent.
  bool exhausted() const { return exhausted_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    using boost::system::error_code;
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (left_ == 0 && boost::asio::buffer_size(b) > 0) {
            exhausted_ = true;
            boost::asio::post(next_.get_executor(),
                              boost::beast::bind_front_handler(std::move(handler),
                                                               error_code(boost::asio::error::message_size), size_t{0}));
            return;
          }
          const size_t most = static_cast<size_t>(std::min<uint64_t>(left_, std::numeric_limits<size_t>::max()));
          next_.async_read_some(boost::beast::buffers_prefix(most, b),
                                [this, h = std::move(handler)](const error_code& ec, size_t n) mutable {
                                  left_ -= n;
                                  std::move(h)(ec, n);
                                });
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  uint64_t left_ = std::numeric_limits<uint64_t>::max();
  bool exhausted_ = false;
};

}  // namespace orvanta::net
