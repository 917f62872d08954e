#pragma once
// The WebRTC stack as the session sees it: an answering peer connection, the data
// channels the console opens, and an outgoing video track that takes ready-made RTP
// packets. One adapter implements it over the real stack (session/rtc_adapter.h); the
// session's tests implement it with fakes.
//
// Threads (what every implementation guarantees):
// - Callbacks (OnLocalCandidate, OnState, OnDataChannel and the channel handlers) run on
//   the stack's own threads, never on the thread that called a method, and with no lock
//   of the stack held; they may call any method, Close included.
// - Every method may be called from any thread. Close never runs a callback on the
//   caller's thread and never waits for a thread that is delivering one, so it is safe
//   from inside a callback and from the session's end.
// - After Close every operation fails harmlessly (an error, or nothing).
// Lifetimes: the peer connection outlives nothing of the session; channels and the
// video track stay valid objects after their connection closed (operations then fail).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/channel.h"
#include "agent/rtp_sink.h"
#include "base/bytes.h"
#include "base/error.h"
#include "protocol/messages.h"

namespace orvanta::agent {

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
inline const char* StateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::New: return "new";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
  }
  return "unknown";
}

// One ICE server: up to four URLs sharing one user name and password credential.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// The statistics of the selected candidate pair, in the shape of a statistics report:
// candidate-pair entries naming their local and remote candidate entries by id.
struct PathStats {
  struct CandidatePair {
    std::string id, state;  // state "succeeded" for a pair in use
    bool nominated = false;
    std::string local_candidate_id, remote_candidate_id;
  };
  struct Candidate {
    std::string id;
    std::string type;            // "host", "srflx", "prflx", "relay"
    std::string relay_protocol;  // "udp", "tcp", "tls" for a local relay candidate
  };
  std::vector<CandidatePair> pairs;
  std::vector<Candidate> local_candidates, remote_candidates;
};

struct ChannelMessage {
  bool binary = false;
  std::vector<uint8_t> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// A data channel that the console opened. The sending side is what channel sessions
// see (ChannelSender); the session sets the handlers inside OnDataChannel.
class DataChannel : public ChannelSender {
 public:
  virtual const std::string& Label() const = 0;
  virtual bool Ordered() const = 0;
  virtual std::optional<uint32_t> MaxRetransmits() const = 0;
  virtual std::optional<uint32_t> MaxPacketLifeTime() const = 0;
  virtual bool IsOpen() const = 0;
  // Handlers run on the stack's delivery thread of this channel, one at a time.
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnMessage(std::function<void(const ChannelMessage&)> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  virtual void OnBufferedAmountLow(std::function<void()> fn) = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;
  virtual void Close() = 0;
};

// The outgoing video track and its RTP sender. WriteRTP (RtpSink) takes one ready-made
// RTP packet, on which the stack puts its payload type and SSRC; an error before the
// connection is up and after it closed; it never waits for the network.
class VideoTrack : public RtpSink {
 public:
  // The negotiated VP8 payload type (96 until the answer is made).
  virtual uint8_t PayloadType() const = 0;
  // Waits for the console's next picture-loss indication or full intra request; an
  // error once the connection is closed.
  virtual Error WaitKeyFrameRequest() = 0;
};

// The answering peer connection of one session.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual Error SetRemoteDescription(std::string_view offer_sdp) = 0;
  // The screen track ("video/VP8", clock rate 90000, feedback nack, nack pli, ccm fir,
  // goog-remb; payload type 96 unless the offer negotiated another).
  virtual Result<std::shared_ptr<VideoTrack>> AddVideoTrack(std::string track_id, std::string stream_id) = 0;
  virtual Result<std::string> CreateAnswer() = 0;
  virtual Error SetLocalDescription(std::string_view answer_sdp) = 0;
  virtual Error AddIceCandidate(const protocol::ICECandidate& candidate) = 0;
  // nullopt: gathering is done.
  virtual void OnLocalCandidate(std::function<void(std::optional<protocol::ICECandidate>)> fn) = 0;
  // "connected" means ICE and DTLS are both done.
  virtual void OnState(std::function<void(ConnectionState)> fn) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;
  // The DER certificate the console presented in DTLS; empty before DTLS completed.
  virtual Bytes RemoteCertificate() = 0;
  // Whether the DTLS handshake refused the console's certificate because it does not
  // match the fingerprint of the offer; set before the "failed" state that follows.
  virtual bool CertificateRefused() = 0;
  virtual Result<PathStats> Stats() = 0;
  // Closes gracefully: data already queued on the channels is still sent.
  virtual void Close() = 0;
};

// Makes peer connections (one per session).
class WebRTC {
 public:
  virtual ~WebRTC() = default;
  // UDP over IPv4 only, no multicast DNS, max-bundle; ice_server when set.
  virtual Result<std::shared_ptr<PeerConnection>> NewPeerConnection(std::optional<IceServer> ice_server) = 0;
};

}  // namespace orvanta::agent
