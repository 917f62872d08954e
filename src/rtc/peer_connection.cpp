#include "rtc/peer_connection.h"

#include "rtc/impl/connection.h"

#include <algorithm>
#include <future>
#include <random>
#include <set>

#include <boost/asio/post.hpp>

#include "rtc/layers/dcep.h"
#include "rtc/layers/rtcp.h"

namespace orvanta::rtc {
namespace {

constexpr uint16_t kSctpPort = 5000;
constexpr size_t kMaxIncomingMessage = 262144;  // what our answer announces
// Incoming bytes that may wait for one channel's handler, each message counted with a
// little more for its own keeping.
constexpr size_t kMaxQueuedPerChannel = 1024 * 1024;
constexpr size_t kQueuedMessageCost = 64;
// How long close() may spend handing over the last messages and shutting SCTP down: a
// second, and more for what is still to be delivered at the close, at a rate that a busy
// machine sending through a relay still reaches; never more than a minute.
constexpr auto kCloseLimit = std::chrono::seconds(1);
constexpr size_t kCloseBytesPerSecond = 64 * 1024;
constexpr auto kMaxCloseLimit = std::chrono::seconds(60);

std::chrono::milliseconds CloseLimit(size_t undelivered_bytes) {
  auto limit = kCloseLimit + std::chrono::milliseconds(undelivered_bytes * 1000 / kCloseBytesPerSecond);
  return std::min<std::chrono::milliseconds>(limit, kMaxCloseLimit);
}

}  // namespace

const char* StateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "?";
}

PeerConnectionImpl::PeerConnectionImpl(PeerConnectionConfig config) : config_(std::move(config)) {}

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(PeerConnectionConfig config) {
  auto pc = PeerConnectionImpl::Start(std::move(config));
  if (!pc) return Fail(pc.error());
  return std::shared_ptr<PeerConnection>(std::move(*pc));
}

Result<std::shared_ptr<PeerConnectionImpl>> PeerConnectionImpl::Start(PeerConnectionConfig config) {
  // The libraries' one-time set-up, off the path from the offer to open channels.
  SrtpSession::Prepare();  // in the background: ready by the end of the handshake
  SctpAssociation::Prepare();
  auto cert = DtlsCertificate::Generate();
  if (!cert) return Fail(cert.error());
  auto pc = std::make_shared<PeerConnectionImpl>(std::move(config));
  pc->cert_ = *cert;
  pc->callbacks_ = std::make_unique<CallbackQueue>();
  pc->work_.emplace(boost::asio::make_work_guard(pc->io_));
  pc->io_thread_ = std::thread([io = &pc->io_] { io->run(); });
  if (auto err = pc->RunOnIo([p = pc.get()] {
        p->BuildIce();
        return Error();
      })) {
    return Fail(err);
  }
  return pc;
}

PeerConnectionImpl::~PeerConnectionImpl() {
  closed_.store(true);
  {
    std::lock_guard lock(mu_);
    if (!io_done_) {
      boost::asio::post(io_, [this] { Teardown(nullptr); });
    }
  }
  if (io_thread_.joinable()) io_thread_.join();
  if (video_) video_->Close();
  report_timer_.reset();
  close_timer_.reset();
  sctp_.reset();
  dtls_.reset();
  ice_.reset();
  callbacks_.reset();  // what is still queued no longer runs: the connection is gone
}

// The caller waits for fn on the I/O thread. A call still queued when the teardown ends
// is answered there with an error, so no caller waits on a loop that no longer runs; and
// once close() has begun, fn no longer runs at all.
Error PeerConnectionImpl::RunOnIo(std::function<Error()> fn) const {
  auto call = std::make_shared<IoCall>();
  auto result = call->done.get_future();
  {
    std::lock_guard lock(mu_);
    if (io_done_) return Error("verbinding is gesloten");
    pending_calls_.insert(call);
    boost::asio::post(io_, [this, call, fn = std::move(fn)] {
      if (call->answered) return;
      call->answered = true;
      {
        std::lock_guard lock(mu_);
        pending_calls_.erase(call);
      }
      call->done.set_value(closed_ ? Error("verbinding is gesloten") : fn());
    });
  }
  return result.get();
}

void PeerConnectionImpl::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!io_done_) boost::asio::post(io_, std::move(fn));
}

void PeerConnectionImpl::PostCallback(std::function<void()> fn) {
  // A callback runs only while the connection lives: one queued when its owner lets go
  // does not keep it, so the connection and its threads end in the owner's call, not
  // later on the callback thread (where nothing waited for them, not even the process's
  // exit). One that runs then holds the connection until it returns; the connection then
  // ends there, and the exit waits for that. After close() the connection keeps itself
  // until "closed" has been delivered, so what was queued before still runs.
  auto self = weak_from_this();
  if (self.expired()) return;  // being destroyed
  callbacks_->PostFor(std::move(self), std::move(fn));
}

void PeerConnectionImpl::BuildIce() {
  ice_ = std::make_unique<IceAgent>(io_, config_.ice, config_.ice_server);
  ice_->on_candidate = [this](std::optional<Candidate> c) {
    std::optional<IceCandidateInit> init;
    if (c) {
      std::lock_guard lock(mu_);
      if (!plan_ || !offer_) return;
      auto index = plan_->transport_index;
      // The agent's own ufrag: after a restart it announces the new generation at once.
      init = IceCandidateInit{c->ToSdp(), offer_->media[size_t(index)].mid, index, ice_->local_ufrag()};
    }
    PostCallback([this, init] {
      std::function<void(std::optional<IceCandidateInit>)> fn;
      {
        std::lock_guard lock(mu_);
        fn = on_candidate_;
      }
      if (fn) fn(init);
    });
  };
  {
    std::lock_guard lock(mu_);
    local_ufrag_ = ice_->local_ufrag();
    local_pwd_ = ice_->local_pwd();
  }
  ice_->on_state = [this](IceState s) { OnIceState(s); };
  ice_->on_packet = [this](std::span<const uint8_t> d) { OnPacket(d); };
}

void PeerConnectionImpl::on_local_candidate(std::function<void(std::optional<IceCandidateInit>)> fn) {
  std::lock_guard lock(mu_);
  on_candidate_ = std::move(fn);
}
void PeerConnectionImpl::on_state(std::function<void(PeerConnectionState)> fn) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(fn);
}
void PeerConnectionImpl::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lock(mu_);
  on_channel_ = std::move(fn);
}

PeerConnectionState PeerConnectionImpl::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Error PeerConnectionImpl::set_remote_description(std::string_view sdp) {
  if (closed_) return Error("verbinding is gesloten");
  auto offer = ParseOffer(sdp);
  if (!offer) return offer.error();
  std::optional<std::pair<SdpOffer, AnswerPlan>> restart;
  {
    std::lock_guard lock(mu_);
    if (offer_) {
      bool new_credentials = false;
      if (auto err = Renegotiate(std::move(*offer), new_credentials)) return err;
      if (!new_credentials) return {};
      restart.emplace(*offer_, *plan_);
    }
  }
  if (restart) {
    // ICE restart: new credentials of ours, gathering again; the selected pair carries on
    // until a pair of the new generation is nominated.
    return RunOnIo([this, restart = std::move(*restart)] {
      ice_->Restart();
      {
        std::lock_guard lock(mu_);
        local_ufrag_ = ice_->local_ufrag();
        local_pwd_ = ice_->local_pwd();
      }
      const auto& t = restart.first.media[size_t(restart.second.transport_index)];
      ice_->SetRemoteCredentials(t.ice_ufrag, t.ice_pwd);
      AddOfferCandidates(restart.first, restart.second);
      return Error();
    });
  }
  auto plan = PlanAnswer(*offer);
  if (!plan) return plan.error();
  {
    std::lock_guard lock(mu_);
    if (offer_) return Error("er kwam tegelijk een andere offer");
    offer_ = *offer;
    plan_ = *plan;
  }
  return RunOnIo([this, offer = std::move(*offer), plan = *plan] {
    const auto& t = offer.media[size_t(plan.transport_index)];
    ice_->SetRemoteCredentials(t.ice_ufrag, t.ice_pwd);
    AddOfferCandidates(offer, plan);
    auto role = plan.dtls_client ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
    dtls_ = std::make_unique<DtlsTransport>(io_, cert_, role, t.fingerprint_sha256);
    dtls_server_ = !plan.dtls_client;
    dtls_->send_datagram = [this](std::span<const uint8_t> d) {
      if (ice_) (void)ice_->Send(d);
    };
    dtls_->on_connected = [this] { OnDtlsConnected(); };
    dtls_->on_failed = [this](const Error& err) {
      if (err.Is(kPeerCertificateRefused)) certificate_refused_ = true;
      dtls_failed_ = true;
      UpdateState();
    };
    dtls_->on_closed = [this] {
      if (sctp_) sctp_->Close();
      CloseChannels();
      EndClosing();
    };
    dtls_->on_data = [this](std::span<const uint8_t> d) {
      if (sctp_) sctp_->HandlePacket(d);
    };
    if (plan.data_index >= 0) {
      const auto& data = offer.media[size_t(plan.data_index)];
      peer_max_message_size_ = data.max_message_size;
      sctp_ = std::make_unique<SctpAssociation>(io_, kSctpPort, data.sctp_port.value_or(kSctpPort), kMaxIncomingMessage);
      sctp_->send_packet = [this](std::span<const uint8_t> p) {
        if (dtls_) (void)dtls_->Send(p);
      };
      sctp_->on_message = [this](uint16_t s, uint32_t ppid, std::vector<uint8_t> d) { OnSctpMessage(s, ppid, std::move(d)); };
      sctp_->on_incoming_reset = [this](uint16_t s) { OnIncomingReset(s); };
      sctp_->on_writable = [this] { Flush(); };
      sctp_->on_connected = [this] { Flush(); };
      sctp_->on_closed = [this] {
        CloseChannels();
        EndClosing();
      };
    }
    return Error();
  });
}

// I/O thread. The offer's candidates belong to the bundled transport, whichever of its
// sections carries them (also one we reject, such as audio).
void PeerConnectionImpl::AddOfferCandidates(const SdpOffer& offer, const AnswerPlan& plan) {
  std::set<std::string> seen;
  auto bundled = [&](const SdpMedia& m) {
    return std::find(offer.bundle.begin(), offer.bundle.end(), m.mid) != offer.bundle.end();
  };
  for (size_t i = 0; i < offer.media.size(); ++i) {
    if (!plan.sections[i].accepted && !bundled(offer.media[i])) continue;
    for (const auto& text : offer.media[i].candidates) {
      auto c = Candidate::Parse(text);
      if (c && seen.insert(text.substr(text.find(' ') + 1)).second) ice_->AddRemoteCandidate(*c);
    }
  }
}

// Under mu_. Only the sections served so far are served again, on the same transport.
Error PeerConnectionImpl::Renegotiate(SdpOffer offer, bool& new_credentials) {
  if (local_description_.empty() || local_description_ != answer_) return Error("het vorige antwoord is nog niet ingesteld");
  std::set<std::string> served;
  for (size_t i = 0; i < offer_->media.size(); ++i) {
    if (plan_->sections[i].accepted) served.insert(offer_->media[i].mid);
  }
  auto plan = PlanAnswer(offer, &served);
  if (!plan) return plan.error();
  const auto& before = offer_->media[size_t(plan_->transport_index)];
  const auto& now = offer.media[size_t(plan->transport_index)];
  new_credentials = now.ice_ufrag != before.ice_ufrag || now.ice_pwd != before.ice_pwd;
  if (now.fingerprint_sha256 != before.fingerprint_sha256) return Error("andere fingerprint in de nieuwe offer");
  plan->dtls_client = plan_->dtls_client;  // the DTLS session goes on in the roles it has
  offer_ = std::move(offer);
  plan_ = *plan;
  answer_.clear();
  ++session_version_;
  return {};
}

Result<std::shared_ptr<VideoTrack>> PeerConnectionImpl::add_track(std::string track_id, std::string stream_id) {
  if (closed_) return Fail("verbinding is gesloten");
  std::lock_guard lock(mu_);
  if (!offer_ || !plan_) return Fail("geen offer ontvangen");
  if (plan_->video_index < 0) return Fail("de offer heeft geen videosectie voor VP8");
  if (video_) return Fail("er is al een videotrack");
  if (!answer_.empty() || !local_description_.empty()) return Fail("het antwoord is al gemaakt");
  // Both names go into the answer as tokens.
  for (const auto* id : {&track_id, &stream_id}) {
    if (id->empty() || id->size() > 64 ||
        !std::all_of(id->begin(), id->end(), [](char c) { return c > ' ' && c < 0x7f; })) {
      return Fail("ongeldige naam voor de videotrack");
    }
  }
  std::random_device rd;
  VideoTrackParams params;
  params.payload_type = uint8_t(offer_->media[size_t(plan_->video_index)].Vp8PayloadType());
  do params.ssrc = rd(); while (params.ssrc == 0);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 16; ++i) params.cname += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  params.stream_id = std::move(stream_id);
  params.track_id = std::move(track_id);
  video_ = std::make_shared<VideoSender>(std::move(params), SystemClock());
  return video_;
}

Result<std::string> PeerConnectionImpl::create_answer() {
  if (closed_) return Fail("verbinding is gesloten");
  std::lock_guard lock(mu_);
  if (!offer_ || !plan_) return Fail("geen offer ontvangen");
  if (answer_.empty()) {
    AnswerParams params;
    params.ice_ufrag = local_ufrag_;
    params.ice_pwd = local_pwd_;
    params.fingerprint_sha256 = cert_->fingerprint_sha256();
    params.sctp_port = kSctpPort;
    params.max_message_size = kMaxIncomingMessage;
    if (session_id_ == 0) {
      std::random_device rd;
      session_id_ = ((uint64_t(rd()) << 31 | rd()) & 0x3fffffffffffffffULL) | 1;
    }
    params.session_id = session_id_;
    params.session_version = session_version_;
    if (video_) {
      const auto& v = video_->params();
      params.track = AnswerTrack{v.ssrc, v.cname, v.stream_id, v.track_id};
    }
    answer_ = WriteAnswer(*offer_, *plan_, params);
  }
  return answer_;
}

Error PeerConnectionImpl::set_local_description(std::string_view sdp) {
  if (closed_) return Error("verbinding is gesloten");
  {
    std::lock_guard lock(mu_);
    if (answer_.empty()) return Error("geen antwoord gemaakt");
    if (sdp != answer_) return Error("alleen het eigen antwoord kan worden ingesteld");
    if (local_description_ == answer_) return {};
    local_description_ = answer_;
  }
  return RunOnIo([this] {
    if (!gathering_) {
      gathering_ = true;
      ice_->Gather();
      // While the answer travels to the peer, DTLS and SCTP get ready, so that neither
      // holds up the handshake once ICE connects. A failure shows when they start.
      boost::asio::post(io_, [this] {
        if (closed_) return;
        if (dtls_ && !dtls_started_) (void)dtls_->Prepare();
        if (sctp_) (void)sctp_->Open();
      });
    }
    UpdateState();
    return Error();
  });
}

std::string PeerConnectionImpl::local_description() const {
  std::lock_guard lock(mu_);
  return local_description_;
}

Error PeerConnectionImpl::add_ice_candidate(const IceCandidateInit& init) {
  if (closed_) return Error("verbinding is gesloten");
  int index = -1;
  {
    std::lock_guard lock(mu_);
    if (!offer_) return Error("kandidaat voor de offer");
    if (init.sdp_mid) {
      for (size_t i = 0; i < offer_->media.size(); ++i) {
        if (offer_->media[i].mid == *init.sdp_mid) index = int(i);
      }
    } else if (init.sdp_mline_index) {
      index = *init.sdp_mline_index;
    }
    if (index < 0 || size_t(index) >= offer_->media.size()) return Error("kandidaat voor een onbekende sectie");
    const auto& m = offer_->media[size_t(index)];
    if (init.username_fragment && !init.username_fragment->empty() && *init.username_fragment != m.ice_ufrag) {
      return Error("kandidaat van een andere ICE-generatie");
    }
  }
  if (init.candidate.empty()) return {};  // end of candidates
  auto c = Candidate::Parse(init.candidate);
  if (!c) return Error::Wrap("kandidaat genegeerd", c.error());
  return RunOnIo([this, c = *c] {
    ice_->AddRemoteCandidate(c);
    return Error();
  });
}

std::vector<uint8_t> PeerConnectionImpl::remote_certificate_der() const {
  std::lock_guard lock(mu_);
  return remote_der_;
}

std::vector<uint8_t> PeerConnectionImpl::local_fingerprint_sha256() const { return cert_->fingerprint_sha256(); }

Result<SrtpKeys> PeerConnectionImpl::srtp_keys() const {
  Result<SrtpKeys> out = Fail("dtls is niet verbonden");
  auto err = RunOnIo([&] {
    if (dtls_) out = dtls_->ExportSrtpKeys();
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<PeerConnectionStats> PeerConnectionImpl::stats() const {
  PeerConnectionStats stats;
  auto err = RunOnIo([&] {
    auto pair = ice_ ? ice_->SelectedPair() : std::nullopt;
    if (pair) {
      stats.pairs.push_back({pair->id, pair->state, pair->nominated, pair->local.id, pair->remote.id});
      auto entry = [](const Candidate& c) {
        return PeerConnectionStats::CandidateEntry{c.id, c.type, c.relay_protocol, c.address, c.port};
      };
      stats.local_candidates.push_back(entry(pair->local));
      stats.remote_candidates.push_back(entry(pair->remote));
    }
    return Error();
  });
  if (err) return Fail(err);
  return stats;
}

void PeerConnectionImpl::close() {
  if (closed_.exchange(true)) return;
  // The connection stays alive until "closed" has been delivered, even when its owner
  // lets go of it in the meantime.
  Post([this, keep = shared_from_this()]() mutable { Teardown(std::move(keep)); });
}

// ---- I/O thread ----

void PeerConnectionImpl::OnIceState(IceState s) {
  ice_state_ = s;
  // The first time ICE connects, the handshake starts; later it just goes on.
  if (s == IceState::Connected) StartDtls();
  UpdateState();
}

void PeerConnectionImpl::StartDtls() {
  if (!dtls_ || dtls_failed_ || dtls_started_) return;
  dtls_started_ = true;
  if (dtls_->Start()) dtls_failed_ = true;
}

void PeerConnectionImpl::OnPacket(std::span<const uint8_t> datagram) {
  switch (ClassifyPacket(datagram)) {
    case PacketKind::Dtls:
      // As the server we may hear the client's hello before our side of ICE is connected.
      if (dtls_server_) StartDtls();
      if (dtls_) dtls_->HandleDatagram(datagram);
      break;
    case PacketKind::Rtp:
      // We receive no media: only the console's RTCP is read.
      // A retransmission leaves now, ahead of the media queued for this thread.
      if (video_io_ && IsRtcp(datagram)) {
        video_io_->HandleRtcp(datagram, [this](std::span<const uint8_t> packet) {
          if (ice_) (void)ice_->Send(packet);
        });
      }
      break;
    default: break;
  }
}

void PeerConnectionImpl::StartVideo() {
  std::shared_ptr<VideoSender> video;
  {
    std::lock_guard lock(mu_);
    video = video_;
  }
  if (!video || video_io_) return;
  auto keys = dtls_->ExportSrtpKeys();
  if (!keys) return;
  auto srtp = SrtpSession::Create(*keys);
  if (!srtp) return;
  video_io_ = video;
  // The sender stops calling this before the connection goes (Teardown closes it).
  video->Start(std::shared_ptr<SrtpSession>(std::move(*srtp)), [this](std::vector<std::vector<uint8_t>> p) { SendMedia(std::move(p)); });
  report_timer_ = std::make_unique<boost::asio::steady_timer>(io_);
  ScheduleReport();
}

void PeerConnectionImpl::SendMedia(std::vector<std::vector<uint8_t>> packets) {
  // Never waits: when the I/O thread falls behind, what is beyond the limit is lost like
  // on the network.
  const size_t before = media_pending_.fetch_add(packets.size());
  const size_t room = before < kMaxPendingMedia ? kMaxPendingMedia - before : 0;
  if (packets.size() > room) {
    media_pending_.fetch_sub(packets.size() - room);
    packets.resize(room);
  }
  if (packets.empty()) return;
  // One turn of the I/O loop for the whole batch: the ICE agent's socket sends what a
  // turn sends together, so the batch leaves with one system call.
  Post([this, packets = std::move(packets)] {
    media_pending_.fetch_sub(packets.size());
    if (!ice_) return;
    for (const auto& packet : packets) (void)ice_->Send(packet);
  });
}

void PeerConnectionImpl::ScheduleReport() {
  report_timer_->expires_after(std::chrono::seconds(1));
  report_timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || closed_ || !video_io_) return;
    auto report = video_io_->Report();
    if (!report.empty() && ice_) (void)ice_->Send(report);
    ScheduleReport();
  });
}

void PeerConnectionImpl::OnDtlsConnected() {
  {
    std::lock_guard lock(mu_);
    if (plan_ && plan_->data_index >= 0) remote_der_ = dtls_->remote_certificate_der();
  }
  if (sctp_ && sctp_->Start()) sctp_.reset();
  StartVideo();
  UpdateState();
}

void PeerConnectionImpl::UpdateState() {
  if (closed_) return;
  PeerConnectionState next;
  bool dtls_up = dtls_ && dtls_->connected();
  if (dtls_failed_ || ice_state_ == IceState::Failed) {
    next = PeerConnectionState::Failed;
  } else if (ice_state_ == IceState::Disconnected) {
    next = PeerConnectionState::Disconnected;
  } else if (ice_state_ == IceState::Connected && dtls_up) {
    next = PeerConnectionState::Connected;
  } else if (ice_state_ == IceState::Checking || ice_state_ == IceState::Connected) {
    next = PeerConnectionState::Connecting;
  } else {
    next = PeerConnectionState::New;
  }
  {
    std::lock_guard lock(mu_);
    if (next == state_) return;
    state_ = next;
  }
  PostCallback([this, next] {
    std::function<void(PeerConnectionState)> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_state_;
    }
    if (fn) fn(next);
  });
}

void PeerConnectionImpl::OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) {
  if (closed_) return;  // nothing is delivered after close()
  if (ppid == kPpidDcep) {
    if (data.empty() || data[0] != kDcepOpen || channels_.count(stream)) return;
    auto open = ParseDcepOpen(data);
    if (!open) return;
    auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), stream, open->label, open->protocol, open->ordered,
                                                 open->max_retransmits, open->max_packet_life_time,
                                                 peer_max_message_size_);
    channels_[stream] = channel;
    (void)QueueSend(channel, kPpidDcep, EncodeDcepAck());
    Flush();  // the acknowledgement leaves now, not after the other messages of this read
    // The channel's own thread starts once on_data_channel has returned.
    PostCallback([this, channel] {
      std::function<void(std::shared_ptr<DataChannel>)> fn;
      {
        std::lock_guard lock(mu_);
        fn = on_channel_;
      }
      if (fn) fn(channel);
      channel->StartDelivery();
    });
    channel->Deliver([channel] { channel->FireOpen(); });
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  DataChannelMessage message;
  switch (ppid) {
    case kPpidString: break;
    case kPpidStringEmpty: data.clear(); break;
    case kPpidBinary: message.binary = true; break;
    case kPpidBinaryEmpty: message.binary = true; data.clear(); break;
    default: return;
  }
  message.data = std::move(data);
  // What waits for the channel's handler is bounded: beyond the limit SCTP stops being
  // read until the handler has caught up, so the peer's window closes instead.
  auto channel = it->second;
  if (channel->state().load() == DataChannelImpl::State::Closed) return;  // its thread is gone
  size_t cost = message.data.size() + kQueuedMessageCost;
  if (channel->queued_bytes().fetch_add(cost) + cost > kMaxQueuedPerChannel && sctp_) sctp_->PauseReading(true);
  channel->Deliver([weak = weak_from_this(), channel, cost, message = std::move(message)] {
    channel->FireMessage(message);
    size_t before = channel->queued_bytes().fetch_sub(cost);
    if (before > kMaxQueuedPerChannel && before - cost <= kMaxQueuedPerChannel) {
      if (auto pc = weak.lock()) pc->Post([p = pc.get()] { p->ResumeReading(); });
    }
  });
}

void PeerConnectionImpl::ResumeReading() {
  for (const auto& [stream, channel] : channels_) {
    if (channel->queued_bytes().load() > kMaxQueuedPerChannel) return;
  }
  if (sctp_) sctp_->PauseReading(false);
}

void PeerConnectionImpl::OnIncomingReset(uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto channel = it->second;
  channels_.erase(it);
  // The peer closed its side: close ours too, unless we started the closing.
  if (channel->state().exchange(DataChannelImpl::State::Closed) == DataChannelImpl::State::Open) {
    std::lock_guard lock(send_mu_);
    outgoing_.push_back({channel, 0, {}, true});
  }
  Flush();
  channel->DeliverLast([channel] { channel->FireClose(); });
}

void PeerConnectionImpl::CloseChannels() {
  for (auto& [stream, channel] : channels_) {
    channel->state().store(DataChannelImpl::State::Closed);
    channel->DeliverLast([channel] { channel->FireClose(); });
  }
  {
    // "closed" comes after these channels' close.
    std::lock_guard lock(mu_);
    for (auto& [stream, channel] : channels_) closing_channels_.push_back(channel);
  }
  channels_.clear();
  std::lock_guard lock(send_mu_);
  outgoing_.clear();
}

Error PeerConnectionImpl::QueueSend(const std::shared_ptr<DataChannelImpl>& channel, uint32_t ppid, std::vector<uint8_t> data) {
  if (closed_) return Error("verbinding is gesloten");
  bool post = false;
  {
    std::lock_guard lock(send_mu_);
    outgoing_.push_back({channel, ppid, std::move(data), false});
    post = !flush_posted_;
    flush_posted_ = true;
  }
  if (post) Post([this] { Flush(); });
  return {};
}

void PeerConnectionImpl::QueueClose(const std::shared_ptr<DataChannelImpl>& channel) {
  {
    std::lock_guard lock(send_mu_);
    outgoing_.push_back({channel, 0, {}, true});
  }
  Post([this] { Flush(); });
}

void PeerConnectionImpl::Flush() {
  for (;;) {
    Outgoing* item;
    {
      std::lock_guard lock(send_mu_);
      flush_posted_ = false;
      item = outgoing_.empty() ? nullptr : &outgoing_.front();  // only this thread removes items
    }
    if (!item) {
      if (closing_ && !shutting_down_ && sctp_) {
        shutting_down_ = true;
        sctp_->ShutDown();
      }
      return;
    }
    if (!sctp_ || !sctp_->connected()) return;  // sent once the association is up
    auto& ch = *item->channel;
    if (item->reset && closing_) {
      // Closing anyway: the channel's reset is not waited for.
    } else if (item->reset) {
      if (!sctp_->ResetStream(ch.id())) return;  // a reset is under way; tried again later
      // Closed by us: the channel is done once our side is reset, whenever the peer resets
      // its own, so its close is delivered (and its callback thread ends) now.
      auto closing = DataChannelImpl::State::Closing;
      if (ch.state().compare_exchange_strong(closing, DataChannelImpl::State::Closed)) {
        ch.DeliverLast([channel = item->channel] { channel->FireClose(); });
      }
    } else {
      SctpAssociation::SendOptions options{ch.ordered(), ch.max_retransmits(), ch.max_packet_life_time()};
      if (item->ppid == kPpidDcep) options = {};
      auto result = sctp_->Send(ch.id(), item->ppid, options, item->data);
      if (result == SctpAssociation::SendResult::WouldBlock) return;
    }
    std::shared_ptr<DataChannelImpl> channel = item->channel;
    size_t bytes = item->ppid == kPpidDcep || item->reset ? 0 : item->data.size();
    {
      std::lock_guard lock(send_mu_);
      outgoing_.pop_front();
    }
    if (bytes && channel->Drain(bytes)) channel->Deliver([channel] { channel->FireBufferedAmountLow(); });
  }
}

// A close by the user first hands over what send() accepted and shuts the association
// down in order, within a time that grows with what is still to be delivered (CloseLimit:
// under load a fixed second cut off the last messages queued before the close); then, as on destruction (keep empty: no callback
// runs any more), in two steps, so that an SCTP abort (queued on this thread) leaves
// before close_notify.
void PeerConnectionImpl::Teardown(std::shared_ptr<PeerConnectionImpl> keep) {
  if (report_timer_) report_timer_->cancel();
  std::shared_ptr<VideoSender> video;
  {
    std::lock_guard lock(mu_);
    video = video_;
  }
  if (video) video->Close();  // outside mu_: a write holds the sender's lock while it posts
  if (keep && sctp_ && sctp_->connected()) {
    closing_ = std::move(keep);
    size_t undelivered = sctp_->unacknowledged_bytes();
    {
      std::lock_guard lock(send_mu_);
      for (const auto& item : outgoing_) undelivered += item.data.size();
    }
    close_timer_ = std::make_unique<boost::asio::steady_timer>(io_);
    close_timer_->expires_after(CloseLimit(undelivered));
    close_timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) EndClosing();
    });
    Flush();  // shuts down once the queue is empty
    return;
  }
  AbortAndFinish(std::move(keep));
}

// The orderly shutdown is over: done, lost, or out of time.
void PeerConnectionImpl::EndClosing() {
  if (!closing_) return;
  auto keep = std::move(closing_);
  closing_.reset();
  close_timer_->cancel();
  AbortAndFinish(std::move(keep));
}

void PeerConnectionImpl::AbortAndFinish(std::shared_ptr<PeerConnectionImpl> keep) {
  if (sctp_) sctp_->Close();
  CloseChannels();
  boost::asio::post(io_, [this, keep = std::move(keep)]() mutable { FinishTeardown(std::move(keep)); });
}

void PeerConnectionImpl::FinishTeardown(std::shared_ptr<PeerConnectionImpl> keep) {
  if (dtls_) dtls_->Close();
  if (ice_) ice_->Close();
  {
    std::lock_guard lock(mu_);
    state_ = PeerConnectionState::Closed;
    io_done_ = true;
    for (const auto& call : pending_calls_) {
      call->answered = true;
      call->done.set_value(Error("verbinding is gesloten"));
    }
    pending_calls_.clear();
  }
  if (!keep) {
    work_.reset();
    io_.stop();
    return;
  }
  callbacks_->PostFinal([keep = std::move(keep), this] {
    std::function<void(PeerConnectionState)> fn;
    std::vector<std::shared_ptr<DataChannelImpl>> channels;
    {
      std::lock_guard lock(mu_);
      fn = std::move(on_state_);
      on_candidate_ = nullptr;
      on_channel_ = nullptr;
      channels.swap(closing_channels_);
    }
    for (auto& channel : channels) channel->WaitDelivered();
    if (fn) fn(PeerConnectionState::Closed);
  });
  work_.reset();
  io_.stop();
}

}  // namespace orvanta::rtc
