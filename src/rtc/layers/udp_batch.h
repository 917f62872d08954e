#pragma once
// Datagrams through one UDP socket by the batch, so that a burst costs few system calls:
// outgoing ones are collected and handed to the system together (sendmmsg where the
// system has it, one call each elsewhere); incoming ones are taken as they have arrived
// (recvmmsg, or one non-blocking call each until none is left). Used on the owner's
// I/O thread only.
//
// Windows has no batch send that fits an unconnected socket and that Wine runs: WSASendMsg
// takes one datagram; the send offload (UDP_SEND_MSG_SIZE) cuts one buffer into segments
// of one size for one address, and Wine refuses the option; registered I/O defers many
// sends into one call but needs a socket, buffers and queues of its own, and Wine has
// none of it; TransmitPackets needs a connected socket. So there each datagram is sent
// by a call of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "rtc/layers/net_util.h"

namespace orvanta::rtc {

class DatagramBatch {
 public:
  static constexpr size_t kMaxDatagrams = 64;

  bool empty() const { return entries_.empty(); }
  bool full() const { return entries_.size() >= kMaxDatagrams; }
  // Keeps a copy of the datagram until SendOn.
  void Add(const Endpoint4& to, std::span<const uint8_t> datagram);
  // Sends what was added, in order, and empties the batch. What the socket does not take
  // now is dropped, as the network would: a datagram the system refuses (an unreachable
  // address, too large), and once its buffer is full (EAGAIN, ENOBUFS) the rest.
  void SendOn(boost::asio::ip::udp::socket& socket);
#ifdef __linux__
  // The same through `send_many`, which keeps sendmmsg's contract (the number sent, or -1
  // and errno); tests stand in for the system with it.
  using SendMany = std::function<int(int fd, struct mmsghdr* msgs, unsigned n, int flags)>;
  void SendOn(int fd, const SendMany& send_many);
#endif

 private:
  struct Entry {
    Endpoint4 to;
    size_t offset = 0, size = 0;
  };
  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
};

class DatagramReader {
 public:
  using Sink = std::function<void(const Endpoint4& from, std::span<const uint8_t> datagram)>;
  // Largest datagram taken whole; a longer one is dropped.
  static constexpr size_t kMaxDatagram = 16384;

  // Hands each datagram that has arrived to `sink`, at most `limit` of them, until none
  // is left or `stop` says so. Returns what ended the reading: would_block when nothing
  // more has arrived, empty at the limit or stop, or the socket's error.
  boost::system::error_code ReadAvailable(boost::asio::ip::udp::socket& socket, const Sink& sink,
                                          const std::function<bool()>& stop, size_t limit = 256);

 private:
  std::vector<uint8_t> buffer_;
};

// Errors after which a UDP socket is still worth reading: an ICMP error reported on a
// later receive (Windows does this), a datagram too large, or nothing there yet.
bool TransientReceiveError(const boost::system::error_code& ec);

}  // namespace orvanta::rtc
