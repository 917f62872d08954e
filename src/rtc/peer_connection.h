#pragma once
// The answering peer connection: one console offer, our answer, ICE (controlled), DTLS as
// client, SCTP data channels opened by the console. The API follows the browser's; the
// transport layers behind it (rtc/layers/) are not part of it.
//
// Threads: one I/O thread owns sockets, timers and protocol state; user callbacks run with
// no lock of ours held, one at a time and in order on the connection's callback thread
// (state, candidates, new channels), and on each data channel's own thread for that
// channel (open, messages, buffered amount, close). A channel's events follow the return
// of on_data_channel for it; "closed" follows every channel's close. Every method may be
// called from any thread, including from inside a callback. Letting go of the last
// reference without close() ends the connection and its threads in that call; callbacks
// still queued then no longer run (one running at that moment, or a channel's send or
// close under way, holds the connection, which then ends when it returns; the process's
// exit waits for that).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/data_channel.h"
#include "rtc/ice_settings.h"
#include "rtc/video_track.h"

namespace orvanta::rtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
const char* StateName(PeerConnectionState state);

struct PeerConnectionConfig {
  std::optional<IceServer> ice_server;
  IceSettings ice;
};

// A candidate in its initialisation form, as the browser API exchanges it.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." (empty: end of candidates)
  std::optional<std::string> sdp_mid;
  std::optional<int> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct PeerConnectionStats {
  struct CandidatePair {
    std::string id, state;
    bool nominated = false;
    std::string local_candidate_id, remote_candidate_id;
  };
  struct CandidateEntry {
    std::string id, candidate_type, relay_protocol, address;
    uint16_t port = 0;
  };
  std::vector<CandidatePair> pairs;  // the selected pair, when there is one
  std::vector<CandidateEntry> local_candidates, remote_candidates;
};

class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> Create(PeerConnectionConfig config);
  virtual ~PeerConnection() = default;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The console's offer. A later offer (renegotiation) keeps the transport, the DTLS
  // session, the data channels and the track; sections it adds are rejected. New ICE
  // credentials in it restart ICE: the current pair is used until a new one is nominated.
  virtual Error set_remote_description(std::string_view sdp) = 0;
  // After the offer and before create_answer: attaches our video track to the offer's
  // video section (one that lets us send VP8), which the answer then marks sendonly. The
  // track sends from "connected" on.
  virtual Result<std::shared_ptr<VideoTrack>> add_track(std::string track_id, std::string stream_id) = 0;
  virtual Result<std::string> create_answer() = 0;
  // Takes the answer made by create_answer and starts gathering.
  virtual Error set_local_description(std::string_view sdp) = 0;
  virtual std::string local_description() const = 0;
  virtual Error add_ice_candidate(const IceCandidateInit& candidate) = 0;

  // Set the handlers before set_remote_description.
  virtual void on_local_candidate(std::function<void(std::optional<IceCandidateInit>)> fn) = 0;  // nullopt: gathering done
  virtual void on_state(std::function<void(PeerConnectionState)> fn) = 0;
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;

  virtual PeerConnectionState state() const = 0;
  // The console's DTLS certificate (DER) once connected; empty before, and when the offer
  // had no data-channel section.
  virtual std::vector<uint8_t> remote_certificate_der() const = 0;
  // Whether the DTLS handshake failed because the console's certificate does not match
  // the fingerprint its offer names; true before on_state(failed) reports that failure.
  virtual bool certificate_refused() const = 0;
  // SHA-256 of our own DTLS certificate, as the answer carries it.
  virtual std::vector<uint8_t> local_fingerprint_sha256() const = 0;
  virtual Result<PeerConnectionStats> stats() const = 0;
  // Never blocks on the network, never runs a callback on the caller's thread. What the
  // channels' send() took before is delivered first, in order, within a time that grows with
  // its size. The last callback is on_state(closed); every operation afterwards fails
  // harmlessly.
  virtual void close() = 0;

 protected:
  PeerConnection() = default;
};

}  // namespace orvanta::rtc
