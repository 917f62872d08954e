#pragma once
// The TLS connection to a TURN server (turns:): TCP connect and handshake without
// blocking, on the owner's io_context; the server's certificate verified like every TLS
// connection of the program (chain, host name, SNI); TURN messages framed on the stream.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "rtc/layers/net_util.h"
#include "rtc/layers/turn_stream.h"

namespace orvanta::net {
class TestTrust;
}

namespace orvanta::rtc {

class TurnTlsConnection : public std::enable_shared_from_this<TurnTlsConnection> {
 public:
  // host: the server's name or IPv4 address as its URL gives it; the certificate must
  // carry it. trust: tests only (a CA of their own beside the system's roots).
  static Result<std::shared_ptr<TurnTlsConnection>> Make(boost::asio::io_context& io, std::string host,
                                                        const net::TestTrust* trust);
  ~TurnTlsConnection();
  TurnTlsConnection(const TurnTlsConnection&) = delete;
  TurnTlsConnection& operator=(const TurnTlsConnection&) = delete;

  // Called on the io_context's thread; none of them after Close.
  std::function<void()> on_ready;                                 // the handshake is done
  std::function<void(std::span<const uint8_t>)> on_message;        // STUN or ChannelData, unpadded
  std::function<void(const Error&)> on_lost;                      // failed or dropped; once

  // Connects to the server's address; the connection and the handshake must be done
  // within the time given.
  void Start(const Endpoint4& server, std::chrono::milliseconds timeout);
  // Queues one TURN message (ChannelData is padded). Messages given before the handshake
  // is done wait for it; a message that would overfill the queue is dropped, as a datagram
  // would be.
  void Send(std::span<const uint8_t> message);
  // Writes what is queued, then close_notify, then closes the socket, without waiting
  // (or, behind a write still in flight, within a second). No callback afterwards.
  void Close();

  bool ready() const { return ready_; }
  // The connection's local address (once ready).
  const Endpoint4& local() const { return local_; }

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  TurnTlsConnection(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> ctx, std::string host);

  void OnConnected(const boost::system::error_code& ec);
  void OnHandshake(const boost::system::error_code& ec);
  void StartRead();
  void StartWrite();
  void MaybeShutdown();
  void Shutdown();
  void CloseSocket();
  void Lost(const Error& err);

  std::shared_ptr<boost::asio::ssl::context> ctx_;  // outlives the stream
  Stream stream_;
  boost::asio::steady_timer timer_;
  std::string host_;
  Endpoint4 local_;
  TurnStreamReader reader_;
  std::vector<uint8_t> read_buf_;
  std::vector<uint8_t> queued_, writing_;
  bool started_ = false, ready_ = false, reading_ = false, closing_ = false, shutting_down_ = false;
  bool done_ = false;  // lost or closed: the socket is closed and nothing more is reported
};

}  // namespace orvanta::rtc
