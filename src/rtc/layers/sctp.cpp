#include "rtc/layers/sctp.h"

#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rtc/layers/crc32c.h"

namespace orvanta::rtc {
namespace {

constexpr uint32_t kPathMtu = 1150;  // leaves room for DTLS, UDP and IPv4 headers under 1200
constexpr int kSendBufferBytes = 1024 * 1024;
// The receive buffer is the window the peer may fill before it hears from us. It stays at
// half of what the ICE agent's UDP sockets hold (they ask for 1 MiB; Linux, and Wine on
// it, counts each datagram there at about twice its size), so that a burst waits in the
// socket while our reader is late instead of overflowing it: with a window as large as
// the socket, a console's upload into the Windows build under Wine lost datagrams by the
// thousand on a busy machine and crawled along on retransmissions.
constexpr int kReceiveBufferBytes = 512 * 1024;
constexpr uint16_t kStreams = 1024;
constexpr auto kTick = std::chrono::milliseconds(10);

using PacketSink = std::shared_ptr<std::function<void(std::span<const uint8_t>)>>;

// usrsctp calls back with the address we registered: a number, looked up here, so a
// late call for a closed association finds nothing. usrsctp makes these calls holding its
// own locks, so registry_mu is never held while calling into usrsctp (that made a cycle
// with usrsctp's address and association locks: a destruction deregistering, another
// connection's close sending its abort, a third thread's timers).
struct Entry {
  std::weak_ptr<SctpAssociation::Impl> impl;  // empty once closed
  boost::asio::io_context* io;
  PacketSink sink;
  std::shared_ptr<std::atomic<bool>> poll_posted;
};
std::mutex registry_mu;
std::unordered_map<uintptr_t, Entry>& Registry() {
  static auto* map = new std::unordered_map<uintptr_t, Entry>();
  return *map;
}
uintptr_t next_id = 1;

// The association stays alive while the caller uses it, even when a callback it makes
// destroys its owner.
std::shared_ptr<SctpAssociation::Impl> Find(uintptr_t id) {
  std::lock_guard lock(registry_mu);
  auto it = Registry().find(id);
  return it == Registry().end() ? nullptr : it->second.impl.lock();
}

int ConnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  // usrsctp leaves the checksum to us (see InitOnce); the buffer is its own copy.
  std::span<uint8_t> writable(static_cast<uint8_t*>(buffer), length);
  SealSctpChecksum(writable);
  std::span<const uint8_t> packet(writable);
  // usrsctp calls from whichever thread drives it: mostly the owner's, in a send or a
  // received packet, where the packet goes on at once; from another connection's timer
  // tick it is handed over to the owner's thread. The hand-over happens under the lock:
  // the owner removes the entry before its io_context may go.
  PacketSink sink;
  {
    std::lock_guard lock(registry_mu);
    auto it = Registry().find(reinterpret_cast<uintptr_t>(addr));
    if (it == Registry().end()) return 0;
    boost::asio::io_context& io = *it->second.io;
    sink = it->second.sink;
    if (!io.get_executor().running_in_this_thread()) {
      boost::asio::post(io, [sink, copy = std::vector<uint8_t>(packet.begin(), packet.end())] {
        if (*sink) (*sink)(copy);
      });
      return 0;
    }
  }
  if (*sink) (*sink)(packet);
  return 0;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, ConnOutput, nullptr);
    // The checksum is made and tested here, with the processor's crc32 instruction, instead
    // of by usrsctp's table code, a tenth of the data path's time.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_blackhole(2);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
  });
}

// usrsctp keeps one set of timers for the process; whichever association's tick comes
// first advances them by the real time that passed.
void DriveTimers() {
  static std::mutex mu;
  static auto last = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
  if (ms <= 0) return;
  last += std::chrono::milliseconds(ms);
  usrsctp_handle_timers(uint32_t(ms));
}

}  // namespace

struct SctpAssociation::Impl : std::enable_shared_from_this<Impl> {
  Impl(boost::asio::io_context& io) : io(io), tick(io) {}
  boost::asio::io_context& io;
  SctpAssociation* outer = nullptr;
  uintptr_t id = 0;
  struct socket* sock = nullptr;
  uint16_t local_port = 0, remote_port = 0;
  size_t max_incoming = 0;
  bool opened = false, started = false, connected = false, closed = false;
  Error open_error;  // of Open, kept for Start
  boost::asio::steady_timer tick;
  PacketSink sink = std::make_shared<std::function<void(std::span<const uint8_t>)>>();
  std::vector<uint8_t> partial;
  bool dropping = false, paused = false;
  size_t unacknowledged = 0;  // see unacknowledged_bytes
  std::vector<uint8_t> read_buffer = std::vector<uint8_t>(65536);
  std::shared_ptr<std::atomic<bool>> poll_posted = std::make_shared<std::atomic<bool>>(false);

  void Tick() {
    tick.expires_after(kTick);
    // A tick that had already expired still runs after the cancel, also when the
    // association has been destroyed in the meantime.
    tick.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed) return;
      DriveTimers();
      self->Tick();
    });
  }

  // Reads what has arrived, unless paused: then it waits in usrsctp's receive buffer, and
  // as that fills, the window we announce closes and the peer stops sending.
  void Poll() {
    while (!closed && sock && !paused) {
      sctp_rcvinfo info{};
      socklen_t info_len = sizeof info;
      unsigned int info_type = 0;
      int flags = 0;
      sockaddr_conn from{};
      socklen_t from_len = sizeof from;
      ssize_t n = usrsctp_recvv(sock, read_buffer.data(), read_buffer.size(), reinterpret_cast<sockaddr*>(&from),
                                &from_len, &info, &info_len, &info_type, &flags);
      if (n < 0) break;  // nothing more now (or an error, which the association reports)
      if (n == 0) {
        Lost();
        return;
      }
      Receive(std::vector<uint8_t>(read_buffer.begin(), read_buffer.begin() + n), info, flags);
    }
    if (!closed && sock && (usrsctp_get_events(sock) & SCTP_EVENT_WRITE) && outer && outer->on_writable) {
      outer->on_writable();
    }
  }

  void Receive(std::vector<uint8_t> data, sctp_rcvinfo info, int flags) {
    if (closed || !outer) return;
    if (flags & MSG_NOTIFICATION) {
      Notification(data);
      return;
    }
    if (!dropping) {
      if (partial.size() + data.size() > max_incoming) {
        dropping = true;
        partial.clear();
      } else {
        partial.insert(partial.end(), data.begin(), data.end());
      }
    }
    if (!(flags & MSG_EOR)) return;
    bool drop = dropping;
    dropping = false;
    std::vector<uint8_t> message = std::move(partial);
    partial.clear();
    if (!drop && outer->on_message) outer->on_message(info.rcv_sid, ntohl(info.rcv_ppid), std::move(message));
  }

  void Notification(const std::vector<uint8_t>& data) {
    if (data.size() < sizeof(sctp_notification::sctp_tlv)) return;
    sctp_notification::sctp_tlv header;
    std::memcpy(&header, data.data(), sizeof header);
    switch (header.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        if (data.size() < sizeof(sctp_assoc_change)) return;
        sctp_assoc_change change;
        std::memcpy(&change, data.data(), sizeof change);
        if (change.sac_state == SCTP_COMM_UP) {
          if (!connected) {
            connected = true;
            if (outer->on_connected) outer->on_connected();
          }
        } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
                   change.sac_state == SCTP_CANT_STR_ASSOC) {
          Lost();
        }
        break;
      }
      case SCTP_STREAM_RESET_EVENT: {
        if (data.size() < sizeof(sctp_stream_reset_event)) return;
        sctp_stream_reset_event event;
        std::memcpy(&event, data.data(), sizeof event);
        if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ||
            (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) {
          if (outer->on_writable) outer->on_writable();  // a pending reset may be retried
          return;
        }
        size_t count = (std::min<size_t>(event.strreset_length, data.size()) - sizeof event) / sizeof(uint16_t);
        for (size_t i = 0; i < count && outer; ++i) {
          uint16_t stream;
          std::memcpy(&stream, data.data() + sizeof event + i * sizeof stream, sizeof stream);
          if (outer->on_incoming_reset) outer->on_incoming_reset(stream);
        }
        break;
      }
      case SCTP_SENDER_DRY_EVENT:
        unacknowledged = 0;
        if (outer->on_writable) outer->on_writable();
        break;
      default:
        break;
    }
  }

  void Lost() {
    if (closed) return;
    auto* o = outer;
    Shutdown();
    if (o && o->on_closed) o->on_closed();
  }

  void Shutdown() {
    if (closed) return;
    closed = true;
    outer = nullptr;
    tick.cancel();
    if (sock) {
      usrsctp_close(sock);  // aborts; the ABORT still goes out through the sink
      sock = nullptr;
    }
    std::lock_guard lock(registry_mu);
    auto it = Registry().find(id);
    if (it != Registry().end()) it->second.impl.reset();
  }
};

namespace {

// usrsctp tells of readable data, room to write and errors; the work is done on the
// owner's thread, where reading may be paused.
void Upcall(struct socket*, void* arg, int) {
  uintptr_t id = reinterpret_cast<uintptr_t>(arg);
  std::lock_guard lock(registry_mu);
  auto it = Registry().find(id);
  if (it == Registry().end() || it->second.poll_posted->exchange(true)) return;
  boost::asio::post(*it->second.io, [id, posted = it->second.poll_posted] {
    posted->store(false);
    if (auto impl = Find(id)) impl->Poll();
  });
}

template <typename T>
bool SetOpt(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, socklen_t(sizeof value)) == 0;
}

}  // namespace

SctpAssociation::SctpAssociation(boost::asio::io_context& io, uint16_t local_port, uint16_t remote_port,
                                 size_t max_incoming)
    : impl_(std::make_shared<Impl>(io)) {
  InitOnce();  // here at the latest, well before Start, which runs when DTLS has just connected
  impl_->outer = this;
  impl_->local_port = local_port;
  impl_->remote_port = remote_port;
  impl_->max_incoming = max_incoming;
}

SctpAssociation::~SctpAssociation() {
  impl_->Shutdown();
  if (!impl_->id) return;
  {
    std::lock_guard lock(registry_mu);
    Registry().erase(impl_->id);
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(impl_->id));
}

bool SctpAssociation::connected() const { return impl_->connected && !impl_->closed; }

size_t SctpAssociation::unacknowledged_bytes() const { return impl_->unacknowledged; }

void SctpAssociation::Prepare() { InitOnce(); }

Error SctpAssociation::Open() {
  auto& s = *impl_;
  if (!s.opened && !s.closed) {
    s.opened = true;
    s.open_error = MakeSocket();
  }
  return s.open_error;
}

Error SctpAssociation::MakeSocket() {
  auto& s = *impl_;
  *s.sink = send_packet;
  {
    std::lock_guard lock(registry_mu);
    s.id = next_id++;
    Registry()[s.id] = Entry{impl_, &s.io, s.sink, s.poll_posted};
  }
  usrsctp_register_address(reinterpret_cast<void*>(s.id));
  s.sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s.sock) return Error("sctp-socket niet te maken");
  usrsctp_set_non_blocking(s.sock, 1);
  usrsctp_set_upcall(s.sock, Upcall, reinterpret_cast<void*>(s.id));
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  int on = 1, send_buffer = kSendBufferBytes, receive_buffer = kReceiveBufferBytes;
  bool ok = SetOpt(s.sock, SOL_SOCKET, SO_LINGER, lg) && SetOpt(s.sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            SetOpt(s.sock, IPPROTO_SCTP, SCTP_NODELAY, on) && SetOpt(s.sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            SetOpt(s.sock, IPPROTO_SCTP, SCTP_INITMSG, init) && SetOpt(s.sock, SOL_SOCKET, SO_SNDBUF, send_buffer) &&
            SetOpt(s.sock, SOL_SOCKET, SO_RCVBUF, receive_buffer);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    ok = ok && SetOpt(s.sock, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  if (!ok) return Error("sctp-opties niet in te stellen");
  sockaddr_conn addr{};
  addr.sconn_family = AF_CONN;
  addr.sconn_port = htons(s.local_port);
  addr.sconn_addr = reinterpret_cast<void*>(s.id);
  if (usrsctp_bind(s.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error("sctp: bind mislukt");
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kPathMtu;
  SetOpt(s.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
  return {};
}

Error SctpAssociation::Start() {
  auto& s = *impl_;
  if (s.started || s.closed) return Error("sctp is al gestart");
  if (auto err = Open()) return err;
  s.started = true;
  *s.sink = send_packet;
  sockaddr_conn addr{};
  addr.sconn_family = AF_CONN;
  addr.sconn_port = htons(s.remote_port);
  addr.sconn_addr = reinterpret_cast<void*>(s.id);
  if (usrsctp_connect(s.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return Error("sctp: verbinden mislukt");
  }
  s.Tick();
  return {};
}

void SctpAssociation::HandlePacket(std::span<const uint8_t> packet) {
  if (impl_->closed || !impl_->started) return;
  if (!CheckSctpChecksum(packet)) return;  // damaged: dropped, as usrsctp would
  usrsctp_conninput(reinterpret_cast<void*>(impl_->id), packet.data(), packet.size(), 0);
}

SctpAssociation::SendResult SctpAssociation::Send(uint16_t stream, uint32_t ppid, const SendOptions& options,
                                                  std::span<const uint8_t> data) {
  if (impl_->closed || !impl_->sock || !impl_->connected) return SendResult::Failed;
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.ordered ? 0 : SCTP_UNORDERED);
  if (options.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.max_retransmits;
  } else if (options.max_packet_life_time) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *options.max_packet_life_time;
  }
  // usrsctp refuses an empty buffer; empty messages carry one zero byte (PPIDs 56/57).
  static const uint8_t kZero = 0;
  const void* buf = data.empty() ? &kZero : data.data();
  size_t len = data.empty() ? 1 : data.size();
  ssize_t n = usrsctp_sendv(impl_->sock, buf, len, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) {
    impl_->unacknowledged += len;
    return SendResult::Ok;
  }
  if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::WouldBlock;
  return SendResult::Failed;
}

bool SctpAssociation::ResetStream(uint16_t stream) {
  if (impl_->closed || !impl_->sock) return true;
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  sctp_reset_streams head{};
  head.srs_assoc_id = SCTP_ALL_ASSOC;
  head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  head.srs_number_streams = 1;
  std::memcpy(buf.data(), &head, sizeof head);
  std::memcpy(buf.data() + sizeof head, &stream, sizeof stream);
  return usrsctp_setsockopt(impl_->sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), socklen_t(buf.size())) == 0;
}

void SctpAssociation::PauseReading(bool paused) {
  if (impl_->paused == paused) return;
  impl_->paused = paused;
  if (!paused) {
    boost::asio::post(impl_->io, [id = impl_->id] {
      if (auto impl = Find(id)) impl->Poll();
    });
  }
}

void SctpAssociation::ShutDown() {
  if (impl_->closed || !impl_->sock) return;
  if (usrsctp_shutdown(impl_->sock, SHUT_RDWR) != 0) impl_->Lost();
}

void SctpAssociation::Close() { impl_->Shutdown(); }

}  // namespace orvanta::rtc
