#pragma once
// The answering peer connection: one console offer, our answer, ICE (controlled), DTLS as
// client, SCTP data channels opened by the console. The API follows the browser's.
//
// Threads: one I/O thread owns sockets, timers and protocol state; user callbacks run with
// no lock of ours held, one at a time and in order on the connection's callback thread
// (state, candidates, new channels), and on each data channel's own thread for that
// channel (open, messages, buffered amount, close). A channel's events follow the return
// of on_data_channel for it; "closed" follows every channel's close. Every method may be
// called from any thread, including from inside a callback.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "rtc/layers/callback_queue.h"
#include "rtc/data_channel.h"
#include "rtc/layers/dtls.h"
#include "rtc/layers/ice_agent.h"
#include "rtc/layers/sctp.h"
#include "rtc/layers/sdp.h"
#include "rtc/layers/video_sender.h"

namespace orvanta::rtc {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
const char* StateName(PeerConnectionState state);

struct PeerConnectionConfig {
  std::optional<IceServer> ice_server;
  // Called once while the connection is built; may change the ICE settings.
  std::function<void(IceSettings&)> settings_hook;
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

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  static Result<std::shared_ptr<PeerConnection>> Create(PeerConnectionConfig config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The console's offer. A later offer (renegotiation) keeps the transport, the DTLS
  // session, the data channels and the track; sections it adds are rejected. New ICE
  // credentials in it restart ICE: the current pair is used until a new one is nominated.
  Error set_remote_description(std::string_view sdp);
  // After the offer and before create_answer: attaches our video track to the offer's
  // video section (one that lets us send VP8), which the answer then marks sendonly. The
  // sender sends from "connected" on.
  Result<std::shared_ptr<VideoSender>> add_track(std::string track_id, std::string stream_id);
  Result<std::string> create_answer();
  // Takes the answer made by create_answer and starts gathering.
  Error set_local_description(std::string_view sdp);
  std::string local_description() const;
  Error add_ice_candidate(const IceCandidateInit& candidate);

  // Set the handlers before set_remote_description.
  void on_local_candidate(std::function<void(std::optional<IceCandidateInit>)> fn);  // nullopt: gathering done
  void on_state(std::function<void(PeerConnectionState)> fn);
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn);

  PeerConnectionState state() const;
  // The console's DTLS certificate (DER) once connected; empty before, and when the offer
  // had no data-channel section.
  std::vector<uint8_t> remote_certificate_der() const;
  // SHA-256 of our own DTLS certificate, as the answer carries it.
  std::vector<uint8_t> local_fingerprint_sha256() const;
  // The DTLS key export for SRTP, once connected.
  Result<SrtpKeys> srtp_keys() const;
  Result<PeerConnectionStats> stats() const;
  // Never blocks on the network, never runs a callback on the caller's thread. The last
  // callback is on_state(closed); every operation afterwards fails harmlessly.
  void close();

  // Used by DataChannel.
  Error QueueSend(const std::shared_ptr<DataChannel>& channel, uint32_t ppid, std::vector<uint8_t> data);
  void QueueClose(const std::shared_ptr<DataChannel>& channel);
  void PostCallback(std::function<void()> fn);

 private:
  // Fuzz targets hand the I/O thread's inputs in directly (fuzz/rtc).
  friend struct PeerConnectionTestAccess;

  explicit PeerConnection(PeerConnectionConfig config);
  Error RunOnIo(std::function<Error()> fn) const;
  Error Renegotiate(SdpOffer offer, bool& new_credentials);
  void AddOfferCandidates(const SdpOffer& offer, const AnswerPlan& plan);
  void Post(std::function<void()> fn);

  // I/O thread.
  void BuildIce();
  void OnIceState(IceState s);
  void OnPacket(std::span<const uint8_t> datagram);
  void StartDtls();
  void OnDtlsConnected();
  void OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data);
  void OnIncomingReset(uint16_t stream);
  void ResumeReading();
  void CloseChannels();
  void Flush();
  void UpdateState();
  void Teardown(std::shared_ptr<PeerConnection> keep);
  void EndClosing();
  void AbortAndFinish(std::shared_ptr<PeerConnection> keep);
  void StartVideo();
  void SendMedia(std::vector<uint8_t> packet);
  void ScheduleReport();
  void FinishTeardown(std::shared_ptr<PeerConnection> keep);

  PeerConnectionConfig config_;
  IceSettings ice_settings_;
  std::shared_ptr<DtlsCertificate> cert_;

  mutable boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::unique_ptr<CallbackQueue> callbacks_;

  mutable std::mutex mu_;  // guards what other threads read, and the handlers
  bool io_done_ = false;
  // A caller waiting in RunOnIo; answered once, on the I/O thread.
  struct IoCall {
    std::promise<Error> done;
    bool answered = false;
  };
  mutable std::set<std::shared_ptr<IoCall>> pending_calls_;
  std::atomic<bool> closed_{false};
  PeerConnectionState state_ = PeerConnectionState::New;
  std::optional<SdpOffer> offer_;
  std::optional<AnswerPlan> plan_;
  std::string answer_, local_description_, local_ufrag_, local_pwd_;
  std::vector<uint8_t> remote_der_;
  std::function<void(std::optional<IceCandidateInit>)> on_candidate_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::shared_ptr<VideoSender> video_;
  std::vector<std::shared_ptr<DataChannel>> closing_channels_;  // closed by the teardown
  uint64_t session_id_ = 0, session_version_ = 2;
  // Protected media waiting for the I/O thread; beyond the limit packets are dropped.
  static constexpr size_t kMaxPendingMedia = 1024;
  std::atomic<size_t> media_pending_{0};

  // Outgoing data-channel messages, in the order queued.
  struct Outgoing {
    std::shared_ptr<DataChannel> channel;
    uint32_t ppid = 0;
    std::vector<uint8_t> data;
    bool reset = false;
  };
  std::mutex send_mu_;
  std::deque<Outgoing> outgoing_;
  bool flush_posted_ = false;

  // I/O thread only.
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SctpAssociation> sctp_;
  IceState ice_state_ = IceState::New;
  bool dtls_failed_ = false, dtls_started_ = false, dtls_server_ = false, gathering_ = false;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  uint64_t peer_max_message_size_ = 65536;
  std::shared_ptr<VideoSender> video_io_;  // the track, once DTLS is up
  std::unique_ptr<boost::asio::steady_timer> report_timer_;
  // While close() shuts the association down: the connection itself, and the time limit.
  std::shared_ptr<PeerConnection> closing_;
  std::unique_ptr<boost::asio::steady_timer> close_timer_;
  bool shutting_down_ = false;
};

}  // namespace orvanta::rtc
