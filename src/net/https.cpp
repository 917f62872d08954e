#include "net/https.h"

#include <limits>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "net/errors.h"
#include "net/io.h"
#include "net/limited.h"
#include "net/lookup.h"
#include "net/url.h"

namespace orvanta::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kPiece = 16384;

// What the answer may take in all: the body's cap and the allowance for its framing (see
// https.h), at most the maximum.
uint64_t AnswerLimit(uint64_t max_body) {
  const uint64_t allowance = kHeaderLimit + kFramingLimit + max_body / 16;
  return max_body > std::numeric_limits<uint64_t>::max() - allowance ? std::numeric_limits<uint64_t>::max()
                                                                     : max_body + allowance;
}

// One request on its own I/O thread; the caller waits on its PendingOp.
class Request {
 public:
  Request(const Url& url, const GetOptions& options, std::shared_ptr<asio::ssl::context> tls)
      : url_(url), options_(options), tls_(std::move(tls)), stream_(io_, *tls_) {}

  Result<Response> Run(std::stop_token stop, Clock& clock) {
    const MonoTime deadline = clock.Monotonic() + options_.limit;
    std::vector<tcp::endpoint> eps;
    std::vector<std::string> addresses{url_.host};
    if (!url_.ip_literal) {  // the lookup counts towards the limit and ends with stop
      auto found = Lookup({}, url_.host, url_.port, clock, stop, options_.limit);
      if (!found) return Fail(found.error());
      addresses = std::move(*found);
    }
    for (const std::string& a : addresses) {
      error_code ec;
      const auto ip = asio::ip::make_address(a, ec);
      if (!ec) eps.emplace_back(ip, url_.port);
    }
    if (eps.empty()) return Fail("adres " + url_.host + ": geen adressen");
    asio::post(io_, [this, eps = std::move(eps)] { Start(eps); });
    std::thread thread([this] { RunIo(); });
    const PendingOp::End end =
        op_.Await(clock, stop, std::max(Duration::zero(), deadline - clock.Monotonic()));
    if (end != PendingOp::End::kDone) {
      asio::post(io_, [this] {
        error_code ignored;
        // Cancel first: on Windows a close alone may leave a pending read waiting.
        beast::get_lowest_layer(stream_).cancel(ignored);
        beast::get_lowest_layer(stream_).close(ignored);
      });
    }
    Error err = op_.Wait();
    thread.join();
    if (end == PendingOp::End::kTimeout) return Fail(TimeoutError());
    if (end == PendingOp::End::kStopped) return Fail(StoppedError());
    if (err) return Fail(err);
    return std::move(response_);
  }

 private:
  // The I/O thread. An exception out of a handler (Asio's own, such as a select reactor
  // whose loopback socket pair cannot be made again, or one from the caller's sink or
  // status hook) would end the process on this thread: it ends the request instead, and
  // the handlers still queued are dropped with the request.
  void RunIo() {
    try {
      io_.run();
    } catch (...) {
      op_.Complete(CaughtError());
    }
  }

  // The error of a failed read of the answer: past its limits, "antwoord te groot".
  Error ReadError(const error_code& ec) {
    if (stream_.exhausted() || ec == http::error::buffer_overflow || ec == http::error::header_limit) {
      return Error("antwoord te groot", kTooLarge);
    }
    return SystemError(ec);
  }

  void Start(const std::vector<tcp::endpoint>& eps) {
    asio::async_connect(beast::get_lowest_layer(stream_), eps, [this](const error_code& ec, const tcp::endpoint&) {
      if (ec) return op_.Complete(SystemError(ec));
      Handshake();
    });
  }

  void Handshake() {
    SSL* ssl = stream_.next_layer().native_handle();
    if (Error err = PrepareTls(ssl, url_)) return op_.Complete(err);
    stream_.next_layer().async_handshake(asio::ssl::stream_base::client, [this, ssl](const error_code& ec) {
      if (ec) return op_.Complete(HandshakeError(ec, SSL_get_verify_result(ssl), url_.host));
      request_.method(http::verb::get);
      request_.target(url_.target);
      request_.version(11);
      request_.set(http::field::host, url_.HostHeader());
      http::async_write(stream_, request_, [this](const error_code& ec, size_t) {
        if (ec) return op_.Complete(SystemError(ec));
        // ReadBody counts against max_body; the parser gets no limit of its own (an
        // empty optional would refuse every body with a length here). The stream counts
        // the whole answer, framing included.
        parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        stream_.Limit(AnswerLimit(options_.max_body));
        http::async_read_header(stream_, buffer_, parser_, [this](const error_code& ec, size_t) {
          if (ec) return op_.Complete(ReadError(ec));
          response_.status = parser_.get().result_int();
          switch (response_.status) {
            case 301:
            case 302:
            case 303:
            case 307:
            case 308:
              return op_.Complete(Error("geen doorverwijzingen"));
          }
          if (options_.on_status) {
            if (Error err = options_.on_status(response_.status)) return op_.Complete(err);
          }
          ReadBody();
        });
      });
    });
  }

  void ReadBody() {
    if (parser_.is_done()) return op_.Complete({});
    parser_.get().body().data = piece_;
    parser_.get().body().size = kPiece;
    http::async_read(stream_, buffer_, parser_, [this](error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return op_.Complete(ReadError(ec));
      const size_t got = kPiece - parser_.get().body().size;
      response_.body_bytes += got;
      if (response_.body_bytes > options_.max_body) return op_.Complete(Error("antwoord te groot", kTooLarge));
      const std::string_view piece(piece_, got);
      if (options_.sink) {
        if (Error err = options_.sink(piece)) return op_.Complete(err);
      } else {
        response_.body.append(piece);
      }
      ReadBody();
    });
  }

  Url url_;
  const GetOptions& options_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  Limited<asio::ssl::stream<tcp::socket>> stream_;
  // What is read and not yet parsed: a chunk line or the trailers must fit.
  beast::flat_buffer buffer_{kFramingLimit};
  http::request<http::empty_body> request_;
  http::response_parser<http::buffer_body> parser_;
  char piece_[kPiece];
  Response response_;
  PendingOp op_;
};

}  // namespace

Result<Response> HttpsGet(std::string_view address, std::stop_token stop, const GetOptions& options) {
  auto url = ParseUrl(address);
  if (!url) return Fail(url.error());
  if (url->scheme != "https") return Fail("alleen https:// is toegestaan");
  try {
    auto tls = ClientContext(options.test.get());
    if (!tls) return Fail(tls.error());
    // The socket's construction may throw: on Windows, Asio's select reactor begins with
    // a socket pair over loopback, which a machine without loopback cannot make.
    auto request = std::make_unique<Request>(*url, options, *tls);
    return request->Run(stop, options.clock != nullptr ? *options.clock : SystemClock());
  } catch (...) {
    return Fail(CaughtError());
  }
}

}  // namespace orvanta::net
