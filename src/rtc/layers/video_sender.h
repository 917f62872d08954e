#pragma once
// The outgoing video track of a peer connection and its RTP sender.
//
// The agent packetises VP8 itself and writes ready-made RTP packets. write() puts the
// negotiated payload type and the sender's SSRC on each packet (rtp.h), protects it with
// the connection's SRTP session, keeps the protected bytes for the NACK responder and
// hands them to the connection, which sends them on the selected ICE pair; write_batch
// hands the packets of a batch over together, so that the connection sends them with one
// system call. Nothing is
// sent before the connection is up (an error) or after close (an error); write never
// waits for the network.
//
// The connection hands every incoming RTCP datagram to HandleRtcp: generic NACKs for our
// SSRC are answered from the history with the packets as first sent, at once and ahead of
// the new packets still waiting to be sent (a console's jitter buffer holds back every
// later frame until the missing packet comes, so a retransmission queued behind a burst of
// new packets only adds their time to the picture's delay); PLI and FIR for our SSRC are
// queued for read_rtcp. About once a second the connection sends Report(): a
// sender report with the SDES CNAME.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/layers/nack_history.h"
#include "rtc/layers/rtcp.h"
#include "rtc/layers/sender_report.h"
#include "rtc/layers/srtp_session.h"
#include "rtc/video_track.h"

namespace orvanta::rtc {

struct VideoTrackParams {
  uint8_t payload_type = 96;
  uint32_t ssrc = 0;
  std::string cname, stream_id, track_id;
};

class VideoSender final : public VideoTrack {
 public:
  // At most this many PLI/FIR messages wait for read_rtcp; older ones are dropped first.
  static constexpr size_t kMaxQueuedRtcp = 64;

  VideoSender(VideoTrackParams params, Clock& clock);
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  const VideoTrackParams& params() const { return params_; }
  uint32_t ssrc() const override { return params_.ssrc; }
  uint8_t payload_type() const override { return params_.payload_type; }

  // One RTP packet (version 2). The payload type and SSRC are replaced; sequence number,
  // timestamp, marker and payload stay.
  Error write(std::span<const uint8_t> packet) override;
  Error write_batch(std::span<const std::span<const uint8_t>> packets) override;
  // Waits for the next feedback for this track (PLI or FIR); an error once closed.
  Result<std::vector<RtcpPacket>> read_rtcp() override;

  // Used by the connection. send takes the protected packets of one write, in order, and
  // must not block.
  using SendFn = std::function<void(std::vector<std::vector<uint8_t>>)>;
  void Start(std::shared_ptr<SrtpSession> srtp, SendFn send);
  // One incoming SRTCP datagram; malformed or unauthenticated ones are dropped. The
  // packets a NACK asks for go to resend, on the caller's thread, before HandleRtcp returns.
  using ResendFn = std::function<void(std::span<const uint8_t>)>;
  void HandleRtcp(std::span<const uint8_t> datagram, const ResendFn& resend);
  // The protected sender report to send now; empty before the first packet or when closed.
  std::vector<uint8_t> Report();
  // Ends writing and wakes read_rtcp.
  void Close();

 private:
  const VideoTrackParams params_;
  SenderReport report_;
  NackHistory history_;

  std::mutex mu_;  // write order: packets are protected in the order they are sent
  std::condition_variable cv_;
  bool closed_ = false;
  std::shared_ptr<SrtpSession> srtp_;
  SendFn send_;
  std::deque<RtcpPacket> feedback_;
};

}  // namespace orvanta::rtc
