#pragma once
// The peer connection behind the public PeerConnection: the I/O thread, the layers it
// drives and the queues between them and the callers (see rtc/peer_connection.h for the
// threading rules).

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
#include "rtc/impl/channel.h"
#include "rtc/layers/callback_queue.h"
#include "rtc/peer_connection.h"
#include "rtc/layers/dtls.h"
#include "rtc/layers/ice_agent.h"
#include "rtc/layers/sctp.h"
#include "rtc/layers/sdp.h"
#include "rtc/layers/video_sender.h"

namespace orvanta::rtc {

class PeerConnectionImpl final : public PeerConnection,
                                 public ChannelHost,
                                 public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  explicit PeerConnectionImpl(PeerConnectionConfig config);
  ~PeerConnectionImpl() override;
  // Generates the certificate, starts the I/O thread and builds the ICE agent.
  static Result<std::shared_ptr<PeerConnectionImpl>> Start(PeerConnectionConfig config);

  Error set_remote_description(std::string_view sdp) override;
  Result<std::shared_ptr<VideoTrack>> add_track(std::string track_id, std::string stream_id) override;
  Result<std::string> create_answer() override;
  Error set_local_description(std::string_view sdp) override;
  std::string local_description() const override;
  Error add_ice_candidate(const IceCandidateInit& candidate) override;
  void on_local_candidate(std::function<void(std::optional<IceCandidateInit>)> fn) override;
  void on_state(std::function<void(PeerConnectionState)> fn) override;
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) override;
  PeerConnectionState state() const override;
  std::vector<uint8_t> remote_certificate_der() const override;
  bool certificate_refused() const override { return certificate_refused_.load(); }
  std::vector<uint8_t> local_fingerprint_sha256() const override;
  Result<PeerConnectionStats> stats() const override;
  void close() override;

  // The DTLS key export for SRTP, once connected.
  Result<SrtpKeys> srtp_keys() const;

  // ChannelHost.
  Error QueueSend(const std::shared_ptr<DataChannelImpl>& channel, uint32_t ppid, std::vector<uint8_t> data) override;
  void QueueClose(const std::shared_ptr<DataChannelImpl>& channel) override;
  void PostCallback(std::function<void()> fn);

 private:
  // Fuzz targets hand the I/O thread's inputs in directly (fuzz/rtc).
  friend struct PeerConnectionTestAccess;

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
  void Teardown(std::shared_ptr<PeerConnectionImpl> keep);
  void EndClosing();
  void AbortAndFinish(std::shared_ptr<PeerConnectionImpl> keep);
  void StartVideo();
  void SendMedia(std::vector<std::vector<uint8_t>> packets);
  void ScheduleReport();
  void FinishTeardown(std::shared_ptr<PeerConnectionImpl> keep);

  PeerConnectionConfig config_;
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
  std::vector<std::shared_ptr<DataChannelImpl>> closing_channels_;  // closed by the teardown
  uint64_t session_id_ = 0, session_version_ = 2;
  // Protected media waiting for the I/O thread; beyond the limit packets are dropped.
  static constexpr size_t kMaxPendingMedia = 1024;
  std::atomic<size_t> media_pending_{0};

  // Outgoing data-channel messages, in the order queued.
  struct Outgoing {
    std::shared_ptr<DataChannelImpl> channel;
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
  std::atomic<bool> certificate_refused_{false};
  std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels_;
  uint64_t peer_max_message_size_ = 65536;
  std::shared_ptr<VideoSender> video_io_;  // the track, once DTLS is up
  std::unique_ptr<boost::asio::steady_timer> report_timer_;
  // While close() shuts the association down: the connection itself, and the time limit.
  std::shared_ptr<PeerConnectionImpl> closing_;
  std::unique_ptr<boost::asio::steady_timer> close_timer_;
  bool shutting_down_ = false;
};

}  // namespace orvanta::rtc
