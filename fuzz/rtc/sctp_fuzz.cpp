// SCTP packets from the console, as they come out of DTLS, into an association that is
// already up. Two associations are connected in process; the input is then a list of
// packets for one of them, each preceded by its length in two bytes.
//
// So that the input reaches the chunk handling instead of being dropped at the door:
// - the checksum is not checked (usrsctp's CRC32c offload: no checksum on input or output);
// - the ports are always the association's, and a non-zero verification tag becomes the
//   association's own (a zero tag stays, as an INIT carries it);
// - sequence numbers are relative: a TSN in DATA, I-DATA and FORWARD-TSN counts from the
//   peer's first TSN, the cumulative TSN of a SACK from ours, and the request and response
//   numbers of a RE-CONFIG from the two sides' first request numbers (their first TSNs).

#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rtc/layers/dcep.h"
#include "rtc/layers/sctp.h"

using namespace orvanta::rtc;

namespace {

constexpr size_t kMaxIncoming = 65536;
constexpr uint16_t kPort = 5000;

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Add32(uint8_t* p, uint32_t base) { Put32(p, Get32(p) + base); }

// The first TSN of the first DATA chunk in a packet, if any.
bool FirstDataTsn(std::span<const uint8_t> packet, uint32_t& tsn) {
  size_t at = 12;
  while (at + 4 <= packet.size()) {
    const size_t len = size_t(packet[at + 2]) << 8 | packet[at + 3];
    if (len < 4) return false;
    if (packet[at] == 0 && at + 8 <= packet.size()) {
      tsn = Get32(&packet[at + 4]);
      return true;
    }
    at += (len + 3) & ~size_t(3);
  }
  return false;
}

struct Wire {
  uint32_t peer_tsn = 0, our_tsn = 0, tag = 0;
};

// Makes a fuzzer's packet fit the association (see the top of the file).
void Fit(std::vector<uint8_t>& p, const Wire& w) {
  if (p.size() < 12) return;
  Put32(&p[0], uint32_t(kPort) << 16 | kPort);
  if (Get32(&p[4]) != 0) Put32(&p[4], w.tag);
  size_t at = 12;
  while (at + 4 <= p.size()) {
    const uint8_t type = p[at];
    const size_t len = std::min(size_t(p[at + 2]) << 8 | p[at + 3], p.size() - at);
    if (len < 4) break;
    if ((type == 0 || type == 64 || type == 192 || type == 194) && len >= 8) Add32(&p[at + 4], w.peer_tsn);
    if ((type == 3 || type == 7) && len >= 8) Add32(&p[at + 4], w.our_tsn);  // SACK, SHUTDOWN
    if (type == 130) {
      size_t q = at + 4;
      while (q + 8 <= at + len) {
        const uint16_t ptype = uint16_t(p[q] << 8 | p[q + 1]);
        const size_t plen = size_t(p[q + 2]) << 8 | p[q + 3];
        if (plen < 8) break;
        if (ptype == 16) {
          Add32(&p[q + 4], w.our_tsn);  // a response to our request
        } else {
          Add32(&p[q + 4], w.peer_tsn);  // a request of the peer's
          if (ptype == 13 && q + 16 <= at + len) {
            Add32(&p[q + 8], w.our_tsn);
            Add32(&p[q + 12], w.peer_tsn);
          }
        }
        q += (plen + 3) & ~size_t(3);
      }
    }
    at += (len + 3) & ~size_t(3);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  SctpAssociation ours(io, kPort, kPort, kMaxIncoming), peer(io, kPort, kPort, kMaxIncoming);
  Wire wire;
  bool up = false, peer_up = false, gone = false;
  std::deque<std::vector<uint8_t>> to_ours, to_peer;
  ours.send_packet = [&](std::span<const uint8_t> p) {
    uint32_t tsn;
    if (FirstDataTsn(p, tsn) && wire.our_tsn == 0) wire.our_tsn = tsn;
    to_peer.emplace_back(p.begin(), p.end());
  };
  peer.send_packet = [&](std::span<const uint8_t> p) {
    if (p.size() >= 12 && !gone) {
      uint32_t tsn;
      if (FirstDataTsn(p, tsn) && wire.peer_tsn == 0) wire.peer_tsn = tsn;
      wire.tag = Get32(&p[4]);
    }
    to_ours.emplace_back(p.begin(), p.end());
  };
  ours.on_connected = [&] { up = true; };
  peer.on_connected = [&] { peer_up = true; };
  ours.on_message = [&](uint16_t stream, uint32_t, std::vector<uint8_t> m) {
    if (m.size() > kMaxIncoming || stream >= 1024) std::abort();
  };
  // A reset may name any stream number (usrsctp passes the request's list on as it is);
  // the connection ignores streams it has no channel on.
  ours.on_incoming_reset = [](uint16_t) {};
  ours.on_closed = [&] { gone = true; };
  auto pump = [&](bool to_peer_too) {
    for (int round = 0; round < 64 && (!to_ours.empty() || !to_peer.empty() || io.poll()); ++round) {
      while (!to_ours.empty()) {
        auto p = std::move(to_ours.front());
        to_ours.pop_front();
        ours.HandlePacket(p);
      }
      while (!to_peer.empty()) {
        auto p = std::move(to_peer.front());
        to_peer.pop_front();
        if (to_peer_too) peer.HandlePacket(p);
      }
      io.poll();
    }
  };
  if (ours.Start() || peer.Start()) std::abort();
  static bool offload = (usrsctp_enable_crc32c_offload(), true);
  (void)offload;
  pump(true);
  if (!up || !peer_up) std::abort();
  // One message each way, so that both first TSNs are known.
  const std::vector<uint8_t> hello{'h', 'i'};
  if (peer.Send(0, kPpidString, {}, hello) != SctpAssociation::SendResult::Ok) std::abort();
  if (ours.Send(0, kPpidString, {}, hello) != SctpAssociation::SendResult::Ok) std::abort();
  pump(true);
  if (wire.peer_tsn == 0 || wire.our_tsn == 0) std::abort();
  // From here on only the fuzzer's packets reach our side; the peer's answers are dropped.
  to_ours.clear();
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    const size_t n = std::min<size_t>(size_t(in[0]) << 8 | in[1], in.size() - 2);
    std::vector<uint8_t> packet(in.begin() + 2, in.begin() + 2 + n);
    in = in.subspan(2 + n);
    Fit(packet, wire);
    ours.HandlePacket(packet);
    io.poll();
    to_peer.clear();
    to_ours.clear();
  }
  ours.Close();
  peer.Close();
  io.poll();
  // usrsctp frees closed sockets on its timers; without them the endpoints pile up.
  usrsctp_handle_timers(1000);
  return 0;
}
