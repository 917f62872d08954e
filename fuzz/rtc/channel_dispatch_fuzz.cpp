// Data-channel messages as SCTP hands them to the connection: DCEP open and ack, string,
// binary and the two empty PPIDs, and any other PPID, on any stream. The input is a list
// of messages: two bytes of stream, one byte of PPID, two bytes of length, then the bytes.
// Every channel opened must be announced once with its label and open before its first
// message; every message for an open channel must reach that channel's handler, in order,
// with its kind and contents (empty for the empty PPIDs); nothing else may arrive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <span>
#include <vector>

#include "rtc/impl/connection.h"
#include "rtc/layers/dcep.h"
#include "rtc/peer_connection.h"

namespace orvanta::rtc {

struct PeerConnectionTestAccess {
  struct Message {
    uint16_t stream;
    uint32_t ppid;
    std::vector<uint8_t> data;
  };
  static Error Deliver(PeerConnectionImpl& pc, std::vector<Message> messages) {
    return pc.RunOnIo([&] {
      for (auto& m : messages) pc.OnSctpMessage(m.stream, m.ppid, std::move(m.data));
      return Error();
    });
  }
};

}  // namespace orvanta::rtc

using namespace orvanta::rtc;

namespace {

struct Seen {
  bool binary;
  std::vector<uint8_t> data;
  bool operator==(const Seen&) const = default;
};

void Fail(const char* what) {
  std::fprintf(stderr, "channel dispatch: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What the dispatch must do, worked out beside it.
  std::vector<PeerConnectionTestAccess::Message> messages;
  std::map<uint16_t, std::vector<Seen>> expected;
  std::map<uint16_t, std::string> labels;
  size_t total = 0;
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 5) {
    const uint16_t stream = uint16_t(in[0] << 8 | in[1]);
    const uint32_t ppid = in[2];
    const size_t n = std::min<size_t>(size_t(in[3]) << 8 | in[4], in.size() - 5);
    std::vector<uint8_t> bytes(in.begin() + 5, in.begin() + 5 + n);
    in = in.subspan(5 + n);
    const bool open = expected.count(stream) > 0;
    if (ppid == kPpidDcep) {
      if (!open && !bytes.empty() && bytes[0] == kDcepOpen) {
        if (auto parsed = ParseDcepOpen(bytes)) {
          expected[stream];
          labels[stream] = parsed->label;
        }
      }
    } else if (open && (ppid == kPpidString || ppid == kPpidBinary)) {
      expected[stream].push_back({ppid == kPpidBinary, bytes});
      ++total;
    } else if (open && (ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty)) {
      expected[stream].push_back({ppid == kPpidBinaryEmpty, {}});
      ++total;
    }
    messages.push_back({stream, ppid, std::move(bytes)});
  }

  auto pc = PeerConnection::Create({});
  if (!pc) Fail("no connection");
  std::mutex mu;
  std::map<uint16_t, std::vector<Seen>> seen;
  size_t count = 0, opened = 0;
  std::set<uint16_t> open_fired;
  std::promise<void> all, closed;
  if (total == 0) all.set_value();
  (*pc)->on_state([&](PeerConnectionState s) {
    if (s == PeerConnectionState::Closed) closed.set_value();
  });
  (*pc)->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
    std::lock_guard lock(mu);
    if (!expected.count(ch->id()) || seen.count(ch->id())) Fail("unexpected channel");
    if (ch->label() != labels[ch->id()]) Fail("label changed");
    seen[ch->id()];
    ++opened;
    const uint16_t id = ch->id();
    ch->on_open([&, id] {
      std::lock_guard lock(mu);
      if (!open_fired.insert(id).second) Fail("opened twice");
    });
    ch->on_message([&, id](const DataChannelMessage& m) {
      std::lock_guard lock(mu);
      if (!open_fired.count(id)) Fail("message before open");
      seen[id].push_back({m.binary, m.data});
      if (++count == total) all.set_value();
      if (count > total) Fail("more messages than sent");
    });
  });
  if (PeerConnectionTestAccess::Deliver(static_cast<PeerConnectionImpl&>(**pc), std::move(messages))) Fail("i/o thread gone");
  if (all.get_future().wait_for(std::chrono::seconds(15)) != std::future_status::ready) Fail("messages lost");
  (*pc)->close();
  if (closed.get_future().wait_for(std::chrono::seconds(15)) != std::future_status::ready) Fail("close hangs");
  std::lock_guard lock(mu);
  if (opened != expected.size()) Fail("channels lost");
  if (seen != expected) Fail("messages changed or out of order");
  return 0;
}
