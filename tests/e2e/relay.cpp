/*
 * Plays the test's side of a relay. A loopback TCP listener accepts one connection from the
 * scenario script and reads its newline-separated JSON lines on a background io thread. Each
 * parsed line becomes a RelayEvent, queued under mu and announced on cv, where Next and its
 * variants wait for it from the test's thread. Commands go the other way as single JSON lines,
 * written on the io thread while the caller blocks. Listen must run first; Script then tells the
 * script which port to connect to.
 */
#include "tests/e2e/relay.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace orvanta::e2e {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#ifndef OV_E2E_DIR
// Directory of relay_scenario.py, used as given when the build does not define it.
#define OV_E2E_DIR "tests/e2e"
#endif

// Only the io thread touches acceptor, socket and in; events is shared with the test's thread and
// is read or changed only under mu.
struct Relay::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket socket{io};
  asio::streambuf in;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RelayEvent> events;
  uint16_t port = 0;

  void readLine() {
    // n counts the bytes up to and including the newline; the streambuf may already hold more, so
    // only those n bytes are taken and consumed.
    asio::async_read_until(socket, in, '\n', [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(n));
      in.consume(n);
      rapidjson::Document doc;
      doc.Parse(line.c_str(), line.size());
      // A line that is not a JSON object is dropped, but reading still goes on.
      if (!doc.HasParseError() && doc.IsObject()) {
        RelayEvent ev;
        // A missing or non-string member gives an empty string, and a missing or non-int one gives
        // 0, so every field has a value.
        auto str = [&](const char* k) {
          auto it = doc.FindMember(k);
          return it != doc.MemberEnd() && it->value.IsString()
                     ? std::string(it->value.GetString(), it->value.GetStringLength())
                     : std::string();
        };
        auto num = [&](const char* k) {
          auto it = doc.FindMember(k);
          return it != doc.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
        };
        ev.event = str("event");
        ev.conn = num("conn");
        ev.text = str("text");
        ev.code = num("code");
        ev.reason = str("reason");
        auto b = doc.FindMember("binary");
        ev.binary = b != doc.MemberEnd() && b->value.IsBool() && b->value.GetBool();
        {
          std::lock_guard lock(mu);
          events.push_back(std::move(ev));
        }
        cv.notify_all();
      }
      // Re-arms the read; without it only the first line would ever be seen. On an error the chain
      // stops, which lets io.run return once nothing else is pending.
      readLine();
    });
  }
};

Result<std::unique_ptr<Relay>> Relay::Listen() {
  std::unique_ptr<Relay> r(new Relay());
  r->impl_ = std::make_unique<Impl>();
  Impl& m = *r->impl_;
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is read back after listen.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(at.protocol(), ec);
  if (!ec) m.acceptor.bind(at, ec);
  if (!ec) m.acceptor.listen(1, ec);
  if (ec) return Fail("relay: " + ec.message());
  m.port = m.acceptor.local_endpoint().port();
  // Capturing m by reference holds because Impl lives on the heap behind impl_ until the
  // destructor has joined the thread.
  m.acceptor.async_accept(m.socket, [&m](boost::system::error_code e) {
    if (!e) m.readLine();
  });
  m.thread = std::thread([&m] { m.io.run(); });
  return r;
}

// Closing on the io thread keeps every use of the socket on that thread; the cancelled read or
// accept reports an error and does not re-arm, so io.run ends and join returns.
Relay::~Relay() {
  Impl& m = *impl_;
  asio::post(m.io, [&m] {
    boost::system::error_code ec;
    m.socket.shutdown(tcp::socket::shutdown_both, ec);
    m.socket.close(ec);
    m.acceptor.close(ec);
  });
  m.thread.join();
}

// The directory is inserted without JSON escaping; port 40123 and the default limit give
// {"python": "tests/e2e/relay_scenario.py", "relay_port": 40123, "limit": 60}.
std::string Relay::Script(int limit_seconds) const {
  return std::string("{\"python\": \"") + OV_E2E_DIR + "/relay_scenario.py\", \"relay_port\": " +
         std::to_string(impl_->port) + ", \"limit\": " + std::to_string(limit_seconds) + "}";
}

std::optional<RelayEvent> Relay::Next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // The predicate also covers events queued before the wait began and spurious wakeups; on timeout
  // with an empty queue the result is empty.
  if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->events.empty(); })) return std::nullopt;
  RelayEvent ev = std::move(impl_->events.front());
  impl_->events.pop_front();
  return ev;
}

// The deadline is fixed once and each Next gets only what is left: with 10 s and 4 s spent, the
// next wait is at most 6 s. Events that match gives 0 for are consumed and lost.
std::optional<RelayEvent> Relay::NextMatching(const std::function<int(const RelayEvent&)>& match,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<RelayEvent> ev = Next(left);
    if (!ev) return std::nullopt;
    const int m = match(*ev);
    if (m > 0) return ev;
    if (m < 0) return std::nullopt;
  }
}

std::optional<RelayEvent> Relay::NextOf(std::string_view event, std::chrono::milliseconds limit) {
  return NextMatching([&](const RelayEvent& ev) { return ev.event == event ? 1 : 0; }, limit);
}

// A "closed" on the same conn ends the wait at once with nothing, instead of waiting out the
// limit.
std::optional<RelayEvent> Relay::Expect(int conn, std::string_view type, std::chrono::milliseconds limit) {
  return NextMatching(
      [&](const RelayEvent& ev) {
        if (ev.event == "msg" && ev.conn == conn && TypeOf(ev.text) == type) return 1;
        return ev.event == "closed" && ev.conn == conn ? -1 : 0;
      },
      limit);
}

// Builds one JSON line and writes it on the io thread: Close(3, 1000, "bye") gives
// {"conn":3,"close":1000,"reason":"bye"}; drop and pongs take code as a bool; every other key
// takes text as a string.
void Relay::command(int conn, std::string_view key, std::string_view text, int code) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("conn");
  w.Int(conn);
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  if (key == "close") {
    w.Int(code);
    w.Key("reason");
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  } else if (key == "drop" || key == "pongs") {
    w.Bool(code != 0);
  } else {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  }
  w.EndObject();
  // The shared_ptr keeps the line alive inside the posted handler.
  auto line = std::make_shared<std::string>(std::string(buf.GetString(), buf.GetSize()) + "\n");
  Impl& m = *impl_;
  std::promise<void> done;
  asio::post(m.io, [&m, line, &done] {
    boost::system::error_code ec;
    asio::write(m.socket, asio::buffer(*line), ec);
    done.set_value();
  });
  // Blocks until the io thread has written the line, which keeps done valid; write errors are
  // ignored. Calling this from the io thread itself would wait forever.
  done.get_future().wait();
}

void Relay::Send(int conn, std::string_view text) { command(conn, "send", text, 0); }
void Relay::SendBinary(int conn, std::string_view text) { command(conn, "send_binary", text, 0); }
// Each byte becomes two lowercase hex digits, so the bytes C3 28 are sent as "c328" and arrive
// intact even when they are not valid UTF-8.
void Relay::SendTextBytes(int conn, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  command(conn, "send_text_hex", hex, 0);
}
void Relay::Close(int conn, int code, std::string_view reason) { command(conn, "close", reason, code); }
void Relay::Drop(int conn) { command(conn, "drop", {}, 1); }
void Relay::Pongs(int conn, bool answer) { command(conn, "pongs", {}, answer ? 1 : 0); }

std::string TypeOf(std::string_view message) {
  rapidjson::Document doc;
  doc.Parse(message.data(), message.size());
  if (doc.HasParseError() || !doc.IsObject()) return {};
  auto it = doc.FindMember("t");
  // An input that is not a JSON object, or a "t" that is missing or not a string, gives an empty
  // result.
  return it != doc.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// Re-serialises the member, so strings come back quoted: for {"t":"x","d":{"n":5,"s":"a"}}, "n"
// gives 5 and "s" gives "a" with its quotes.
std::string PayloadMember(std::string_view message, std::string_view name) {
  rapidjson::Document doc;
  doc.Parse(message.data(), message.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("d") || !doc["d"].IsObject()) return {};
  const auto& d = doc["d"];
  auto it = d.FindMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size())));
  if (it == d.MemberEnd()) return {};
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  it->value.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace orvanta::e2e
