#include "net/websocket.h"

#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/errors.h"
#include "net/limited.h"
#include "net/url.h"

namespace orvanta::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

Error ClosedError() { return Error("verbinding is gesloten", kClosed); }
Error AbortedError() { return Error("verbinding afgebroken", kClosed); }

// The most that the upgrade's answer may make us read: its header and the body of a
// refusal, chunk framing included.
constexpr uint64_t kAnswerLimit = 65536;

// A write of the connection: a text message, a ping or the close frame.
struct Outgoing {
  enum class Kind { kText, kPing, kClose } kind;
  std::string payload;  // the text, the ping's payload or the close reason
  int code = 0;
  enum class State { kQueued, kWriting, kAwaitingPong, kDone } state = State::kQueued;
  bool ponged = false;  // a ping's pong came before its write was reported done
  std::shared_ptr<PendingOp> op = std::make_shared<PendingOp>();
};

}  // namespace

class WebSocket::Impl {
 public:
  // The derived class starts the I/O thread once it is whole (StartIo): if making its
  // stream throws, no thread is left running.
  Impl(Clock& clock, std::function<void()> on_read)
      : clock_(clock), on_read_(std::move(on_read)), work_(asio::make_work_guard(io_)) {}
  virtual ~Impl() = default;

  // Stops the I/O thread; every handler has run when this returns.
  void Shutdown() {
    Abort();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Clock& clock() { return clock_; }

  // The caller's side of one operation: awaits op on the clock; on time-out or stop
  // hands `cancel` to the I/O thread and waits until the operation has ended.
  template <typename Cancel>
  Error Await(PendingOp& op, std::stop_token stop, Duration limit, Cancel cancel) {
    const PendingOp::End end = op.Await(clock_, stop, limit);
    if (end == PendingOp::End::kDone) return op.Wait();
    asio::post(io_, std::move(cancel));
    op.Wait();
    return end == PendingOp::End::kTimeout ? TimeoutError() : StoppedError();
  }

  // Hands start, which ends in op, to the I/O thread; once that thread has broken down
  // (RunIo), op fails at once instead.
  template <typename Start>
  void Post(const std::shared_ptr<PendingOp>& op, Start start) {
    Error broken;
    {
      std::lock_guard lock(ops_mu_);
      if (broken_) {
        broken = broken_error_;
      } else {
        std::erase_if(ops_, [](const std::weak_ptr<PendingOp>& w) { return w.expired(); });
        ops_.push_back(op);
      }
    }
    if (broken) return op->Complete(broken);
    asio::post(io_, std::move(start));
  }

  // The TCP connection to the first address that answers.
  Error Connect(std::vector<tcp::endpoint> eps, std::stop_token stop, Duration limit) {
    auto op = std::make_shared<PendingOp>();
    Post(op, [this, eps = std::move(eps), op] { StartConnect(eps, op); });
    return Await(*op, stop, limit, [this] { AbortNow(); });
  }

  // The TLS handshake (verified against roots) where there is TLS, then the WebSocket
  // handshake.
  Error Handshake(const Url& url, RootStore roots, std::stop_token stop, Duration limit) {
    auto op = std::make_shared<PendingOp>();
    Post(op, [this, url, roots = std::move(roots), op] { StartHandshake(url, roots, op); });
    return Await(*op, stop, limit, [this] { AbortNow(); });
  }

  Result<Message> Read(std::stop_token stop, Duration limit) {
    if (reading_.exchange(true)) return Fail("er loopt al een leesopdracht");
    auto op = std::make_shared<PendingOp>();
    auto msg = std::make_shared<Message>();
    Post(op, [this, op, msg] { StartRead(op, msg); });
    Error err = Await(*op, stop, limit, [this] { AbortNow(); });
    reading_ = false;
    if (err.Is(kTooLarge)) {
      // The rest of the message is not wanted: status 1009 and the close handshake.
      auto out = std::make_shared<Outgoing>(Outgoing{Outgoing::Kind::kClose, "", 1009});
      if (Send(out, {}, kCloseLimit)) Abort();
    }
    if (err) return Fail(err);
    return std::move(*msg);
  }

  Error Send(std::shared_ptr<Outgoing> out, std::stop_token stop, Duration limit) {
    if (dead_) return ClosedError();
    Post(out->op, [this, out] { Enqueue(out); });
    return Await(*out->op, stop, limit, [this, out] { CancelWrite(out); });
  }

  void Abort() {
    dead_ = true;
    asio::post(io_, [this] { AbortNow(); });
  }

  void SetReadLimit(size_t bytes) {
    asio::post(io_, [this, bytes] { SetReadMax(bytes); });
  }

  std::optional<int> PeerCloseCode() const {
    const int code = peer_code_.load();
    if (code < 0) return std::nullopt;
    return code;
  }

 protected:
  void StartIo() {
    thread_ = std::thread([this] { RunIo(); });
  }

  // The I/O thread. An exception out of a handler (Asio's own, such as a select reactor
  // whose loopback socket pair cannot be made again) would end the process on this
  // thread: it ends the connection instead. Running on could meet the same exception
  // again and again, so the thread ends, every pending call fails with its error and
  // later calls fail at once.
  void RunIo() {
    try {
      io_.run();
    } catch (...) {
      Error err = Error::Wrap("verbinding afgebroken", CaughtError(), kClosed);
      std::vector<std::weak_ptr<PendingOp>> ops;
      {
        std::lock_guard lock(ops_mu_);
        broken_ = true;
        broken_error_ = err;
        ops.swap(ops_);
      }
      dead_ = true;
      for (const std::weak_ptr<PendingOp>& w : ops) {
        if (auto op = w.lock()) op->Complete(err);
      }
    }
  }

  // Stream-specific parts, called on the I/O thread.
  virtual void StartConnect(const std::vector<tcp::endpoint>& eps, std::shared_ptr<PendingOp> op) = 0;
  virtual void StartHandshake(const Url& url, const RootStore& roots, std::shared_ptr<PendingOp> op) = 0;
  virtual void AsyncRead(std::shared_ptr<PendingOp> op, std::shared_ptr<Message> msg) = 0;
  virtual void AsyncWrite(std::shared_ptr<Outgoing> out) = 0;
  virtual void CloseSocket() = 0;
  virtual void SetReadMax(size_t bytes) = 0;

  // I/O thread from here on.
  void AbortNow() {
    dead_ = true;
    aborted_ = true;
    CloseSocket();
    FailQueued(ClosedError());
  }

  void StartRead(std::shared_ptr<PendingOp> op, std::shared_ptr<Message> msg) {
    if (dead_) return op->Complete(ClosedError());
    AsyncRead(std::move(op), std::move(msg));
  }

  void Enqueue(std::shared_ptr<Outgoing> out) {
    if (dead_ || close_sent_) return out->op->Complete(ClosedError());
    if (out->kind == Outgoing::Kind::kClose) close_sent_ = true;
    queue_.push_back(std::move(out));
    Pump();
  }

  void Pump() {
    if (writing_ || queue_.empty()) return;
    auto out = std::move(queue_.front());
    queue_.pop_front();
    if (dead_) {
      out->op->Complete(ClosedError());
      return Pump();
    }
    writing_ = true;
    out->state = Outgoing::State::kWriting;
    // The pong may be read before the write's completion runs (both are handlers of this
    // thread, in no fixed order), so the ping awaits it from the start of its write.
    if (out->kind == Outgoing::Kind::kPing) pongs_[out->payload] = out;
    AsyncWrite(std::move(out));
  }

  // Called by AsyncWrite's handler.
  void Written(const std::shared_ptr<Outgoing>& out, const error_code& ec) {
    writing_ = false;
    if (out->kind == Outgoing::Kind::kClose) {
      // The close handshake ends the connection whatever its outcome; a server that
      // closed first, or whose close the reader took, still counts as closed cleanly.
      dead_ = true;
      CloseSocket();
      FailQueued(ClosedError());
      out->state = Outgoing::State::kDone;
      const bool clean = !ec || ec == asio::error::operation_aborted || ec == websocket::error::closed ||
                         ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      out->op->Complete(clean ? Error() : SystemError(ec));
      return;
    }
    if (out->kind == Outgoing::Kind::kPing && out->state == Outgoing::State::kDone) {
      // Already completed by a connection failure.
    } else if (ec) {
      if (out->kind == Outgoing::Kind::kPing) ForgetPing(out);
      out->state = Outgoing::State::kDone;
      out->op->Complete(aborted_ ? AbortedError() : SystemError(ec));
    } else if (out->kind == Outgoing::Kind::kPing && !out->ponged) {
      out->state = Outgoing::State::kAwaitingPong;
    } else {
      out->state = Outgoing::State::kDone;
      out->op->Complete({});
    }
    Pump();
  }

  void Ponged(std::string_view payload) {
    auto it = pongs_.find(std::string(payload));
    if (it == pongs_.end()) return;
    const std::shared_ptr<Outgoing> out = it->second;
    pongs_.erase(it);
    if (out->state == Outgoing::State::kWriting) {
      out->ponged = true;  // its write's completion finishes it
      return;
    }
    out->state = Outgoing::State::kDone;
    out->op->Complete({});
  }

  void ForgetPing(const std::shared_ptr<Outgoing>& out) {
    auto it = pongs_.find(out->payload);
    if (it != pongs_.end() && it->second == out) pongs_.erase(it);
  }

  void CancelWrite(const std::shared_ptr<Outgoing>& out) {
    switch (out->state) {
      case Outgoing::State::kQueued:
        std::erase(queue_, out);
        out->state = Outgoing::State::kDone;
        out->op->Complete(TimeoutError());
        break;
      case Outgoing::State::kWriting:
        // A frame half written cannot be taken back.
        AbortNow();
        break;
      case Outgoing::State::kAwaitingPong:
        pongs_.erase(out->payload);
        out->state = Outgoing::State::kDone;
        out->op->Complete(TimeoutError());
        break;
      case Outgoing::State::kDone:
        break;
    }
  }

  void FailQueued(const Error& err) {
    for (auto& out : queue_) {
      out->state = Outgoing::State::kDone;
      out->op->Complete(err);
    }
    queue_.clear();
    for (auto& [payload, out] : pongs_) {
      out->state = Outgoing::State::kDone;
      out->op->Complete(err);
    }
    pongs_.clear();
  }

  Error ReadError(const error_code& ec, int peer_code) {
    if (aborted_) return AbortedError();
    if (ec == websocket::error::closed) {
      dead_ = true;
      return Error("verbinding gesloten door de server (code " + std::to_string(peer_code) + ")", kClosed);
    }
    dead_ = true;
    return SystemError(ec);
  }

  Clock& clock_;
  const std::function<void()> on_read_;  // tests only
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> reading_{false};
  std::atomic<int> peer_code_{-1};
  size_t read_max_ = kReadLimit;

  // The pending operations, for the I/O thread's breakdown (RunIo).
  std::mutex ops_mu_;
  bool broken_ = false;
  Error broken_error_;
  std::vector<std::weak_ptr<PendingOp>> ops_;

  // I/O thread only.
  std::deque<std::shared_ptr<Outgoing>> queue_;
  std::map<std::string, std::shared_ptr<Outgoing>> pongs_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool aborted_ = false;  // the socket was closed here: later failures are that abort
};

namespace {

// Follows the frames that the server sends and marks text frames as binary before the
// WebSocket layer sees them, so that it does not check their UTF-8 itself: a message
// that is not UTF-8 is then refused by whoever parses it, with that parser's answer to
// the server, instead of the library's own close with status 1007. Records whether each
// data message began as text.
class FrameScanner {
 public:
  void Scan(uint8_t* p, size_t n) {
    while (n > 0) {
      if (http_) {  // the handshake's answer, up to its empty line
        tail_ = (tail_ << 8) | *p;
        ++p;
        --n;
        if ((tail_ & 0xffffffff) == 0x0d0a0d0a) http_ = false;
        continue;
      }
      if (payload_ > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(payload_, n));
        payload_ -= k;
        p += k;
        n -= k;
        continue;
      }
      if (have_ == 0) {
        const uint8_t op = *p & 0x0f;
        if (op == 0x1) {
          *p = static_cast<uint8_t>((*p & 0xf0) | 0x2);
          text_.push_back(true);
        } else if (op == 0x2) {
          text_.push_back(false);
        }
      }
      header_[have_++] = *p;
      ++p;
      --n;
      if (have_ == 2) {
        const uint8_t len7 = header_[1] & 0x7f;
        need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) != 0 ? 4 : 0);
      }
      if (have_ >= 2 && have_ == need_) {
        const uint8_t len7 = header_[1] & 0x7f;
        uint64_t len = len7;
        if (len7 >= 126) {
          len = 0;
          for (size_t i = 2; i < (len7 == 126 ? 4u : 10u); ++i) len = (len << 8) | header_[i];
        }
        payload_ = len;
        have_ = 0;
      }
    }
  }
  // Whether the oldest message not yet taken began as a text frame.
  bool TakeText() {
    if (text_.empty()) return false;
    const bool text = text_.front();
    text_.pop_front();
    return text;
  }

 private:
  bool http_ = true;
  uint32_t tail_ = 0;
  uint8_t header_[14] = {};
  size_t have_ = 0;
  size_t need_ = 2;
  uint64_t payload_ = 0;
  std::deque<bool> text_;
};

// The stream layer under the WebSocket layer that runs the scanner over what is read,
// and counts it (Limited: the upgrade's answer is bounded).
template <typename Next>
class Scanned : public Limited<Next> {
 public:
  using Limited<Next>::Limited;

  FrameScanner& scanner() { return scanner_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          Limited<Next>::async_read_some(b, [this, b, h = std::move(handler)](const error_code& ec, size_t n) mutable {
            size_t left = n;
            for (auto it = asio::buffer_sequence_begin(b); left > 0 && it != asio::buffer_sequence_end(b); ++it) {
              const asio::mutable_buffer part = *it;
              const size_t k = std::min(left, part.size());
              scanner_.Scan(static_cast<uint8_t*>(part.data()), k);
              left -= k;
            }
            std::move(h)(ec, n);
          });
        },
        token, buffers);
  }

 private:
  FrameScanner scanner_;
};

template <typename Next>
void teardown(beast::role_type role, Scanned<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(beast::role_type role, Scanned<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using PlainStream = Scanned<tcp::socket>;
using TlsStream = Scanned<asio::ssl::stream<tcp::socket>>;

template <typename Next>
class StreamImpl final : public WebSocket::Impl {
 public:
  StreamImpl(Clock& clock, std::function<void()> on_read, std::shared_ptr<asio::ssl::context> tls)
      : Impl(clock, std::move(on_read)), tls_(std::move(tls)), ws_(MakeStream()) {
    StartIo();
  }

  ~StreamImpl() override { Shutdown(); }

 protected:
  websocket::stream<Next> MakeStream() {
    if constexpr (std::is_same_v<Next, TlsStream>) {
      return websocket::stream<Next>(io_, *tls_);  // Scanned passes both on to the TLS stream
    } else {
      return websocket::stream<Next>(io_);
    }
  }

  void StartConnect(const std::vector<tcp::endpoint>& eps, std::shared_ptr<PendingOp> op) override {
    if (dead_) return op->Complete(ClosedError());
    asio::async_connect(beast::get_lowest_layer(ws_), eps, [op](const error_code& ec, const tcp::endpoint&) {
      op->Complete(ec ? SystemError(ec) : Error());
    });
  }

  void StartHandshake(const Url& url, const RootStore& roots, std::shared_ptr<PendingOp> op) override {
    if (dead_) return op->Complete(ClosedError());
    (void)roots;  // without TLS
    if constexpr (std::is_same_v<Next, TlsStream>) {
      auto& tls = ws_.next_layer().next_layer();
      SSL* ssl = tls.native_handle();
      if (Error err = SetRoots(ssl, roots)) return op->Complete(err);
      if (Error err = PrepareTls(ssl, url)) return op->Complete(err);
      tls.async_handshake(asio::ssl::stream_base::client, [this, url, op, ssl](const error_code& ec) {
        if (ec) return op->Complete(HandshakeError(ec, SSL_get_verify_result(ssl), url.host));
        WsHandshake(url, op);
      });
    } else {
      WsHandshake(url, op);
    }
  }

  void WsHandshake(const Url& url, std::shared_ptr<PendingOp> op) {
    // Only the headers that the handshake itself needs.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    // ReadSome enforces the limit; the stream itself sets none.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) Ponged(std::string_view(payload.data(), payload.size()));
    });
    // The handshake fills in the response only once it has read one whole; until then its
    // status stays 0, so a connection that ends or breaks before is told apart from a
    // server that answered with another status.
    auto response = std::make_shared<websocket::response_type>();
    response->result(0);
    auto& limited = ws_.next_layer();
    limited.Limit(kAnswerLimit);
    ws_.async_handshake(*response, url.HostHeader(), url.target, [op, response, &limited](const error_code& ec) {
      if (!ec) {
        limited.Limit(std::numeric_limits<uint64_t>::max());
        return op->Complete({});
      }
      if (limited.exhausted()) {
        return op->Complete(Error::Wrap("websocket-handshake mislukt", Error("antwoord te groot", kTooLarge)));
      }
      const unsigned status = response->result_int();
      if (status != 0 && status != 101) {
        return op->Complete(Error("websocket-handshake geweigerd (HTTP " + std::to_string(status) + ")"));
      }
      op->Complete(Error::Wrap("websocket-handshake mislukt", SystemError(ec)));
    });
  }

  void AsyncRead(std::shared_ptr<PendingOp> op, std::shared_ptr<Message> msg) override {
    buffer_.clear();
    ReadSome(std::move(op), std::move(msg));
  }

  // Reads the message in pieces, so that no more than the limit and one byte is ever
  // held for it.
  void ReadSome(std::shared_ptr<PendingOp> op, std::shared_ptr<Message> msg) {
    const size_t room = read_max_ + 1 - buffer_.size();
    ws_.async_read_some(buffer_, std::min<size_t>(room, 65536), [this, op, msg](const error_code& ec, size_t) {
      if (on_read_) on_read_();
      if (ec) {
        buffer_.clear();
        if (ec == websocket::error::closed) peer_code_ = ws_.reason().code;
        return op->Complete(ReadError(ec, ws_.reason().code));
      }
      if (buffer_.size() > read_max_) {
        buffer_.clear();
        return op->Complete(Error("bericht groter dan " + std::to_string(read_max_) + " bytes", kTooLarge));
      }
      if (!ws_.is_message_done()) return ReadSome(op, msg);
      msg->binary = !ws_.next_layer().scanner().TakeText();
      msg->data = beast::buffers_to_string(buffer_.data());
      buffer_.clear();
      op->Complete({});
    });
  }

  void AsyncWrite(std::shared_ptr<Outgoing> out) override {
    auto done = [this, out](const error_code& ec, auto&&...) { Written(out, ec); };
    switch (out->kind) {
      case Outgoing::Kind::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(out->payload), std::move(done));
        break;
      case Outgoing::Kind::kPing:
        ws_.async_ping(websocket::ping_data(out->payload.data(), out->payload.size()), std::move(done));
        break;
      case Outgoing::Kind::kClose:
        {
          websocket::close_reason reason;
          reason.code = static_cast<uint16_t>(out->code);
          reason.reason = out->payload;
          ws_.async_close(reason, std::move(done));
        }
        break;
    }
  }

  void CloseSocket() override {
    error_code ignored;
    // Cancel first: on Windows a close alone may leave a pending read waiting.
    beast::get_lowest_layer(ws_).cancel(ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void SetReadMax(size_t bytes) override { read_max_ = bytes; }

 private:
  std::shared_ptr<asio::ssl::context> tls_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(std::string_view address, std::stop_token stop, Duration limit,
                                                   const DialOptions& options) {
  try {
    auto url = ParseUrl(address);
    if (!url) return Fail(url.error());
    Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
    const MonoTime deadline = clock.Monotonic() + limit;
    const auto left = [&] { return std::max(Duration::zero(), deadline - clock.Monotonic()); };
    std::unique_ptr<Impl> impl;
    std::shared_ptr<RootsLoad> roots;
    if (url->scheme == "wss") {
      // The roots load beside the lookup and the connect; only the TLS handshake needs them.
      roots = TrustedRoots(options.test.get());
      impl = std::make_unique<StreamImpl<TlsStream>>(clock, options.test_on_read, BaseContext());
    } else if (url->scheme == "ws" && options.test && options.test->allow_plain()) {
      impl = std::make_unique<StreamImpl<PlainStream>>(clock, options.test_on_read, nullptr);
    } else {
      return Fail("alleen wss:// is toegestaan");
    }
    std::vector<std::string> addresses{url->host};
    if (!url->ip_literal) {
      auto found = Lookup(options.resolve, url->host, url->port, clock, stop, left());
      if (!found) return Fail(found.error());
      addresses = std::move(*found);
    }
    std::vector<tcp::endpoint> eps;
    for (const std::string& a : addresses) {
      error_code ec;
      const auto ip = asio::ip::make_address(a, ec);
      if (!ec) eps.emplace_back(ip, url->port);
    }
    if (eps.empty()) return Fail("adres " + url->host + ": geen adressen");
    if (Error err = impl->Connect(std::move(eps), stop, left())) return Fail(err);
    RootStore store;
    if (roots) {
      std::optional<Result<RootStore>> loaded = roots->Wait(clock, stop, left());
      if (!loaded) return Fail(stop.stop_requested() ? StoppedError() : TimeoutError());
      if (!*loaded) return Fail(loaded->error());
      store = **loaded;
    }
    if (Error err = impl->Handshake(*url, std::move(store), stop, left())) return Fail(err);
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
  } catch (...) {
    // Asio's set-up throws: on Windows its select reactor begins with a socket pair over
    // loopback, which a machine without loopback cannot make.
    return Fail(CaughtError());
  }
}

void WebSocket::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }

Result<Message> WebSocket::Read(std::stop_token stop, Duration limit) { return impl_->Read(stop, limit); }

Error WebSocket::WriteText(std::string_view text, std::stop_token stop, Duration limit) {
  auto out = std::make_shared<Outgoing>(Outgoing{Outgoing::Kind::kText, std::string(text)});
  return impl_->Send(std::move(out), stop, limit);
}

Error WebSocket::Ping(std::stop_token stop, Duration limit) {
  static std::atomic<uint64_t> counter{0};
  auto out = std::make_shared<Outgoing>(Outgoing{Outgoing::Kind::kPing, std::to_string(++counter)});
  if (Error err = impl_->Send(std::move(out), stop, limit)) {
    return Error::Wrap("geen pong ontvangen", err);
  }
  return {};
}

Error WebSocket::Close(int code, std::string_view reason, Duration limit) {
  if (reason.size() > 123) reason = reason.substr(0, 123);
  auto out = std::make_shared<Outgoing>(Outgoing{Outgoing::Kind::kClose, std::string(reason), code});
  Error err = impl_->Send(std::move(out), std::stop_token(), limit);
  if (err.Is(kTimeout)) impl_->Abort();
  return err;
}

void WebSocket::Abort() { impl_->Abort(); }

std::optional<int> WebSocket::PeerCloseCode() const { return impl_->PeerCloseCode(); }

}  // namespace orvanta::net
