/*
 * Adapts the rtc stack to the agent's WebRTC interfaces. Stack creates rtc peer connections and
 * wraps each in a Connection. Connection in turn wraps its video track and incoming data channels
 * in Track and Channel objects. Every wrapper holds a shared pointer to its rtc object and
 * forwards each call to it. Callbacks are wrapped so that candidates, connection states, messages
 * and statistics reach the agent already converted to its own types.
 */
#include "agent/session/rtc_adapter.h"

#include <variant>

#include "rtc/peer_connection.h"

namespace orvanta::agent {
namespace {

rtc::IceCandidateInit ToRTC(const protocol::ICECandidate& c) {
  rtc::IceCandidateInit out;
  out.candidate = c.Candidate;
  out.sdp_mid = c.SDPMid;
  // The line index is copied only when the protocol message carries one; otherwise the rtc field
  // keeps its default.
  if (c.SDPMLineIndex) out.sdp_mline_index = *c.SDPMLineIndex;
  out.username_fragment = c.UsernameFragment;
  return out;
}

protocol::ICECandidate FromRTC(const rtc::IceCandidateInit& c) {
  protocol::ICECandidate out;
  out.Candidate = c.candidate;
  out.SDPMid = c.sdp_mid;
  // The protocol field is uint16_t, so a missing, negative or too large index is left unset. For
  // example, -1 or 70000 is not stored, while 3 becomes 3.
  if (c.sdp_mline_index && *c.sdp_mline_index >= 0 && *c.sdp_mline_index <= 0xffff)
    out.SDPMLineIndex = static_cast<uint16_t>(*c.sdp_mline_index);
  out.UsernameFragment = c.username_fragment;
  return out;
}

ConnectionState FromRTC(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::New: return ConnectionState::New;
    case rtc::PeerConnectionState::Connecting: return ConnectionState::Connecting;
    case rtc::PeerConnectionState::Connected: return ConnectionState::Connected;
    case rtc::PeerConnectionState::Disconnected: return ConnectionState::Disconnected;
    case rtc::PeerConnectionState::Failed: return ConnectionState::Failed;
    case rtc::PeerConnectionState::Closed: return ConnectionState::Closed;
  }
  // This is reached only for a value outside the enumerators listed above, and such a value is
  // treated as Closed.
  return ConnectionState::Closed;
}

class Channel final : public DataChannel {
 public:
  explicit Channel(std::shared_ptr<rtc::DataChannel> dc) : dc_(std::move(dc)) {}
  uint64_t BufferedAmount() override { return dc_->buffered_amount(); }
  Error Send(std::span<const uint8_t> data) override { return dc_->send(data); }
  Error SendText(std::string_view text) override { return dc_->send_text(text); }
  const std::string& Label() const override { return dc_->label(); }
  bool Ordered() const override { return dc_->ordered(); }
  std::optional<uint32_t> MaxRetransmits() const override { return dc_->max_retransmits(); }
  std::optional<uint32_t> MaxPacketLifeTime() const override { return dc_->max_packet_life_time(); }
  bool IsOpen() const override { return dc_->is_open(); }
  void OnOpen(std::function<void()> fn) override { dc_->on_open(std::move(fn)); }
  void OnMessage(std::function<void(const ChannelMessage&)> fn) override {
    // The wrapper converts each rtc message into a ChannelMessage that carries the binary flag and
    // the data.
    dc_->on_message([fn = std::move(fn)](const rtc::DataChannelMessage& m) {
      fn(ChannelMessage{m.binary, m.data});
    });
  }
  void OnClose(std::function<void()> fn) override { dc_->on_close(std::move(fn)); }
  void OnBufferedAmountLow(std::function<void()> fn) override { dc_->on_buffered_amount_low(std::move(fn)); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override { dc_->set_buffered_amount_low_threshold(bytes); }
  void Close() override { dc_->close(); }

 private:
  std::shared_ptr<rtc::DataChannel> dc_;
};

class Track final : public VideoTrack {
 public:
  explicit Track(std::shared_ptr<rtc::VideoTrack> s) : s_(std::move(s)) {}
  uint8_t PayloadType() const override { return s_->payload_type(); }
  Error WriteRTP(std::span<const uint8_t> packet) override { return s_->write(packet); }
  Error WriteRTPBatch(std::span<const std::span<const uint8_t>> packets) override { return s_->write_batch(packets); }
  // Blocks reading RTCP batches until one contains a PLI or FIR, then returns an empty Error.
  // Packets of any other kind are skipped. A read error ends the wait and is passed on, which is
  // what stops the session's ReadRTCP loop.
  Error WaitKeyFrameRequest() override {
    while (true) {
      Result<std::vector<rtc::RtcpPacket>> got = s_->read_rtcp();
      if (!got) return got.error();
      for (const rtc::RtcpPacket& p : *got)
        if (std::holds_alternative<rtc::RtcpPli>(p) || std::holds_alternative<rtc::RtcpFir>(p)) return {};
    }
  }

 private:
  std::shared_ptr<rtc::VideoTrack> s_;
};

class Connection final : public PeerConnection {
 public:
  explicit Connection(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  // Dropping the last reference closes the rtc connection even when Close was never called.
  ~Connection() override { pc_->close(); }
  Error SetRemoteDescription(std::string_view sdp) override { return pc_->set_remote_description(sdp); }
  Result<std::shared_ptr<VideoTrack>> AddVideoTrack(std::string track_id, std::string stream_id) override {
    Result<std::shared_ptr<rtc::VideoTrack>> s = pc_->add_track(std::move(track_id), std::move(stream_id));
    if (!s) return std::unexpected(s.error());
    // The wrapper is built only on success; an add_track error is passed through unchanged.
    return std::make_shared<Track>(*s);
  }
  Result<std::string> CreateAnswer() override { return pc_->create_answer(); }
  Error SetLocalDescription(std::string_view sdp) override { return pc_->set_local_description(sdp); }
  Error AddIceCandidate(const protocol::ICECandidate& c) override { return pc_->add_ice_candidate(ToRTC(c)); }
  void OnLocalCandidate(std::function<void(std::optional<protocol::ICECandidate>)> fn) override {
    pc_->on_local_candidate([fn = std::move(fn)](std::optional<rtc::IceCandidateInit> c) {
      // An absent candidate and an empty candidate string are both reported as nullopt, which the
      // session's LocalCandidate ignores.
      if (c && !c->candidate.empty())
        fn(FromRTC(*c));
      else
        fn(std::nullopt);
    });
  }
  void OnState(std::function<void(ConnectionState)> fn) override {
    pc_->on_state([fn = std::move(fn)](rtc::PeerConnectionState s) { fn(FromRTC(s)); });
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    pc_->on_data_channel(
        [fn = std::move(fn)](std::shared_ptr<rtc::DataChannel> dc) { fn(std::make_shared<Channel>(std::move(dc))); });
  }
  Bytes RemoteCertificate() override { return pc_->remote_certificate_der(); }
  bool CertificateRefused() override { return pc_->certificate_refused(); }
  // Copies pairs and both candidate lists field by field, so callers see only PathStats and never
  // the rtc statistics type.
  Result<PathStats> Stats() override {
    Result<rtc::PeerConnectionStats> s = pc_->stats();
    if (!s) return std::unexpected(s.error());
    PathStats out;
    for (const auto& p : s->pairs)
      out.pairs.push_back({p.id, p.state, p.nominated, p.local_candidate_id, p.remote_candidate_id});
    for (const auto& c : s->local_candidates) out.local_candidates.push_back({c.id, c.candidate_type, c.relay_protocol});
    for (const auto& c : s->remote_candidates)
      out.remote_candidates.push_back({c.id, c.candidate_type, c.relay_protocol});
    return out;
  }
  void Close() override { pc_->close(); }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
};

class Stack final : public WebRTC {
 public:
  explicit Stack(std::function<void(rtc::IceSettings&)> settings) : settings_(std::move(settings)) {}
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(std::optional<IceServer> ice_server) override {
    rtc::PeerConnectionConfig config;
    // At most one ICE server is passed on, with its URLs and credentials copied across.
    if (ice_server) config.ice_server = rtc::IceServer{ice_server->urls, ice_server->username, ice_server->credential};
    // The settings callback runs after the server is set and acts on config.ice, so it can adjust
    // ICE behaviour for every connection this stack creates.
    if (settings_) settings_(config.ice);
    Result<std::shared_ptr<rtc::PeerConnection>> pc = rtc::PeerConnection::Create(std::move(config));
    if (!pc) return std::unexpected(pc.error());
    return std::make_shared<Connection>(*pc);
  }

 private:
  std::function<void(rtc::IceSettings&)> settings_;
};

}  // namespace

std::shared_ptr<WebRTC> NewRTCStack(std::function<void(rtc::IceSettings&)> settings) {
  // An empty settings function is stored as is and skipped in NewPeerConnection.
  return std::make_shared<Stack>(std::move(settings));
}

}  // namespace orvanta::agent
