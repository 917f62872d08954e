/*
 * Gathers this side's ICE candidates and then carries the check list's datagrams. Gather binds one
 * UDP socket per local IPv4 address, each socket being a host base, and may announce a host
 * candidate for it. It then resolves the configured STUN and TURN servers, asks the STUN server
 * for each matching base's mapped address, and allocates a relayed address through each TURN URL
 * over UDP or TLS. The relayed address becomes a further base whose traffic goes through its
 * TurnClient. gather_pending counts lookups, STUN transactions and allocations still outstanding,
 * and on_gathered fires once when it drops to zero. Async handlers hold Impl through shared or
 * weak pointers, and Close sets closed and clears owner so that late handlers do nothing.
 */
#include "rtc/layers/ice_gatherer.h"

#include <map>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "rtc/layers/stun.h"
#include "rtc/layers/stun_retransmit.h"
#include "rtc/layers/turn_client.h"
#include "rtc/layers/turn_tls.h"
#include "rtc/layers/udp_batch.h"

namespace orvanta::rtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kServerRto{500};  // first retransmission of a binding request to the STUN server
// Together with kServerRto this goes to StunRetransmit; once it gives up, OnTimer drops the
// transaction and its share of gather_pending.
constexpr int kServerSends = 5;
// Room in each socket for a burst: a window's worth of DTLS datagrams.
constexpr int kSocketBuffer = 1024 * 1024;
// Handed to TurnTlsConnection::Start for a turns: relay.
constexpr milliseconds kTlsConnectTimeout{10000};  // TCP connect and TLS handshake to a turns: server

// Among relays, UDP to the server before TLS (no head-of-line blocking).
constexpr uint32_t kLocalPrefRelayUdp = 65535;
// Half the UDP value, so with equal type preference a TLS relay candidate always ranks below a UDP
// one.
constexpr uint32_t kLocalPrefRelayTls = 32767;

std::string Foundation(std::string_view type, uint32_t base_ip, std::string_view server) {
  std::string key = std::string(type) + "/" + Ipv4Text(base_ip) + "/" + std::string(server);
  // FNV-1a: stable across runs, so equal bases give equal foundations.
  uint32_t h = 2166136261u;
  for (unsigned char ch : key) {
    h ^= ch;
    h *= 16777619u;
  }
  return std::to_string(h);
}

// Non-IPv4 endpoints come back default-constructed; callers test ip != 0 to skip them.
Endpoint4 FromAsio(const udp::endpoint& ep) {
  if (!ep.address().is_v4()) return {};
  return Endpoint4{ep.address().to_v4().to_uint(), ep.port()};
}

}  // namespace

// Derives from enable_shared_from_this so that resolver, socket and post handlers can keep Impl
// alive after IceGatherer is gone; they check closed before touching state.
struct IceGatherer::Impl : std::enable_shared_from_this<IceGatherer::Impl> {
  struct Base {
    // Null for relayed bases, which is why SendFrom routes those through the TURN client and
    // FlushSends skips them.
    std::unique_ptr<udp::socket> socket;  // host bases only
    Endpoint4 addr;                       // bound address, or the relayed address
    int relay = -1;                       // relayed bases: the relay (index) whose allocation it is
    DatagramBatch out;                    // sent when the batch is full or by the posted flush
    // Drains every datagram waiting on the socket in OnReadable.
    DatagramReader in;
  };
  // A binding request to the STUN server, for a server-reflexive candidate of its base.
  struct ServerTxn {
    int base = -1;
    Endpoint4 to;
    // The encoded request is kept so that each retransmission resends the same bytes with the same
    // transaction id.
    std::vector<uint8_t> wire;
    StunRetransmit retransmit;
  };
  // One per TURN URL: an allocation through a UDP base, or through a TLS connection.
  struct Relay {
    std::string url;
    ServerUrl parsed;
    std::unique_ptr<TurnClient> client;
    int server_base = -1;  // UDP: the host base that talks to the server
    // The resolved server address; OnDatagram matches it together with server_base to hand a
    // datagram to this relay's client.
    Endpoint4 server;
    std::shared_ptr<TurnTlsConnection> tls;  // turns:
    int base = -1;         // the relayed base, once allocated
    bool pending = false;  // counted in gather_pending until allocated or failed
  };

  // owner is a raw back-pointer, cleared by Close, which the destructor calls.
  Impl(asio::io_context& io, IceSettings settings, std::optional<IceServer> server, Clock& clock, IceGatherer* owner)
      : io(io), settings(std::move(settings)), server(std::move(server)), clock(clock), owner(owner), resolver(io) {}

  asio::io_context& io;
  IceSettings settings;
  std::optional<IceServer> server;
  Clock& clock;
  IceGatherer* owner;
  udp::resolver resolver;

  bool closed = false;
  bool flush_posted = false;  // a FlushSends is queued on the I/O loop
  // Set once by Gather; it makes a second Gather a no-op and keeps MaybeEndGathering from firing
  // before Gather has run.
  bool gathering = false;
  bool gather_done = false;
  // Raised before each lookup, STUN request or allocation starts and lowered when it ends in any
  // way, so gathering cannot end while one is outstanding.
  int gather_pending = 0;
  // Pre-incremented, so the first candidate gets id "L1".
  int next_local_id = 0;

  // A base's number is its index here; entries are only appended, so numbers handed to the check
  // list stay valid.
  std::vector<std::unique_ptr<Base>> bases;
  std::vector<Candidate> locals;
  std::map<TransactionId, ServerTxn> txns;
  // Set when the STUN URL resolves; datagrams from this address are then treated as server
  // replies, not peer traffic.
  std::optional<Endpoint4> stun_server;
  std::vector<std::unique_ptr<Relay>> relays;

  // ---- sockets and host candidates ---------------------------------------------------

  Result<std::unique_ptr<udp::socket>> Bind(uint32_t ip) {
    auto sock = std::make_unique<udp::socket>(io);
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    if (ec) return Fail("socket openen mislukt: " + ec.message());
    uint16_t lo = settings.port_min, hi = settings.port_max;
    // An unset or inverted range falls back to port 0, an ephemeral port the system picks.
    if (lo == 0 || hi < lo) {
      sock->bind(udp::endpoint(asio::ip::address_v4(ip), 0), ec);
    } else {
      // The count of ports in the range, inclusive; for 5000..5009 this is 10.
      uint32_t span = uint32_t{hi} - lo + 1;
      uint32_t start = 0;
      // A random starting offset, so that sessions bound in turn need not all try the lowest free
      // port first.
      RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start);
      start %= span;
      // Preset so that the loop runs at least once.
      ec = asio::error::address_in_use;
      // Tries every port once, wrapping around; with start 7 and range 5000..5009 the order is
      // 5007, 5008, 5009, 5000, and so on, stopping at the first bind that succeeds.
      for (uint32_t i = 0; i < span && ec; ++i) {
        ec = {};
        sock->bind(udp::endpoint(asio::ip::address_v4(ip), static_cast<uint16_t>(lo + (start + i) % span)), ec);
      }
    }
    // When every port failed, ec holds the last bind error.
    if (ec) return Fail("geen vrije UDP-poort: " + ec.message());
    sock->non_blocking(true, ec);
    // Best effort: the system may cap them lower.
    sock->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    sock->set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
    return sock;
  }

  void Gather() {
    if (closed || gathering) return;
    gathering = true;
    auto addrs = LocalIpv4Addresses(settings.include_loopback);
    for (const auto& a : addrs) {
      auto sock = Bind(a.ip);
      // An address that cannot be bound is skipped, so base numbers need not match positions in
      // addrs.
      if (!sock) continue;
      auto base = std::make_unique<Base>();
      boost::system::error_code ec;
      base->addr = FromAsio((*sock)->local_endpoint(ec));
      base->socket = std::move(*sock);
      bases.push_back(std::move(base));
      int b = static_cast<int>(bases.size()) - 1;
      // Receiving starts even when host candidates are off, because STUN replies, TURN traffic
      // over UDP and peer checks all arrive on these sockets.
      StartReceive(b);
      if (settings.gather_host) {
        Candidate c;
        c.type = "host";
        c.address = bases[b]->addr.IpText();
        c.port = bases[b]->addr.port;
        c.foundation = Foundation("host", bases[b]->addr.ip, "");
        // The local preference falls with the base number, so earlier bases rank higher among host
        // candidates.
        c.priority = CandidatePriority(kTypePrefHost, 65535 - static_cast<uint32_t>(b));
        AddLocal(std::move(c), b);
      }
    }
    if (server) StartServers();
    // With no server and nothing pending, on_gathered fires here, inside Gather.
    MaybeEndGathering();
  }

  void AddLocal(Candidate c, int base) {
    // The id is assigned before the copy into locals, so the stored candidate and the callback's
    // candidate match.
    c.id = "L" + std::to_string(++next_local_id);
    locals.push_back(c);
    if (owner != nullptr && owner->on_candidate) owner->on_candidate(c, base);
  }

  void MaybeEndGathering() {
    // Ends gathering exactly once, and only after Gather has started and all pending work has
    // settled.
    if (closed || gather_done || !gathering || gather_pending > 0) return;
    gather_done = true;
    if (owner != nullptr && owner->on_gathered) owner->on_gathered();
  }

  // ---- servers -----------------------------------------------------------------------

  void StartServers() {
    std::optional<ServerUrl> stun_url;
    std::vector<std::pair<ServerUrl, std::string>> turn_urls;
    size_t n = 0;
    for (const auto& u : server->urls) {
      // Only the first four URLs are looked at, counting ones that fail to parse.
      if (++n > 4) break;
      auto parsed = ParseServerUrl(u);
      if (!parsed) continue;
      if (parsed->turn) turn_urls.emplace_back(*parsed, u);
      // Only the first STUN URL is used, while every TURN URL gets its own relay.
      if (!parsed->turn && !stun_url) stun_url = parsed;
    }
    if (stun_url) Resolve(*stun_url);
    // Without a username no relay is attempted, but the STUN lookup above still proceeds.
    if (server->username.empty()) return;
    for (auto& [parsed, text] : turn_urls) {
      auto relay = std::make_unique<Relay>();
      relay->url = std::move(text);
      relay->parsed = parsed;
      relays.push_back(std::move(relay));
      Resolve(parsed, static_cast<int>(relays.size()) - 1);
    }
  }

  // relay: the index of the TURN URL's relay; -1 for the STUN server.
  void Resolve(const ServerUrl& url, int relay = -1) {
    // A literal IPv4 host resolves synchronously and never touches gather_pending.
    if (auto ip = ParseIpv4(url.host)) {
      OnResolved(url, relay, Endpoint4{*ip, url.port});
      return;
    }
    ++gather_pending;
    resolver.async_resolve(udp::v4(), url.host, std::to_string(url.port),
                           [self = shared_from_this(), url, relay](const boost::system::error_code& ec,
                                                                   const udp::resolver::results_type& results) {
                             // After Close the count no longer matters, and Impl's state must not
                             // be used.
                             if (self->closed) return;
                             --self->gather_pending;
                             if (!ec) {
                               // The first IPv4 result with a nonzero address wins; on error or
                               // when there is none, only the pending count drops, so that server
                               // yields nothing.
                               for (const auto& r : results) {
                                 Endpoint4 ep = FromAsio(r.endpoint());
                                 if (ep.ip != 0) {
                                   self->OnResolved(url, relay, ep);
                                   break;
                                 }
                               }
                             }
                             self->MaybeEndGathering();
                           });
  }

  // The base that talks to a server: the loopback base for a loopback server, otherwise the
  // first non-loopback base; any base when there is no better one.
  int ServerBase(const Endpoint4& server_ep) const {
    // Relayed bases are never chosen; the first host base is the fallback, and -1 means there is
    // no host base at all.
    int fallback = -1;
    for (size_t i = 0; i < bases.size(); ++i) {
      if (bases[i]->relay >= 0) continue;
      if (fallback < 0) fallback = static_cast<int>(i);
      if (bases[i]->addr.IsLoopback() == server_ep.IsLoopback()) return static_cast<int>(i);
    }
    return fallback;
  }

  void OnResolved(const ServerUrl& url, int r, const Endpoint4& ep) {
    TimePoint now = clock.Monotonic();
    if (!url.turn) {
      stun_server = ep;
      for (size_t i = 0; i < bases.size(); ++i) {
        // One binding request goes to each host base whose loopback status matches the server's,
        // each counted as pending on its own.
        if (bases[i]->relay >= 0 || bases[i]->addr.IsLoopback() != ep.IsLoopback()) continue;
        StunMessage req(stun::kBinding, StunClass::Request, NewTransactionId());
        ServerTxn t;
        t.base = static_cast<int>(i);
        t.to = ep;
        t.wire = req.Encode({}, true);
        t.retransmit.Start(now, kServerRto, kServerSends);
        SendFrom(t.base, t.to, t.wire);
        txns[req.tid] = std::move(t);
        ++gather_pending;
      }
      return;
    }
    Relay& relay = *relays[r];
    relay.server = ep;
    std::function<void(std::span<const uint8_t>)> send;
    TurnTiming timing;
    if (url.tls) {
      auto conn = TurnTlsConnection::Make(io, url.host, settings.tls_trust.get());
      // When no connection can be made, the relay never becomes pending and so does not hold up
      // gathering.
      if (!conn) return;
      relay.tls = *conn;
      // A raw pointer, kept alive by relay.tls for as long as the relay exists.
      send = [conn = relay.tls.get()](std::span<const uint8_t> bytes) { conn->Send(bytes); };
      // A reliable stream: no retransmissions, one long wait for each answer.
      timing.rto = milliseconds(16000);
      timing.max_sends = 1;
    } else {
      relay.server_base = ServerBase(ep);
      if (relay.server_base < 0) return;
      // Looks up the relay at send time, so the server base and address come from the vector
      // rather than from a captured copy.
      send = [this, r](std::span<const uint8_t> bytes) { SendFrom(relays[r]->server_base, relays[r]->server, bytes); };
    }
    relay.client = std::make_unique<TurnClient>(server->username, server->credential, std::move(send), timing);
    relay.client->on_allocated = [this, r](const Endpoint4& relayed, const Endpoint4& mapped) {
      OnAllocated(r, relayed, mapped);
    };
    relay.client->on_failed = [this, r](const Error&) { RelayFailed(r); };
    relay.client->on_data = [this, r](const Endpoint4& peer, std::span<const uint8_t> data) {
      // Relayed data that arrives before the allocation has a base is dropped.
      if (relays[r]->base >= 0) Deliver(relays[r]->base, peer, data);
    };
    relay.pending = true;
    ++gather_pending;
    // Over UDP the allocation starts now; over TLS it waits for on_ready after the handshake.
    if (!relay.tls) {
      relay.client->Start(now);
      return;
    }
    // Weak, so the connection's callbacks do not keep Impl alive, and they do nothing once it is
    // gone or closed.
    std::weak_ptr<Impl> weak = weak_from_this();
    relay.tls->on_ready = [weak, r] {
      if (auto self = weak.lock(); self && !self->closed) self->relays[r]->client->Start(self->clock.Monotonic());
    };
    relay.tls->on_message = [weak, r](std::span<const uint8_t> data) {
      if (auto self = weak.lock(); self && !self->closed) self->FromServer(*self->relays[r], data);
    };
    relay.tls->on_lost = [weak, r](const Error& err) {
      // The allocation lives and dies with the connection.
      if (auto self = weak.lock(); self && !self->closed) self->relays[r]->client->Lost(err);
    };
    relay.tls->Start(ep, kTlsConnectTimeout);
  }

  // A relay gave up: before its allocation it ends its part of gathering; after, its
  // relayed base is gone.
  void RelayFailed(int r) {
    // Closing the TLS connection here also covers a failure that happens after allocation.
    Relay& relay = *relays[r];
    if (relay.tls) relay.tls->Close();
    if (relay.pending) {
      relay.pending = false;
      --gather_pending;
      MaybeEndGathering();
    }
    // After allocation the relayed base is dead, and the owner hears its number through
    // on_base_failed.
    if (relay.base < 0) return;
    if (owner != nullptr && owner->on_base_failed) owner->on_base_failed(relay.base);
  }

  // A STUN or ChannelData message from a relay's server; false when it was not for this
  // relay's client.
  bool FromServer(Relay& relay, std::span<const uint8_t> data) {
    if (data.empty() || !relay.client) return false;
    // A first byte from 0x40 to 0x4F marks TURN ChannelData, since channel numbers are 0x4000 to
    // 0x4FFF.
    if (data[0] >= 0x40 && data[0] <= 0x4F) return relay.client->OnChannelData(data);
    if (!LooksLikeStun(data)) return false;
    auto msg = StunMessage::Parse(data);
    return msg && relay.client->OnMessage(*msg, clock.Monotonic());
  }

  void OnAllocated(int r, const Endpoint4& relayed, const Endpoint4& mapped) {
    Relay& relay = *relays[r];
    auto base = std::make_unique<Base>();
    base->addr = relayed;
    base->relay = r;
    bases.push_back(std::move(base));
    // The relayed base gets the next index, after all host bases and earlier relays.
    relay.base = static_cast<int>(bases.size()) - 1;
    // Over TLS the server sees the TCP connection: no UDP server-reflexive address.
    Endpoint4 local = relay.tls ? relay.tls->local() : bases[relay.server_base]->addr;
    // Over UDP the allocation's mapped address also yields a server-reflexive candidate on the
    // server base, even with no STUN URL.
    if (mapped.ip != 0 && !relay.tls) AddServerReflexive(relay.server_base, mapped, relay.url);
    Candidate c;
    c.type = "relay";
    c.address = relayed.IpText();
    c.port = relayed.port;
    // The related address is the mapped address when the server gave one, otherwise the local end
    // toward the server.
    c.related_address = mapped.ip != 0 ? mapped.IpText() : local.IpText();
    c.related_port = mapped.ip != 0 ? mapped.port : local.port;
    c.relay_protocol = relay.tls ? "tls" : "udp";
    c.foundation = Foundation("relay", local.ip, relay.url);
    c.priority = CandidatePriority(kTypePrefRelay, relay.tls ? kLocalPrefRelayTls : kLocalPrefRelayUdp);
    AddLocal(std::move(c), relay.base);
    relay.pending = false;
    --gather_pending;
    MaybeEndGathering();
  }

  void AddServerReflexive(int b, const Endpoint4& mapped, std::string_view server_name) {
    // The equality test here compares both address and port.
    if (mapped == bases[b]->addr) return;  // no NAT in between: the host candidate says it all
    // A mapped address learnt through both STUN and TURN is announced once.
    for (const auto& l : locals) {
      if (l.type == "srflx" && l.address == mapped.IpText() && l.port == mapped.port) return;
    }
    Candidate c;
    c.type = "srflx";
    c.address = mapped.IpText();
    c.port = mapped.port;
    c.related_address = bases[b]->addr.IpText();
    c.related_port = bases[b]->addr.port;
    c.foundation = Foundation("srflx", bases[b]->addr.ip, server_name);
    c.priority = CandidatePriority(kTypePrefSrflx, 65535 - static_cast<uint32_t>(b));
    AddLocal(std::move(c), b);
  }

  void OnTimer(TimePoint now) {
    if (closed) return;
    for (size_t r = 0; r < relays.size(); ++r) {
      if (relays[r]->client) relays[r]->client->OnTimer(now);
    }
    // Due requests are resent; those whose sends are used up come back as expired, and each one
    // ends its share of gathering.
    auto expired = RetransmitDue(txns, now, [this](const ServerTxn& t) { SendFrom(t.base, t.to, t.wire); });
    for (const auto& tid : expired) {
      txns.erase(tid);
      --gather_pending;
      MaybeEndGathering();
    }
  }

  // ---- datagrams ---------------------------------------------------------------------

  void StartReceive(int b) {
    // Waits for readability and then reads everything at once in OnReadable, rather than posting
    // one receive per datagram.
    bases[b]->socket->async_wait(udp::socket::wait_read,
                                 [self = shared_from_this(), b](const boost::system::error_code& ec) {
                                   self->OnReadable(b, ec);
                                 });
  }

  // Everything that has arrived on the base, in one go. Other errors than the transient
  // ones end receiving on this base.
  void OnReadable(int b, boost::system::error_code ec) {
    // operation_aborted comes from closing the socket in Close.
    if (closed || ec == asio::error::operation_aborted) return;
    if (!ec) {
      ec = bases[b]->in.ReadAvailable(
          *bases[b]->socket,
          [this, b](const Endpoint4& from, std::span<const uint8_t> data) {
            // Datagrams from a non-IPv4 sender have ip 0 and are dropped.
            if (from.ip != 0) OnDatagram(b, from, data);
          },
          [this] { return closed; });
    }
    // Re-arming only on success or a transient error means any other error stops this base from
    // receiving for good.
    if (!closed && TransientReceiveError(ec)) StartReceive(b);
  }

  void SendFrom(int b, const Endpoint4& to, std::span<const uint8_t> bytes) {
    // Sends after Close or to an unknown base are dropped without notice.
    if (closed || b < 0 || b >= static_cast<int>(bases.size())) return;
    Base& base = *bases[b];
    if (base.relay >= 0) {
      if (const auto& client = relays[base.relay]->client) client->SendTo(to, bytes);
      return;
    }
    // Batched: what this turn of the I/O loop sends goes out together after it.
    base.out.Add(to, bytes);
    // A full batch goes out at once; otherwise one posted FlushSends covers every base for this
    // turn of the loop.
    if (base.out.full()) {
      base.out.SendOn(*base.socket);
    } else if (!flush_posted) {
      flush_posted = true;
      asio::post(io, [self = shared_from_this()] { self->FlushSends(); });
    }
  }

  void FlushSends() {
    // Cleared first, so a SendFrom after this flush posts a new one.
    flush_posted = false;
    for (auto& base : bases) {
      if (base->socket && !base->out.empty()) base->out.SendOn(*base->socket);
    }
  }

  void OnDatagram(int b, const Endpoint4& from, std::span<const uint8_t> data) {
    bool from_turn = false;
    // Several TURN URLs may name the same server: the client whose message it is takes it.
    for (auto& r : relays) {
      // TLS relays are excluded because their traffic arrives through on_message, not on a base
      // socket.
      if (r->tls || !r->client || r->server_base != b || r->server != from) continue;
      from_turn = true;
      // When no client takes a datagram from a TURN server, it still may not reach the peer
      // handler; below, it is either a STUN transaction reply or dropped.
      if (FromServer(*r, data)) return;
    }
    bool from_stun = stun_server && from == *stun_server;
    if (!from_turn && !from_stun) {
      Deliver(b, from, data);
      return;
    }
    if (!LooksLikeStun(data)) return;
    auto msg = StunMessage::Parse(data);
    if (!msg) return;
    auto it = txns.find(msg->tid);
    // Requests from a server address and replies with an unknown or expired transaction id are
    // ignored.
    if (it == txns.end() || msg->cls == StunClass::Request) return;
    ServerTxn t = std::move(it->second);
    txns.erase(it);
    // An error reply ends the transaction without a candidate.
    if (msg->cls == StunClass::Success) {
      auto mapped = msg->GetXorAddress(stun::kXorMappedAddress);
      // Falls back to MAPPED-ADDRESS for servers that send no XOR form.
      if (!mapped) mapped = msg->GetMappedAddress();
      if (mapped) AddServerReflexive(t.base, *mapped, "stun");
    }
    --gather_pending;
    MaybeEndGathering();
  }

  void Deliver(int b, const Endpoint4& from, std::span<const uint8_t> data) {
    if (!closed && owner != nullptr && owner->on_datagram) owner->on_datagram(b, from, data);
  }

  // ---- the check list's needs --------------------------------------------------------

  Path PrepareCheck(int b, const Endpoint4& to, TimePoint now) {
    // Host bases are always ready. A relayed base needs a live allocation, and the permission for
    // the peer's IP is requested on every call, staying Pending until the client reports it
    // installed.
    if (b < 0 || b >= static_cast<int>(bases.size())) return Path::Failed;
    if (bases[b]->relay < 0) return Path::Ready;
    TurnClient* turn = relays[bases[b]->relay]->client.get();
    if (turn == nullptr || turn->state() != TurnClient::State::Allocated) return Path::Failed;
    turn->Permit(to.ip, now);
    if (turn->PermissionFailed(to.ip)) return Path::Failed;
    return turn->Permitted(to.ip) ? Path::Ready : Path::Pending;
  }

  void Selected(int b, const Endpoint4& remote, TimePoint now) {
    if (b < 0 || b >= static_cast<int>(bases.size())) return;
    // A channel is bound only for a relayed base, so the selected pair's media can use
    // ChannelData; host bases need nothing.
    if (int r = bases[b]->relay; r >= 0 && relays[r]->client) relays[r]->client->BindChannel(remote, now);
  }

  void Close() {
    if (closed) return;
    // Refresh with lifetime 0 first; a TLS connection sends it before its close_notify.
    for (auto& r : relays) {
      if (r->client) r->client->Close();
      if (r->tls) r->tls->Close();
    }
    // Batched datagrams go out before the sockets close.
    FlushSends();
    closed = true;
    // Clearing owner stops any callback from reaching an IceGatherer that may be destroyed.
    owner = nullptr;
    boost::system::error_code ec;
    // Pending lookups complete with closed already set, so their handlers return at once.
    resolver.cancel();
    for (auto& b : bases) {
      if (b->socket) b->socket->close(ec);
    }
    txns.clear();
  }
};

// ---- IceGatherer ---------------------------------------------------------------------

IceGatherer::IceGatherer(asio::io_context& io, IceSettings settings, std::optional<IceServer> server, Clock& clock)
    : impl_(std::make_shared<Impl>(io, std::move(settings), std::move(server), clock, this)) {}

// Closing here means handlers that keep Impl alive longer never call back into the destroyed
// gatherer.
IceGatherer::~IceGatherer() { impl_->Close(); }

void IceGatherer::Gather() { impl_->Gather(); }
// The reference points into Impl and stays valid while the gatherer lives; new candidates append
// to it.
const std::vector<Candidate>& IceGatherer::candidates() const { return impl_->locals; }
bool IceGatherer::gathered() const { return impl_->gather_done; }
void IceGatherer::OnTimer(TimePoint now) { impl_->OnTimer(now); }
void IceGatherer::Close() { impl_->Close(); }

void IceGatherer::SendFrom(int base, const Endpoint4& to, std::span<const uint8_t> datagram) {
  impl_->SendFrom(base, to, datagram);
}

IceSender::Path IceGatherer::PrepareCheck(int base, const Endpoint4& to, TimePoint now) {
  return impl_->PrepareCheck(base, to, now);
}

void IceGatherer::Selected(int base, const Endpoint4& remote, TimePoint now) { impl_->Selected(base, remote, now); }

}  // namespace orvanta::rtc
