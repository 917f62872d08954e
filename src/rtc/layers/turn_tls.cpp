/*
 * Runs one TLS connection to a TURN server on an asio io_context. Start arms a timeout and
 * connects, OnConnected starts the handshake, and OnHandshake starts reading and flushes what Send
 * queued. Reads pass through a TurnStreamReader to on_message. Writes swap queued_ into writing_,
 * so only one async_write is in flight. Close and Lost both end in CloseSocket, which sets done_;
 * each handler holds a shared_ptr to the connection and returns early once done_ is set, directly
 * or through CloseSocket.
 */
#include "rtc/layers/turn_tls.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "net/errors.h"
#include "net/tls.h"

namespace orvanta::rtc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Size of one async_read_some. The reader keeps partial messages across reads, so a message need
// not fit in one chunk.
constexpr size_t kReadChunk = 16384;
// Send drops a message that would push the framed queue past this.
constexpr size_t kMaxQueued = 256 * 1024;  // bytes waiting to be written
// Bounds how long MaybeShutdown waits for the close_notify exchange before closing the socket
// anyway.
constexpr std::chrono::seconds kCloseWait{1};
}  // namespace

Result<std::shared_ptr<TurnTlsConnection>> TurnTlsConnection::Make(asio::io_context& io, std::string host,
                                                                   const net::TestTrust* trust) {
  auto ctx = net::ClientContext(trust);
  if (!ctx) return Fail(ctx.error());
  net::Url url;
  url.scheme = "turns";
  url.host = host;
  url.ip_literal = ParseIpv4(host).has_value();
  // The constructor is private, so each connection is made here inside a shared_ptr, which
  // shared_from_this in the handlers requires.
  std::shared_ptr<TurnTlsConnection> conn(new TurnTlsConnection(io, *ctx, std::move(host)));
  if (Error err = net::PrepareTls(conn->stream_.native_handle(), url)) return Fail(err);
  return conn;
}

TurnTlsConnection::TurnTlsConnection(asio::io_context& io, std::shared_ptr<asio::ssl::context> ctx, std::string host)
    : ctx_(std::move(ctx)), stream_(io, *ctx_), timer_(io), host_(std::move(host)) {}

TurnTlsConnection::~TurnTlsConnection() = default;

void TurnTlsConnection::Start(const Endpoint4& server, std::chrono::milliseconds timeout) {
  // Only the first Start acts; a connection already closed or lost is not reopened.
  if (started_ || done_ || closing_) return;
  started_ = true;
  timer_.expires_after(timeout);
  // One timeout covers both connect and handshake. OnHandshake cancels the timer, which gives ec,
  // and ready_ also stops a late expiry.
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->ready_ || self->done_) return;
    self->Lost(Error::Wrap("TURN over TLS", net::TimeoutError()));
  });
  tcp::endpoint ep(asio::ip::address_v4(server.ip), server.port);
  stream_.lowest_layer().async_connect(ep, [self = shared_from_this()](const error_code& ec) { self->OnConnected(ec); });
}

void TurnTlsConnection::OnConnected(const error_code& ec) {
  if (done_) return;
  if (ec) return Lost(Error::Wrap("TURN over TLS: verbinden mislukt", net::SystemError(ec)));
  error_code ignored;
  // Turns off Nagle so small TURN messages go out at once; a failure here is ignored.
  stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
  stream_.async_handshake(asio::ssl::stream_base::client,
                          [self = shared_from_this()](const error_code& e) { self->OnHandshake(e); });
}

void TurnTlsConnection::OnHandshake(const error_code& ec) {
  if (done_) return;
  if (ec) {
    SSL* ssl = stream_.native_handle();
    return Lost(Error::Wrap("TURN over TLS", net::HandshakeError(ec, SSL_get_verify_result(ssl), host_)));
  }
  // ready_ is set before the flush and on_ready, so a Send made from on_ready writes at once.
  ready_ = true;
  timer_.cancel();
  error_code ignored;
  auto ep = stream_.lowest_layer().local_endpoint(ignored);
  // local_ keeps its default when the local endpoint is unavailable or not IPv4.
  if (!ignored && ep.address().is_v4()) local_ = Endpoint4{ep.address().to_v4().to_uint(), ep.port()};
  StartRead();
  if (closing_) {
    MaybeShutdown();
    return;
  }
  // Messages sent before the handshake were only queued; they go out now.
  if (!queued_.empty()) StartWrite();
  // The callback is copied first, so it stays alive even if it calls Close, which clears on_ready.
  if (auto cb = on_ready) cb();
}

void TurnTlsConnection::StartRead() {
  if (done_ || reading_) return;
  reading_ = true;
  read_buf_.resize(kReadChunk);
  stream_.async_read_some(asio::buffer(read_buf_), [self = shared_from_this()](const error_code& ec, size_t n) {
    self->reading_ = false;
    if (self->done_) return;
    // MaybeShutdown cancels a pending read instead of shutting down beside it. This cancelled
    // handler then starts the TLS shutdown.
    if (self->closing_) {
      // Reading was cancelled for the close_notify.
      if (self->shutting_down_) self->Shutdown();
      return;
    }
    if (ec) return self->Lost(Error::Wrap("TURN over TLS: verbinding verbroken", net::SystemError(ec)));
    // The checks inside stop delivery when an earlier message in the same read led to Close or
    // Lost.
    bool ok = self->reader_.Feed(std::span<const uint8_t>(self->read_buf_.data(), n), [&](std::span<const uint8_t> m) {
      if (self->done_ || self->closing_) return;
      if (auto cb = self->on_message) cb(m);
    });
    // Feed returns false once the bytes cannot be a TURN stream; the connection is then dropped
    // with on_lost.
    if (!ok) return self->Lost(Error("TURN over TLS: onleesbare gegevens van de server"));
    if (!self->closing_) self->StartRead();
  });
}

void TurnTlsConnection::Send(std::span<const uint8_t> message) {
  if (done_ || closing_ || message.empty()) return;
  // The 3 is the most padding StreamFrame can add, so the check bounds the queue after framing.
  if (queued_.size() + message.size() + 3 > kMaxQueued) return;
  auto frame = StreamFrame(message);
  queued_.insert(queued_.end(), frame.begin(), frame.end());
  // Before the handshake, or while a write is in flight, the frame only waits; OnHandshake or the
  // write's handler sends it.
  if (ready_ && writing_.empty()) StartWrite();
}

void TurnTlsConnection::StartWrite() {
  if (done_ || !writing_.empty() || queued_.empty()) return;
  // The swap hands every queued frame to one async_write and leaves queued_ empty for Send. asio
  // reads writing_ until the handler clears it, so nothing else may change it meanwhile.
  writing_.swap(queued_);
  asio::async_write(stream_, asio::buffer(writing_), [self = shared_from_this()](const error_code& ec, size_t) {
    self->writing_.clear();
    if (self->done_) return;
    if (ec) {
      // A write failing after Close only closes the socket, since no callback is reported after
      // Close.
      if (self->closing_) return self->CloseSocket();
      return self->Lost(Error::Wrap("TURN over TLS: verbinding verbroken", net::SystemError(ec)));
    }
    if (!self->queued_.empty()) return self->StartWrite();
    // With nothing more queued, a pending Close can now send close_notify.
    self->MaybeShutdown();
  });
}

void TurnTlsConnection::Close() {
  if (done_ || closing_) return;
  closing_ = true;
  // Callbacks are cleared first, so handlers still pending report nothing.
  on_ready = nullptr;
  on_message = nullptr;
  on_lost = nullptr;
  // Before the handshake there is no TLS session to end, so the socket is closed at once.
  if (!ready_) return CloseSocket();
  // A write in flight owns the TLS output: the rest follows it (while the io_context runs).
  if (!writing_.empty()) return MaybeShutdown();
  // Otherwise what is queued and the close_notify go out now, as far as the socket takes
  // them without waiting: the owner may stop its io_context right after closing.
  error_code ec;
  stream_.lowest_layer().non_blocking(true, ec);
  // If the socket cannot take everything now, the write fails and the shutdown is skipped;
  // CloseSocket runs in every case.
  if (!ec && !queued_.empty()) asio::write(stream_, asio::buffer(queued_), ec);
  if (!ec) stream_.shutdown(ec);
  CloseSocket();
}

void TurnTlsConnection::MaybeShutdown() {
  if (done_ || !closing_ || shutting_down_ || !writing_.empty()) return;
  if (!queued_.empty()) return StartWrite();
  shutting_down_ = true;
  // The timer bounds the wait for the peer's close_notify. CloseSocket cancels it, and the
  // cancelled wait gives ec, so its handler does nothing.
  timer_.expires_after(kCloseWait);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->CloseSocket();
  });
  if (reading_) {
    // The close_notify goes out once the read has returned.
    error_code ignored;
    // The cancelled read's handler sees closing_ and shutting_down_ and calls Shutdown.
    stream_.lowest_layer().cancel(ignored);
    return;
  }
  Shutdown();
}

void TurnTlsConnection::Shutdown() {
  if (done_) return;
  // The result is ignored: the socket is closed whether or not the peer answered.
  stream_.async_shutdown([self = shared_from_this()](const error_code&) { self->CloseSocket(); });
}

void TurnTlsConnection::CloseSocket() {
  if (done_) return;
  // done_ is set before cancel and close, so the handlers those complete with an error return at
  // once.
  done_ = true;
  error_code ignored;
  timer_.cancel();
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
  // writing_ is left alone; an in-flight write's handler clears it.
  queued_.clear();
}

void TurnTlsConnection::Lost(const Error& err) {
  if (done_ || closing_) return;
  CloseSocket();
  // on_lost is moved out and the callbacks cleared before the call, so it fires at most once even
  // if it re-enters; Lost after Close reports nothing.
  auto cb = std::move(on_lost);
  on_ready = nullptr;
  on_message = nullptr;
  on_lost = nullptr;
  if (cb) cb(err);
}

}  // namespace orvanta::rtc
