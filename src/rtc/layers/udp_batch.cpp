/*
 * Sends and receives UDP datagrams in batches. DatagramBatch::Add packs each datagram into one
 * byte vector, with an Entry for its address, offset and size. SendOn builds sendmmsg headers in
 * groups of at most kMaxDatagrams on Linux, or calls send_to once per datagram elsewhere; it
 * empties the batch either way. DatagramReader::ReadAvailable fills fixed slots of its buffer
 * through recvmmsg, or makes one receive_from at a time, and hands each datagram to the sink.
 */
#include "rtc/layers/udp_batch.h"

#include <boost/asio/error.hpp>

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace orvanta::rtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// With kMaxDatagram slots this makes a 16 × 16384 = 256 KiB receive buffer.
constexpr size_t kReadSlots = 16;  // datagrams taken by one system call

#ifdef __linux__
sockaddr_in ToSockaddr(const Endpoint4& ep) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Endpoint4 holds host order; the socket address needs network order.
  a.sin_addr.s_addr = htonl(ep.ip);
  a.sin_port = htons(ep.port);
  return a;
}
#else
udp::endpoint ToAsio(const Endpoint4& ep) { return udp::endpoint(asio::ip::address_v4(ep.ip), ep.port); }
#endif

}  // namespace

void DatagramBatch::Add(const Endpoint4& to, std::span<const uint8_t> datagram) {
  // Offsets are kept rather than pointers, because bytes_ may reallocate as later datagrams are
  // added.
  entries_.push_back({to, bytes_.size(), datagram.size()});
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
}

void DatagramBatch::SendOn(udp::socket& socket) {
#ifdef __linux__
  SendOn(socket.native_handle(), [](int fd, mmsghdr* msgs, unsigned n, int flags) { return ::sendmmsg(fd, msgs, n, flags); });
#else
  // Errors are ignored, so a datagram the socket refuses is dropped and the rest are still sent.
  for (const Entry& e : entries_) {
    boost::system::error_code ec;
    socket.send_to(asio::buffer(bytes_.data() + e.offset, e.size), ToAsio(e.to), 0, ec);
  }
  entries_.clear();
  bytes_.clear();
#endif
}

#ifdef __linux__
void DatagramBatch::SendOn(int fd, const SendMany& send_many) {
  // msgs point into iov and addrs, so all three live for the whole loop.
  mmsghdr msgs[kMaxDatagrams];
  iovec iov[kMaxDatagrams];
  sockaddr_in addrs[kMaxDatagrams];
  size_t done = 0;
  while (done < entries_.size()) {
    // 100 entries give one group of 64, then one of 36, if everything is taken.
    size_t n = std::min(entries_.size() - done, kMaxDatagrams);
    for (size_t i = 0; i < n; ++i) {
      const Entry& e = entries_[done + i];
      addrs[i] = ToSockaddr(e.to);
      iov[i] = {bytes_.data() + e.offset, e.size};
      // Zeroing clears the fields not set below, such as control data and flags.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Fewer sent than asked: the call is repeated from the first one not sent, which then
    // reports its error.
    int sent = send_many(fd, msgs, unsigned(n), MSG_DONTWAIT);
    if (sent < 0) {
      // EINTR retries the same group, since nothing was sent.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;  // full: the rest is dropped
      // Counting the failed datagram as sent makes the next call start after it: 10 taken, then
      // EMSGSIZE, and index 10 is passed over.
      sent = 1;  // this one fails (unreachable, too large): on with the next
    }
    // The next group is rebuilt from done, so entries the call did not take are offered again.
    done += size_t(sent);
  }
  // The batch is emptied whether everything went or the rest was dropped.
  entries_.clear();
  bytes_.clear();
}
#endif

bool TransientReceiveError(const boost::system::error_code& ec) {
  // An empty code also counts, so a caller can pass any receive result.
  return !ec || ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
         ec == asio::error::message_size || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable || ec == asio::error::would_block || ec == asio::error::try_again;
}

boost::system::error_code DatagramReader::ReadAvailable(udp::socket& socket, const Sink& sink,
                                                        const std::function<bool()>& stop, size_t limit) {
  size_t taken = 0;
#ifdef __linux__
  // Slot i starts at i × kMaxDatagram; a datagram longer than its slot comes back with MSG_TRUNC.
  buffer_.resize(kReadSlots * kMaxDatagram);
  mmsghdr msgs[kReadSlots];
  iovec iov[kReadSlots];
  sockaddr_in addrs[kReadSlots];
  while (taken < limit) {
    size_t n = std::min(kReadSlots, limit - taken);
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {buffer_.data() + i * kMaxDatagram, kMaxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT keeps the call from blocking whatever the socket's mode.
    int got = ::recvmmsg(socket.native_handle(), msgs, unsigned(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      boost::system::error_code ec(errno, boost::system::system_category());
      if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
      if (!TransientReceiveError(ec)) return ec;
      // Counting the error keeps a run of such errors bounded by limit.
      ++taken;  // an ICMP error counts against the limit
      continue;
    }
    for (int i = 0; i < got; ++i) {
      // stop is checked before each datagram; the rest of this group is then not handed on.
      if (stop()) return {};
      const msghdr& h = msgs[i].msg_hdr;
      // A truncated datagram or a non-IPv4 sender is passed over but still counts toward taken.
      if ((h.msg_flags & MSG_TRUNC) || addrs[i].sin_family != AF_INET) continue;
      Endpoint4 from{ntohl(addrs[i].sin_addr.s_addr), ntohs(addrs[i].sin_port)};
      sink(from, std::span<const uint8_t>(buffer_.data() + size_t(i) * kMaxDatagram, msgs[i].msg_len));
    }
    taken += size_t(got);
    // Fewer than asked means the receive queue is empty.
    if (size_t(got) < n) return asio::error::would_block;  // all that there was
  }
  return {};
#else
  // 65536 bytes hold any UDP payload, so this path takes each datagram whole.
  buffer_.resize(65536);
  while (taken < limit) {
    if (stop()) return {};
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = socket.receive_from(asio::buffer(buffer_), from, 0, ec);
    // Each call counts toward limit, error or not.
    ++taken;
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) return asio::error::would_block;
      if (!TransientReceiveError(ec)) return ec;
      continue;
    }
    // Only IPv4 senders reach the sink.
    if (!from.address().is_v4()) continue;
    sink(Endpoint4{from.address().to_v4().to_uint(), from.port()}, std::span<const uint8_t>(buffer_.data(), n));
  }
  return {};
#endif
}

}  // namespace orvanta::rtc
