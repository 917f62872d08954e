#include "rtc/layers/ice_agent.h"

#include <algorithm>
#include <deque>
#include <map>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include "rtc/layers/net_util.h"
#include "rtc/layers/stun.h"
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

constexpr milliseconds kTa{50};             // pacing of checks, and the agent's tick
constexpr milliseconds kCheckRto{500};      // first retransmission of a check
constexpr milliseconds kMaxRto{3200};
constexpr int kCheckSends = 7;
constexpr int kConsentSends = 4;
constexpr int kServerSends = 5;
constexpr size_t kMaxRemoteCandidates = IceAgent::kMaxRemoteCandidates;
// Each remote candidate pairs with our host candidates and our relay candidate.
constexpr size_t kMaxPairs = 4 * kMaxRemoteCandidates;
// Room in each socket for a burst: a window's worth of DTLS datagrams.
constexpr int kSocketBuffer = 1024 * 1024;
constexpr milliseconds kTlsConnectTimeout{10000};  // TCP connect and TLS handshake to a turns: server

constexpr uint32_t kTypePrefHost = 126;
constexpr uint32_t kTypePrefPrflx = 110;
constexpr uint32_t kTypePrefSrflx = 100;
constexpr uint32_t kTypePrefRelay = 0;
// Among relays, UDP to the server before TLS (no head-of-line blocking).
constexpr uint32_t kLocalPrefRelayUdp = 65535;
constexpr uint32_t kLocalPrefRelayTls = 32767;

uint64_t RandomU64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// ICE characters: ALPHA / DIGIT / "+" / "/".
std::string RandomIceString(size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> raw(n);
  RAND_bytes(raw.data(), static_cast<int>(n));
  std::string out(n, 'A');
  for (size_t i = 0; i < n; ++i) out[i] = kChars[raw[i] % 64];
  return out;
}

uint32_t CandidatePriority(uint32_t type_pref, uint32_t local_pref) {
  return (type_pref << 24) | ((local_pref & 0xFFFF) << 8) | (256 - 1);
}

uint64_t PairPriority(uint32_t controlling, uint32_t controlled) {
  uint64_t g = controlling, d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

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

Endpoint4 FromAsio(const udp::endpoint& ep) {
  if (!ep.address().is_v4()) return {};
  return Endpoint4{ep.address().to_v4().to_uint(), ep.port()};
}


}  // namespace

struct IceAgent::Impl : std::enable_shared_from_this<IceAgent::Impl> {
  enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };

  struct Base {
    std::unique_ptr<udp::socket> socket;  // host bases only
    Endpoint4 addr;                       // bound address, or the relayed address
    int relay = -1;                       // relayed bases: the relay (index) whose allocation it is
    DatagramBatch out;                    // sent when the batch is full or by the posted flush
    DatagramReader in;
  };
  struct LocalCand {
    Candidate c;
    int base = -1;
  };
  struct RemoteCand {
    Candidate c;
    Endpoint4 addr;
  };
  struct Pair {
    int local = -1, remote = -1;
    uint64_t priority = 0;
    PairState state = PairState::Frozen;
    bool nominated = false;
    bool nominate_on_success = false;  // controlled: the peer sent USE-CANDIDATE before our check succeeded
    bool want_nominate = false;        // controlling: send USE-CANDIDATE on the next check
    std::string id;
  };
  enum class TxnKind { Check, Consent, ServerBinding };
  struct Txn {
    TxnKind kind = TxnKind::Check;
    int pair = -1;
    int base = -1;
    Endpoint4 to;
    std::vector<uint8_t> wire;
    std::string key;  // the remote password the request was signed with
    bool use_candidate = false;
    TimePoint next;
    milliseconds rto{};
    int sends = 0, max_sends = 0;
  };
  struct Selected {
    int pair = -1;  // -1 after a restart until a new pair is nominated
    int base = -1;
    Endpoint4 remote;
    IcePairStats stats;
    std::string lufrag, lpwd, rufrag, rpwd;
    TimePoint last_rx, last_consent, next_consent, last_sent;
    bool consent_in_flight = false;
  };

  Impl(asio::io_context& io, IceSettings settings, std::optional<IceServer> server, IceAgent* owner)
      : io(io), settings(settings), server(std::move(server)), owner(owner), tick(io), resolver(io) {
    tiebreaker = RandomU64();
    lufrag = RandomIceString(8);
    lpwd = RandomIceString(24);
  }

  asio::io_context& io;
  IceSettings settings;
  std::optional<IceServer> server;
  IceAgent* owner;
  asio::steady_timer tick;
  udp::resolver resolver;

  bool closed = false;
  bool flush_posted = false;  // a FlushSends is queued on the I/O loop
  bool gathering = false;
  bool gather_done = false;
  int gather_pending = 0;
  bool controlling = false;
  uint64_t tiebreaker = 0;
  std::string lufrag, lpwd, rufrag, rpwd;
  IceState state = IceState::New;
  TimePoint checking_since{};
  TimePoint last_check_sent{};
  int next_local_id = 0, next_remote_id = 0;

  std::vector<std::unique_ptr<Base>> bases;
  std::vector<LocalCand> locals;
  std::vector<RemoteCand> remotes;
  std::vector<Pair> pairs;
  std::deque<int> triggered;
  std::map<TransactionId, Txn> txns;
  std::optional<Selected> sel;

  std::optional<Endpoint4> stun_server;
  // One per TURN URL: an allocation through a UDP base, or through a TLS connection.
  struct Relay {
    std::string url;
    ServerUrl parsed;
    std::unique_ptr<TurnClient> client;
    int server_base = -1;  // UDP: the host base that talks to the server
    Endpoint4 server;
    std::shared_ptr<TurnTlsConnection> tls;  // turns:
    int base = -1;         // the relayed base, once allocated
    bool pending = false;  // counted in gather_pending until allocated or failed
  };
  std::vector<std::unique_ptr<Relay>> relays;

  // ---- callbacks -------------------------------------------------------------------

  void Emit(std::optional<Candidate> c) {
    asio::post(io, [self = shared_from_this(), c = std::move(c)] {
      if (!self->closed && self->owner != nullptr && self->owner->on_candidate) self->owner->on_candidate(c);
    });
  }

  void SetState(IceState s) {
    if (closed || state == s) return;
    state = s;
    if (owner != nullptr && owner->on_state) owner->on_state(s);
  }

  // ---- gathering -------------------------------------------------------------------

  Result<std::unique_ptr<udp::socket>> Bind(uint32_t ip) {
    auto sock = std::make_unique<udp::socket>(io);
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    if (ec) return Fail("socket openen mislukt: " + ec.message());
    uint16_t lo = settings.port_min, hi = settings.port_max;
    if (lo == 0 || hi < lo) {
      sock->bind(udp::endpoint(asio::ip::address_v4(ip), 0), ec);
    } else {
      uint32_t span = uint32_t{hi} - lo + 1;
      uint32_t start = static_cast<uint32_t>(RandomU64() % span);
      ec = asio::error::address_in_use;
      for (uint32_t i = 0; i < span && ec; ++i) {
        ec = {};
        sock->bind(udp::endpoint(asio::ip::address_v4(ip), static_cast<uint16_t>(lo + (start + i) % span)), ec);
      }
    }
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
      if (!sock) continue;
      auto base = std::make_unique<Base>();
      boost::system::error_code ec;
      base->addr = FromAsio((*sock)->local_endpoint(ec));
      base->socket = std::move(*sock);
      bases.push_back(std::move(base));
      int b = static_cast<int>(bases.size()) - 1;
      StartReceive(b);
      if (settings.gather_host) {
        Candidate c;
        c.type = "host";
        c.address = bases[b]->addr.IpText();
        c.port = bases[b]->addr.port;
        c.foundation = Foundation("host", bases[b]->addr.ip, "");
        c.priority = CandidatePriority(kTypePrefHost, 65535 - static_cast<uint32_t>(b));
        AddLocal(std::move(c), b);
      }
    }
    if (server) StartServers();
    ScheduleTick();
    MaybeEndGathering();
  }

  void StartServers() {
    std::optional<ServerUrl> stun_url;
    std::vector<std::pair<ServerUrl, std::string>> turn_urls;
    size_t n = 0;
    for (const auto& u : server->urls) {
      if (++n > 4) break;
      auto parsed = ParseServerUrl(u);
      if (!parsed) continue;
      if (parsed->turn) turn_urls.emplace_back(*parsed, u);
      if (!parsed->turn && !stun_url) stun_url = parsed;
    }
    if (stun_url) Resolve(*stun_url);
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
    if (auto ip = ParseIpv4(url.host)) {
      OnResolved(url, relay, Endpoint4{*ip, url.port});
      return;
    }
    ++gather_pending;
    resolver.async_resolve(udp::v4(), url.host, std::to_string(url.port),
                           [self = shared_from_this(), url, relay](const boost::system::error_code& ec,
                                                                   const udp::resolver::results_type& results) {
                             if (self->closed) return;
                             --self->gather_pending;
                             if (!ec) {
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
    int fallback = -1;
    for (size_t i = 0; i < bases.size(); ++i) {
      if (bases[i]->relay >= 0) continue;
      if (fallback < 0) fallback = static_cast<int>(i);
      if (bases[i]->addr.IsLoopback() == server_ep.IsLoopback()) return static_cast<int>(i);
    }
    return fallback;
  }

  void OnResolved(const ServerUrl& url, int r, const Endpoint4& ep) {
    TimePoint now = SteadyClock::now();
    if (!url.turn) {
      stun_server = ep;
      for (size_t i = 0; i < bases.size(); ++i) {
        if (bases[i]->relay >= 0 || bases[i]->addr.IsLoopback() != ep.IsLoopback()) continue;
        StunMessage req(stun::kBinding, StunClass::Request, NewTransactionId());
        Txn t; t.kind = TxnKind::ServerBinding; t.base = static_cast<int>(i); t.to = ep;
        t.wire = req.Encode({}, true);
        StartTxn(req.tid, std::move(t), kServerSends, now);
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
      if (!conn) return;
      relay.tls = *conn;
      send = [conn = relay.tls.get()](std::span<const uint8_t> bytes) { conn->Send(bytes); };
      // A reliable stream: no retransmissions, one long wait for each answer.
      timing.rto = milliseconds(16000);
      timing.max_sends = 1;
    } else {
      relay.server_base = ServerBase(ep);
      if (relay.server_base < 0) return;
      send = [this, r](std::span<const uint8_t> bytes) { SendRaw(relays[r]->server_base, relays[r]->server, bytes); };
    }
    relay.client = std::make_unique<TurnClient>(server->username, server->credential, std::move(send), timing);
    relay.client->on_allocated = [this, r](const Endpoint4& relayed, const Endpoint4& mapped) {
      OnAllocated(r, relayed, mapped);
    };
    relay.client->on_failed = [this, r](const Error&) { RelayFailed(r); };
    relay.client->on_data = [this, r](const Endpoint4& peer, std::span<const uint8_t> data) {
      if (relays[r]->base >= 0) HandleDatagram(relays[r]->base, peer, data);
    };
    relay.pending = true;
    ++gather_pending;
    if (!relay.tls) {
      relay.client->Start(now);
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    relay.tls->on_ready = [weak, r] {
      if (auto self = weak.lock(); self && !self->closed) self->relays[r]->client->Start(SteadyClock::now());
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

  // A relay gave up: before its allocation it ends its part of gathering; after, the
  // pairs on its relayed base fail.
  void RelayFailed(int r) {
    Relay& relay = *relays[r];
    if (relay.tls) relay.tls->Close();
    if (relay.pending) {
      relay.pending = false;
      --gather_pending;
      MaybeEndGathering();
    }
    if (relay.base < 0) return;
    for (auto& p : pairs) {
      if (locals[p.local].base == relay.base) p.state = PairState::Failed;
    }
  }

  // A STUN or ChannelData message from a relay's server; false when it was not for this
  // relay's client.
  bool FromServer(Relay& relay, std::span<const uint8_t> data) {
    if (data.empty() || !relay.client) return false;
    if (data[0] >= 0x40 && data[0] <= 0x4F) return relay.client->OnChannelData(data);
    if (!LooksLikeStun(data)) return false;
    auto msg = StunMessage::Parse(data);
    return msg && relay.client->OnMessage(*msg, SteadyClock::now());
  }

  void OnAllocated(int r, const Endpoint4& relayed, const Endpoint4& mapped) {
    Relay& relay = *relays[r];
    auto base = std::make_unique<Base>();
    base->addr = relayed;
    base->relay = r;
    bases.push_back(std::move(base));
    relay.base = static_cast<int>(bases.size()) - 1;
    // Over TLS the server sees the TCP connection: no UDP server-reflexive address.
    Endpoint4 local = relay.tls ? relay.tls->local() : bases[relay.server_base]->addr;
    if (mapped.ip != 0 && !relay.tls) AddServerReflexive(relay.server_base, mapped, relay.url);
    Candidate c;
    c.type = "relay";
    c.address = relayed.IpText();
    c.port = relayed.port;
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
    if (mapped == bases[b]->addr) return;  // no NAT in between: the host candidate says it all
    for (const auto& l : locals) {
      if (l.c.type == "srflx" && l.c.address == mapped.IpText() && l.c.port == mapped.port) return;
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

  void AddLocal(Candidate c, int base) {
    c.id = "L" + std::to_string(++next_local_id);
    locals.push_back({c, base});
    Emit(c);
    if (c.type == "srflx") return;  // checks go out from the base, so the host candidate pairs
    int l = static_cast<int>(locals.size()) - 1;
    for (size_t r = 0; r < remotes.size(); ++r) AddPair(l, static_cast<int>(r));
  }

  void MaybeEndGathering() {
    if (closed || gather_done || !gathering || gather_pending > 0) return;
    gather_done = true;
    Emit(std::nullopt);
  }

  // ---- remote candidates and pairs ---------------------------------------------------

  void AddRemoteCandidate(const Candidate& c) {
    if (closed || c.component != 1 || remotes.size() >= kMaxRemoteCandidates) return;
    if (c.protocol != "udp" && c.protocol != "UDP") return;
    auto ip = ParseIpv4(c.address);
    if (!ip || *ip == 0 || c.port == 0) return;
    if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") return;
    if (!settings.accept_host_and_prflx_remote && c.type != "relay") return;
    Endpoint4 addr{*ip, c.port};
    for (auto& r : remotes) {
      if (r.addr == addr) {
        // A peer-reflexive candidate learned first keeps its pairs; it gets the signalled type.
        if (r.c.type == "prflx") {
          std::string id = r.c.id;
          r.c = c;
          r.c.id = id;
        }
        return;
      }
    }
    AddRemote(c, addr);
  }

  int AddRemote(Candidate c, const Endpoint4& addr) {
    c.id = "R" + std::to_string(++next_remote_id);
    remotes.push_back({std::move(c), addr});
    int r = static_cast<int>(remotes.size()) - 1;
    for (size_t l = 0; l < locals.size(); ++l) {
      if (locals[l].c.type != "srflx") AddPair(static_cast<int>(l), r);
    }
    return r;
  }

  int FindPair(int l, int r) const {
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].local == l && pairs[i].remote == r) return static_cast<int>(i);
    }
    return -1;
  }

  int AddPair(int l, int r) {
    if (int p = FindPair(l, r); p >= 0) return p;
    if (pairs.size() >= kMaxPairs) return -1;
    const Base& base = *bases[locals[l].base];
    // Loopback only reaches loopback.
    if (base.relay < 0 && base.addr.IsLoopback() != remotes[r].addr.IsLoopback()) return -1;
    Pair p;
    p.local = l;
    p.remote = r;
    uint32_t lp = locals[l].c.priority, rp = remotes[r].c.priority;
    p.priority = controlling ? PairPriority(lp, rp) : PairPriority(rp, lp);
    p.id = "CP" + locals[l].c.id + "_" + remotes[r].c.id;
    std::string f = PairFoundation(p);
    bool active = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& q) {
      return PairFoundation(q) == f && q.state != PairState::Frozen && q.state != PairState::Failed;
    });
    p.state = active ? PairState::Frozen : PairState::Waiting;
    pairs.push_back(std::move(p));
    return static_cast<int>(pairs.size()) - 1;
  }

  std::string PairFoundation(const Pair& p) const {
    return locals[p.local].c.foundation + "|" + remotes[p.remote].c.foundation;
  }

  // ---- sockets -----------------------------------------------------------------------

  void StartReceive(int b) {
    bases[b]->socket->async_wait(udp::socket::wait_read,
                                 [self = shared_from_this(), b](const boost::system::error_code& ec) {
                                   self->OnReadable(b, ec);
                                 });
  }

  // Everything that has arrived on the base, in one go. Other errors than the transient
  // ones end receiving on this base.
  void OnReadable(int b, boost::system::error_code ec) {
    if (closed || ec == asio::error::operation_aborted) return;
    if (!ec) {
      ec = bases[b]->in.ReadAvailable(
          *bases[b]->socket,
          [this, b](const Endpoint4& from, std::span<const uint8_t> data) {
            if (from.ip != 0) OnDatagram(b, from, data);
          },
          [this] { return closed; });
    }
    if (!closed && TransientReceiveError(ec)) StartReceive(b);
  }

  void SendRaw(int b, const Endpoint4& to, std::span<const uint8_t> bytes) {
    if (closed || b < 0 || b >= static_cast<int>(bases.size())) return;
    Base& base = *bases[b];
    if (base.relay >= 0) {
      if (const auto& client = relays[base.relay]->client) client->SendTo(to, bytes);
      return;
    }
    // Batched: what this turn of the I/O loop sends goes out together after it.
    base.out.Add(to, bytes);
    if (base.out.full()) {
      base.out.SendOn(*base.socket);
    } else if (!flush_posted) {
      flush_posted = true;
      asio::post(io, [self = shared_from_this()] { self->FlushSends(); });
    }
  }

  void FlushSends() {
    flush_posted = false;
    for (auto& base : bases) {
      if (base->socket && !base->out.empty()) base->out.SendOn(*base->socket);
    }
  }

  // ---- incoming ----------------------------------------------------------------------

  void OnDatagram(int b, const Endpoint4& from, std::span<const uint8_t> data) {
    bool from_turn = false;
    // Several TURN URLs may name the same server: the client whose message it is takes it.
    for (auto& r : relays) {
      if (r->tls || !r->client || r->server_base != b || r->server != from) continue;
      from_turn = true;
      if (FromServer(*r, data)) return;
    }
    bool from_stun = stun_server && from == *stun_server;
    if (!from_turn && !from_stun) {
      HandleDatagram(b, from, data);
      return;
    }
    if (!LooksLikeStun(data)) return;
    auto msg = StunMessage::Parse(data);
    if (!msg) return;
    auto it = txns.find(msg->tid);
    if (it == txns.end() || it->second.kind != TxnKind::ServerBinding || msg->cls == StunClass::Request) return;
    Txn t = std::move(it->second);
    txns.erase(it);
    if (msg->cls == StunClass::Success) {
      auto mapped = msg->GetXorAddress(stun::kXorMappedAddress);
      if (!mapped) mapped = msg->GetMappedAddress();
      if (mapped) AddServerReflexive(t.base, *mapped, "stun");
    }
    --gather_pending;
    MaybeEndGathering();
  }

  void HandleDatagram(int b, const Endpoint4& from, std::span<const uint8_t> data) {
    if (data.empty()) return;
    if (LooksLikeStun(data)) {
      auto msg = StunMessage::Parse(data);
      if (!msg) return;
      if (msg->method != stun::kBinding) return;
      switch (msg->cls) {
        case StunClass::Request:
          OnCheckRequest(b, from, *msg);
          break;
        case StunClass::Success:
        case StunClass::Error:
          OnCheckResponse(b, from, *msg);
          break;
        case StunClass::Indication:
          NoteReceived(b, from);
          break;
      }
      return;
    }
    if (data[0] < 4) return;  // looks like STUN but is not
    if (!ValidSource(b, from)) return;
    NoteReceived(b, from);
    if (!closed && owner != nullptr && owner->on_packet) owner->on_packet(data);
  }

  bool ValidSource(int b, const Endpoint4& from) const {
    if (sel && sel->base == b && sel->remote == from) return true;
    for (const auto& p : pairs) {
      if (p.state == PairState::Succeeded && locals[p.local].base == b && remotes[p.remote].addr == from) return true;
    }
    return false;
  }

  void NoteReceived(int b, const Endpoint4& from) {
    if (!sel || sel->base != b || sel->remote != from) return;
    sel->last_rx = SteadyClock::now();
    if (state == IceState::Disconnected) SetState(IceState::Connected);
  }

  void SendError(int b, const Endpoint4& to, const StunMessage& req, int code, std::string_view reason,
                 std::span<const uint8_t> key = {}, std::span<const uint16_t> unknown = {}) {
    StunMessage resp(stun::kBinding, StunClass::Error, req.tid);
    resp.AddErrorCode(code, reason);
    if (!unknown.empty()) resp.AddUnknownAttributes(unknown);
    SendRaw(b, to, resp.Encode(key, true));
  }

  void OnCheckRequest(int b, const Endpoint4& from, const StunMessage& req) {
    auto unknown = req.UnknownRequired();
    if (!unknown.empty()) {
      SendError(b, from, req, 420, "Unknown Attribute", {}, unknown);
      return;
    }
    auto username = req.GetString(stun::kUsername);
    if (!username || !req.HasIntegrity()) {
      SendError(b, from, req, 400, "Bad Request");
      return;
    }
    // USERNAME is "<our ufrag>:<their ufrag>"; after a restart the old credentials still
    // answer for the pair that stays selected.
    std::string_view name = *username;
    size_t colon = name.find(':');
    std::string_view ours = name.substr(0, colon);
    bool current = ours == lufrag;
    bool previous = !current && sel && sel->pair < 0 && ours == sel->lufrag;
    const std::string& pwd = current ? lpwd : (previous ? sel->lpwd : lpwd);
    if ((!current && !previous) || colon == std::string_view::npos || !req.CheckIntegrity(AsBytes(pwd))) {
      SendError(b, from, req, 401, "Unauthorized");
      return;
    }
    // No local candidate on this base (host candidates switched off): stay silent.
    int l = LocalForBase(b);
    if (l < 0) return;
    // Role conflict.
    if (!controlling && req.Has(stun::kIceControlled)) {
      SendError(b, from, req, 487, "Role Conflict", AsBytes(pwd));
      return;
    }
    if (controlling && req.Has(stun::kIceControlling)) {
      if (tiebreaker >= req.GetU64(stun::kIceControlling).value_or(0)) {
        SendError(b, from, req, 487, "Role Conflict", AsBytes(pwd));
        return;
      }
      SwitchRole(false);
    }
    StunMessage resp(stun::kBinding, StunClass::Success, req.tid);
    resp.AddXorAddress(stun::kXorMappedAddress, from);
    SendRaw(b, from, resp.Encode(AsBytes(pwd), true));
    if (sel && sel->base == b && sel->remote == from) NoteReceived(b, from);
    if (previous) return;

    // Find or learn the remote candidate.
    int r = -1;
    for (size_t i = 0; i < remotes.size(); ++i) {
      if (remotes[i].addr == from) r = static_cast<int>(i);
    }
    if (r < 0) {
      if (!settings.accept_host_and_prflx_remote || remotes.size() >= kMaxRemoteCandidates) return;
      Candidate c;
      c.type = "prflx";
      c.address = from.IpText();
      c.port = from.port;
      c.priority = req.GetU32(stun::kPriority).value_or(CandidatePriority(kTypePrefPrflx, 65535));
      c.foundation = RandomIceString(8);
      r = AddRemote(std::move(c), from);
    }
    int p = FindPair(l, r);
    if (p < 0) p = AddPair(l, r);
    if (p < 0) return;
    Pair& pair = pairs[p];
    bool use_candidate = req.Has(stun::kUseCandidate) && !controlling;
    if (pair.state == PairState::Succeeded) {
      if (use_candidate) Nominate(p);
      return;
    }
    if (use_candidate) pair.nominate_on_success = true;
    if (pair.state != PairState::InProgress) {
      pair.state = PairState::Waiting;
      if (std::find(triggered.begin(), triggered.end(), p) == triggered.end()) triggered.push_back(p);
    }
  }

  int LocalForBase(int b) const {
    for (size_t i = 0; i < locals.size(); ++i) {
      if (locals[i].base == b && locals[i].c.type != "srflx") return static_cast<int>(i);
    }
    return -1;
  }

  void SwitchRole(bool to_controlling) {
    controlling = to_controlling;
    for (auto& p : pairs) {
      uint32_t lp = locals[p.local].c.priority, rp = remotes[p.remote].c.priority;
      p.priority = controlling ? PairPriority(lp, rp) : PairPriority(rp, lp);
    }
  }

  void OnCheckResponse(int b, const Endpoint4& from, const StunMessage& msg) {
    auto it = txns.find(msg.tid);
    if (it == txns.end()) return;
    Txn& t = it->second;
    if (t.kind == TxnKind::ServerBinding) return;
    if (t.base != b || t.to != from) return;  // not symmetric: ignore
    if (!msg.CheckIntegrity(AsBytes(t.key))) return;
    Txn done = std::move(t);
    txns.erase(it);
    TimePoint now = SteadyClock::now();
    if (done.kind == TxnKind::Consent) {
      if (sel && sel->base == b && sel->remote == from) {
        sel->consent_in_flight = false;
        if (msg.cls == StunClass::Success) {
          sel->last_consent = now;
          sel->last_rx = now;
          if (state == IceState::Disconnected || state == IceState::Failed) SetState(IceState::Connected);
        }
      }
      return;
    }
    if (done.pair < 0 || done.pair >= static_cast<int>(pairs.size())) return;
    Pair& pair = pairs[done.pair];
    if (msg.cls == StunClass::Error) {
      auto code = msg.GetErrorCode();
      if (code && code->code == 487 && controlling) {
        // The peer wants the controlling role: yield and check again.
        SwitchRole(false);
        pair.state = PairState::Waiting;
        triggered.push_back(done.pair);
        return;
      }
      pair.state = PairState::Failed;
      return;
    }
    pair.state = PairState::Succeeded;
    std::string f = PairFoundation(pair);
    for (auto& q : pairs) {
      if (q.state == PairState::Frozen && PairFoundation(q) == f) q.state = PairState::Waiting;
    }
    if (controlling) {
      if (done.use_candidate) {
        Nominate(done.pair);
      } else if (!AnyNominated()) {
        pair.want_nominate = true;
        triggered.push_front(done.pair);
      }
    } else if (pair.nominate_on_success) {
      Nominate(done.pair);
    }
  }

  bool AnyNominated() const {
    return std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.nominated || p.want_nominate; });
  }

  void Nominate(int p) {
    Pair& pair = pairs[p];
    pair.nominated = true;
    pair.want_nominate = false;
    TimePoint now = SteadyClock::now();
    if (!sel || sel->pair != p) {
      Selected s;
      s.pair = p;
      s.base = locals[pair.local].base;
      s.remote = remotes[pair.remote].addr;
      s.stats = IcePairStats{pair.id, "succeeded", true, locals[pair.local].c, remotes[pair.remote].c};
      s.lufrag = lufrag;
      s.lpwd = lpwd;
      s.rufrag = rufrag;
      s.rpwd = rpwd;
      s.last_rx = s.last_consent = s.last_sent = now;
      s.next_consent = now + ConsentInterval();
      // Consent checks of the previous pair are no longer wanted.
      std::erase_if(txns, [](const auto& kv) { return kv.second.kind == TxnKind::Consent; });
      sel = std::move(s);
      // The selected pair carries the media: give it a channel when it runs through the relay.
      if (int r = bases[sel->base]->relay; r >= 0 && relays[r]->client) relays[r]->client->BindChannel(sel->remote, now);
    }
    SetState(IceState::Connected);
  }

  milliseconds ConsentInterval() const {
    // 0.8 to 1.2 times the interval, so that checks of many agents do not line up.
    auto base = settings.consent_interval.count();
    auto jitter = static_cast<int64_t>(RandomU64() % 401) - 200;
    return milliseconds(std::max<int64_t>(1, base + base * jitter / 1000));
  }

  // ---- outgoing checks ---------------------------------------------------------------

  void StartTxn(const TransactionId& tid, Txn t, int max_sends, TimePoint now) {
    t.rto = kCheckRto;
    t.next = now + t.rto;
    t.sends = 1;
    t.max_sends = max_sends;
    SendRaw(t.base, t.to, t.wire);
    txns[tid] = std::move(t);
  }

  StunMessage CheckRequest(const std::string& remote_ufrag, const std::string& local_ufrag, int base) const {
    StunMessage req(stun::kBinding, StunClass::Request, NewTransactionId());
    req.AddString(stun::kUsername, remote_ufrag + ":" + local_ufrag);
    uint32_t local_pref = 65535 - static_cast<uint32_t>(base);
    req.AddU32(stun::kPriority, CandidatePriority(kTypePrefPrflx, local_pref));
    if (controlling) {
      req.AddU64(stun::kIceControlling, tiebreaker);
    } else {
      req.AddU64(stun::kIceControlled, tiebreaker);
    }
    return req;
  }

  bool SendCheck(int p, TimePoint now) {
    Pair& pair = pairs[p];
    int b = locals[pair.local].base;
    const Endpoint4& to = remotes[pair.remote].addr;
    if (bases[b]->relay >= 0) {
      TurnClient* turn = relays[bases[b]->relay]->client.get();
      if (turn == nullptr || turn->state() != TurnClient::State::Allocated) {
        pair.state = PairState::Failed;
        return false;
      }
      turn->Permit(to.ip, now);
      if (turn->PermissionFailed(to.ip)) {
        pair.state = PairState::Failed;
        return false;
      }
      if (!turn->Permitted(to.ip)) return false;  // checked again once the permission stands
    }
    StunMessage req = CheckRequest(rufrag, lufrag, b);
    bool use = controlling && pair.want_nominate;
    if (use) req.AddEmpty(stun::kUseCandidate);
    Txn t; t.kind = TxnKind::Check; t.pair = p; t.base = b; t.to = to;
    t.key = rpwd;
    t.use_candidate = use;
    t.wire = req.Encode(AsBytes(rpwd), true);
    // A newer check on the same pair replaces the older one.
    std::erase_if(txns, [p](const auto& kv) { return kv.second.kind == TxnKind::Check && kv.second.pair == p; });
    StartTxn(req.tid, std::move(t), kCheckSends, now);
    pair.state = PairState::InProgress;
    last_check_sent = now;
    return true;
  }

  void SendConsent(TimePoint now) {
    Selected& s = *sel;
    StunMessage req = CheckRequest(s.rufrag, s.lufrag, s.base);
    Txn t; t.kind = TxnKind::Consent; t.pair = s.pair; t.base = s.base; t.to = s.remote;
    t.key = s.rpwd;
    t.wire = req.Encode(AsBytes(s.rpwd), true);
    StartTxn(req.tid, std::move(t), kConsentSends, now);
    s.consent_in_flight = true;
    s.last_sent = now;
  }

  void ScheduleTick() {
    tick.expires_after(kTa);
    tick.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed) return;
      self->OnTick();
      if (!self->closed) self->ScheduleTick();
    });
  }

  void OnTick() {
    TimePoint now = SteadyClock::now();
    for (size_t r = 0; r < relays.size(); ++r) {
      if (relays[r]->client) relays[r]->client->OnTimer(now);
    }
    Retransmit(now);
    if (closed) return;
    RunChecks(now);
    Freshness(now);
  }

  void Retransmit(TimePoint now) {
    std::vector<TransactionId> expired;
    for (auto& [tid, t] : txns) {
      if (t.next > now) continue;
      if (t.sends >= t.max_sends) {
        expired.push_back(tid);
        continue;
      }
      t.rto = std::min(t.rto * 2, kMaxRto);
      t.next = now + t.rto;
      ++t.sends;
      SendRaw(t.base, t.to, t.wire);
    }
    for (const auto& tid : expired) {
      auto it = txns.find(tid);
      if (it == txns.end()) continue;
      Txn t = std::move(it->second);
      txns.erase(it);
      switch (t.kind) {
        case TxnKind::Check:
          if (t.pair >= 0 && t.pair < static_cast<int>(pairs.size()) && pairs[t.pair].state == PairState::InProgress) {
            pairs[t.pair].state = PairState::Failed;
          }
          break;
        case TxnKind::Consent:
          if (sel) sel->consent_in_flight = false;
          break;
        case TxnKind::ServerBinding:
          --gather_pending;
          MaybeEndGathering();
          break;
      }
    }
  }

  void RunChecks(TimePoint now) {
    if (rufrag.empty() || pairs.empty()) return;
    if (state == IceState::New) {
      checking_since = now;
      SetState(IceState::Checking);
    }
    if (now - last_check_sent < kTa) return;
    while (!triggered.empty()) {
      int p = triggered.front();
      triggered.pop_front();
      if (p < static_cast<int>(pairs.size()) && SendCheck(p, now)) return;
    }
    // Once a pair is nominated, only the peer's checks (triggered above) lead to checks.
    if (sel && sel->pair >= 0) return;
    // The ordinary check: the highest-priority waiting pair, else the best frozen one.
    for (PairState want : {PairState::Waiting, PairState::Frozen}) {
      std::vector<int> order;
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].state == want) order.push_back(static_cast<int>(i));
      }
      std::sort(order.begin(), order.end(), [&](int a, int b) { return pairs[a].priority > pairs[b].priority; });
      for (int p : order) {
        if (SendCheck(p, now)) return;
      }
    }
  }

  void Freshness(TimePoint now) {
    if (!sel) {
      if (state == IceState::Checking && now - checking_since > settings.failed_timeout) SetState(IceState::Failed);
      return;
    }
    Selected& s = *sel;
    if (state == IceState::Connected && now - s.last_rx > settings.disconnected_timeout) {
      SetState(IceState::Disconnected);
    }
    if ((state == IceState::Connected || state == IceState::Disconnected) &&
        now - s.last_consent > settings.failed_timeout) {
      SetState(IceState::Failed);
    }
    if (closed || !sel) return;
    if (now >= s.next_consent) {
      s.next_consent = now + ConsentInterval();
      if (!s.consent_in_flight) SendConsent(now);
    } else if (!s.consent_in_flight && now - s.last_rx > settings.keepalive_interval) {
      // Quiet for a while: ask at once instead of waiting for the next consent check.
      SendConsent(now);
    } else if (state != IceState::Failed && now - s.last_sent > settings.keepalive_interval) {
      StunMessage ind(stun::kBinding, StunClass::Indication, NewTransactionId());
      SendRaw(s.base, s.remote, ind.Encode({}, true));
      s.last_sent = now;
    }
  }

  // ---- the rest of the interface -----------------------------------------------------

  Error Send(std::span<const uint8_t> datagram) {
    if (closed) return Error("ICE-agent is gesloten");
    if (!sel) return Error("geen geselecteerd kandidatenpaar");
    if (state == IceState::Failed) return Error("geen toestemming meer van de andere kant");
    SendRaw(sel->base, sel->remote, datagram);
    sel->last_sent = SteadyClock::now();
    return Error();
  }

  void Restart() {
    if (closed) return;
    lufrag = RandomIceString(8);
    lpwd = RandomIceString(24);
    rufrag.clear();
    rpwd.clear();
    pairs.clear();
    remotes.clear();
    triggered.clear();
    std::erase_if(txns, [](const auto& kv) { return kv.second.kind == TxnKind::Check; });
    if (sel) sel->pair = -1;
    checking_since = SteadyClock::now();
    // The same sockets and allocation serve the new generation: announce them again.
    for (const auto& l : locals) Emit(l.c);
    if (gather_done) Emit(std::nullopt);
  }

  void Close() {
    if (closed) return;
    // Refresh with lifetime 0 first; a TLS connection sends it before its close_notify.
    for (auto& r : relays) {
      if (r->client) r->client->Close();
      if (r->tls) r->tls->Close();
    }
    FlushSends();
    closed = true;
    state = IceState::Closed;
    owner = nullptr;
    boost::system::error_code ec;
    tick.cancel();
    resolver.cancel();
    for (auto& b : bases) {
      if (b->socket) b->socket->close(ec);
    }
    txns.clear();
  }
};

// ---- IceAgent ------------------------------------------------------------------------

IceAgent::IceAgent(asio::io_context& io, IceSettings settings, std::optional<IceServer> server)
    : impl_(std::make_shared<Impl>(io, settings, std::move(server), this)) {}

IceAgent::~IceAgent() { impl_->Close(); }

const std::string& IceAgent::local_ufrag() const { return impl_->lufrag; }
const std::string& IceAgent::local_pwd() const { return impl_->lpwd; }

void IceAgent::SetRemoteCredentials(std::string ufrag, std::string pwd) {
  impl_->rufrag = std::move(ufrag);
  impl_->rpwd = std::move(pwd);
}

void IceAgent::Gather() { impl_->Gather(); }
void IceAgent::AddRemoteCandidate(const Candidate& c) { impl_->AddRemoteCandidate(c); }
Error IceAgent::Send(std::span<const uint8_t> datagram) { return impl_->Send(datagram); }
void IceAgent::Restart() { impl_->Restart(); }
void IceAgent::Close() { impl_->Close(); }
IceState IceAgent::state() const { return impl_->state; }
void IceAgent::SetControlling(bool controlling) { impl_->SwitchRole(controlling); }

std::optional<IcePairStats> IceAgent::SelectedPair() const {
  if (!impl_->sel) return std::nullopt;
  return impl_->sel->stats;
}

}  // namespace orvanta::rtc
