#include "rtc/layers/udp_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace orvanta::rtc {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Datagram i: its index in the first two bytes, then a size and filling of its own.
std::vector<uint8_t> Datagram(size_t i) {
  std::vector<uint8_t> d(1000 + (i * 37) % 210, uint8_t(i * 13));
  d[0] = uint8_t(i >> 8);
  d[1] = uint8_t(i);
  return d;
}

// More than one system call's worth through a real socket on 127.0.0.1: every datagram
// arrives, in order and whole.
TEST(DatagramBatchTest, LoopbackKeepsOrderAndContent) {
  asio::io_context io;
  udp::socket in(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket out(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  boost::system::error_code ec;
  in.set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
  out.non_blocking(true);
  const Endpoint4 to{in.local_endpoint().address().to_v4().to_uint(), in.local_endpoint().port()};

  constexpr size_t kCount = DatagramBatch::kMaxDatagrams + 36;
  DatagramBatch batch;
  for (size_t i = 0; i < kCount; ++i) batch.Add(to, Datagram(i));
  batch.SendOn(out);
  EXPECT_TRUE(batch.empty());

  std::vector<uint8_t> buf(2048);
  for (size_t i = 0; i < kCount; ++i) {
    udp::endpoint from;
    const size_t n = in.receive_from(asio::buffer(buf), from, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(n)), Datagram(i)) << i;
    EXPECT_EQ(from, out.local_endpoint());
  }
}

#ifdef __linux__
// A batch that the system takes only in part: what each call returns, in order, and the
// datagrams that go out in the end (by index). Of 100 datagrams the first call is offered
// 64 and the next ones the rest from the first one not taken.
TEST(DatagramBatchTest, PartialSendsAndErrors) {
  struct Step {
    int result;  // datagrams taken, or -1 with this errno
    int error = 0;
  };
  auto range = [](size_t from, size_t to) {
    std::vector<size_t> v;
    for (size_t i = from; i < to; ++i) v.push_back(i);
    return v;
  };
  auto cat = [](std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<size_t> sent;
  } cases[] = {
      {"all taken", {{64}, {36}}, range(0, 100)},
      {"fewer than asked, then the rest", {{20}, {64}, {16}}, range(0, 100)},
      {"interrupted before anything went", {{-1, EINTR}, {64}, {36}}, range(0, 100)},
      {"buffer full after 30: the rest is dropped", {{30}, {-1, EAGAIN}}, range(0, 30)},
      {"no buffer space after 70", {{64}, {6}, {-1, ENOBUFS}}, range(0, 70)},
      {"one refused (too large): on with the next", {{10}, {-1, EMSGSIZE}, {53}, {36}},
       cat(range(0, 10), range(11, 100))},
  };
  const Endpoint4 to{0x7f000001, 5004};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramBatch batch;
    for (size_t i = 0; i < 100; ++i) batch.Add(to, Datagram(i));
    size_t call = 0;
    std::vector<size_t> sent;
    batch.SendOn(7, [&](int fd, mmsghdr* msgs, unsigned n, int flags) {
      EXPECT_EQ(fd, 7);
      EXPECT_TRUE(flags & MSG_DONTWAIT);
      EXPECT_LE(n, DatagramBatch::kMaxDatagrams);
      if (call >= c.steps.size()) {
        ADD_FAILURE() << "call " << call << " not expected";
        errno = EAGAIN;
        return -1;
      }
      const Step step = c.steps[call++];
      if (step.result < 0) {
        errno = step.error;
        return -1;
      }
      EXPECT_LE(unsigned(step.result), n);
      for (int i = 0; i < step.result; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        const auto* addr = static_cast<const sockaddr_in*>(h.msg_name);
        EXPECT_EQ(ntohl(addr->sin_addr.s_addr), to.ip);
        EXPECT_EQ(ntohs(addr->sin_port), to.port);
        EXPECT_EQ(h.msg_iovlen, 1u);
        const auto* p = static_cast<const uint8_t*>(h.msg_iov[0].iov_base);
        std::vector<uint8_t> bytes(p, p + h.msg_iov[0].iov_len);
        const size_t index = size_t(bytes[0]) << 8 | bytes[1];
        EXPECT_EQ(bytes, Datagram(index));
        sent.push_back(index);
      }
      return step.result;
    });
    EXPECT_EQ(call, c.steps.size());
    EXPECT_EQ(sent, c.sent);
    EXPECT_TRUE(batch.empty());
  }
}
#endif

}  // namespace
}  // namespace orvanta::rtc
