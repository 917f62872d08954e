// ICE connectivity checks as the console sends them, into the agent's check handling:
// binding requests (credentials, integrity, role attributes, USE-CANDIDATE, priority),
// responses to the agent's own checks, and other datagrams. The agent gathers its host
// candidates with loopback included; the only remote candidate is this target's socket
// on 127.0.0.1, so every datagram stays on loopback.
//
// The input is a list of steps: one byte of kind and flags, two bytes of length, then
// the step's bytes.
//   kind 0: a binding request from the console, built from the flags and bytes;
//   kind 1: an answer to the agent's latest check, built from the flags and bytes;
//   kind 2: a datagram as it stands;
//   kind 3: a short wait for the agent's timers (checks are paced in real time).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtc/layers/ice_agent.h"
#include "rtc/layers/stun.h"

using namespace orvanta::rtc;
using boost::asio::ip::udp;

namespace {

constexpr std::string_view kUfrag = "cons";
constexpr std::string_view kPwd = "console-password-for-fuzz";
constexpr int kMaxWaits = 3;

struct Reader {
  std::span<const uint8_t> in;
  uint8_t U8() {
    if (in.empty()) return 0;
    uint8_t v = in[0];
    in = in.subspan(1);
    return v;
  }
  uint64_t U64(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | U8();
    return v;
  }
};

TransactionId Tid(Reader& r) {
  TransactionId tid;
  for (auto& b : tid) b = r.U8();
  return tid;
}

// Flags: bit 0 a wrong USERNAME, bits 1-2 the integrity (right key, wrong key, none),
// bit 3 USE-CANDIDATE, bit 4 ICE-CONTROLLING, bit 5 ICE-CONTROLLED; bytes left over
// make one more attribute (two bytes of type, then its value).
std::vector<uint8_t> Request(uint8_t flags, Reader r, const std::string& local_ufrag, const std::string& local_pwd) {
  StunMessage req(stun::kBinding, StunClass::Request, Tid(r));
  if (flags & 1) {
    std::string name;
    for (int n = r.U8() % 32; n > 0; --n) name.push_back(char(r.U8()));
    req.AddString(stun::kUsername, name);
  } else {
    req.AddString(stun::kUsername, local_ufrag + ":" + std::string(kUfrag));
  }
  req.AddU32(stun::kPriority, uint32_t(r.U64(4)));
  if (flags & 8) req.AddEmpty(stun::kUseCandidate);
  if (flags & 16) req.AddU64(stun::kIceControlling, r.U64(8));
  if (flags & 32) req.AddU64(stun::kIceControlled, r.U64(8));
  if (r.in.size() >= 2) {
    const uint16_t type = uint16_t(r.U64(2));
    req.AddBytes(type, r.in);
  }
  switch ((flags >> 1) & 3) {
    case 0: return req.Encode(AsBytes(local_pwd), true);
    case 1: return req.Encode(AsBytes("wrong"), true);
    default: return req.Encode({}, true);
  }
}

// Flags: bit 0 an error response (code from the bytes), bits 1-2 the integrity as above,
// bit 3 a transaction id from the bytes instead of the check's, bit 4 XOR-MAPPED-ADDRESS.
std::vector<uint8_t> Answer(uint8_t flags, Reader r, const TransactionId& check) {
  const TransactionId tid = (flags & 8) ? Tid(r) : check;
  StunMessage resp(stun::kBinding, (flags & 1) ? StunClass::Error : StunClass::Success, tid);
  if (flags & 1) resp.AddErrorCode(300 + int(r.U64(2) % 400), "x");
  if (flags & 16) resp.AddXorAddress(stun::kXorMappedAddress, Endpoint4{uint32_t(r.U64(4)), uint16_t(r.U64(2))});
  switch ((flags >> 1) & 3) {
    case 0: return resp.Encode(AsBytes(kPwd), true);
    case 1: return resp.Encode(AsBytes("wrong"), true);
    default: return resp.Encode({}, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  IceSettings settings;
  settings.include_loopback = true;
  IceAgent agent(io, settings, std::nullopt);
  std::optional<Endpoint4> target;
  bool connected = false;
  agent.on_candidate = [&](std::optional<Candidate> c) {
    if (c && c->type == "host" && c->address == "127.0.0.1") target = Endpoint4{0x7f000001, c->port};
  };
  agent.on_state = [&](IceState s) { connected = s == IceState::Connected; };
  agent.on_packet = [](std::span<const uint8_t>) {};

  udp::socket console(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  console.non_blocking(true);
  agent.SetRemoteCredentials(std::string(kUfrag), std::string(kPwd));
  agent.Gather();
  for (int i = 0; i < 100 && !target; ++i) io.run_for(std::chrono::milliseconds(10));
  if (!target) std::abort();
  Candidate mine;
  mine.foundation = "1";
  mine.priority = 2130706431;
  mine.address = "127.0.0.1";
  mine.port = console.local_endpoint().port();
  mine.type = "host";
  agent.AddRemoteCandidate(mine);
  const udp::endpoint to(boost::asio::ip::address_v4(target->ip), target->port);

  std::optional<TransactionId> check;  // the agent's latest check to us
  std::vector<uint8_t> buffer(2048);
  auto drain = [&] {
    io.poll();
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = console.receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      auto msg = StunMessage::Parse(std::span(buffer.data(), n));
      if (msg && msg->cls == StunClass::Request) check = msg->tid;
    }
  };
  auto send = [&](std::span<const uint8_t> datagram) {
    boost::system::error_code ec;
    console.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    // The agent reads it on its next turn of the loop.
    for (int i = 0; i < 3; ++i) io.poll();
    drain();
  };

  int waits = 0;
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    const uint8_t kind = in[0] & 3, flags = in[0] >> 2;
    const size_t n = std::min<size_t>(size_t(in[1]) << 8 | in[2], in.size() - 3);
    Reader step{in.subspan(3, n)};
    in = in.subspan(3 + n);
    switch (kind) {
      case 0: send(Request(flags, step, agent.local_ufrag(), agent.local_pwd())); break;
      case 1:
        if (check) send(Answer(flags, step, *check));
        break;
      case 2: send(step.in); break;
      case 3:
        if (waits++ < kMaxWaits) {
          io.run_for(std::chrono::milliseconds(60));
          drain();
        }
        break;
    }
  }
  // Data goes out only on a selected pair, and there only to this target's socket.
  const uint8_t media[] = {0x80, 0x60, 0, 1};
  const bool sent = !agent.Send(media);
  if (sent != agent.SelectedPair().has_value()) std::abort();
  bool arrived = false;
  for (int i = 0; sent && !arrived && i < 200; ++i) {
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = console.receive_from(boost::asio::buffer(buffer), from, 0, ec);
    if (ec) {
      io.run_for(std::chrono::milliseconds(5));
      continue;
    }
    arrived = n == sizeof media && std::equal(media, media + n, buffer.begin());
  }
  if (sent && !arrived) std::abort();
  (void)connected;
  agent.Close();
  io.poll();
  return 0;
}
