/*
 * Rewrites ready-made RTP packets, protects them with SRTP and hands them to the connection's send
 * function; incoming SRTCP becomes NACK answers and queued PLI/FIR feedback. Start supplies the
 * session and send function: before it, and after Close, writes fail. mu_ guards closed_, srtp_,
 * send_ and the feedback queue, and read_rtcp waits on cv_ for HandleRtcp or Close. Rewriting and
 * parsing run outside the lock; protection and sending run under it.
 */
#include "rtc/layers/video_sender.h"

#include <variant>

#include "rtc/layers/rtp.h"

namespace orvanta::rtc {

VideoSender::VideoSender(VideoTrackParams params, Clock& clock)
    : params_(std::move(params)), report_(clock, params_.ssrc, params_.cname) {}

Error VideoSender::write(std::span<const uint8_t> packet) {
  // A one-element array sends the single packet down the batch path, so both calls share
  // rewriting, protection and error handling.
  const std::span<const uint8_t> one[] = {packet};
  return write_batch(one);
}

Error VideoSender::write_batch(std::span<const std::span<const uint8_t>> packets) {
  // Rewritten outside the lock; a packet that is not RTP is left out of the batch.
  struct Prepared {
    std::vector<uint8_t> bytes;
    RtpHeader header;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(packets.size());
  Error first;
  for (const auto& packet : packets) {
    std::vector<uint8_t> bytes;
    // Room for the SRTP trailer that ProtectRtp appends.
    bytes.reserve(packet.size() + SrtpSession::kMaxTrailer);
    bytes.assign(packet.begin(), packet.end());
    auto header = RewriteRtp(bytes, params_.payload_type, params_.ssrc);
    if (!header) {
      // Only the first error is returned and the rest of the batch still goes: 40 packets with one
      // not RTP hand over 39 and return that packet's error.
      if (!first) first = header.error();
      continue;
    }
    prepared.push_back({std::move(bytes), *header});
  }
  std::lock_guard lock(mu_);
  if (closed_) return Error("verbinding is gesloten");
  if (!srtp_) return Error("video is nog niet verbonden");
  std::vector<std::vector<uint8_t>> out;
  out.reserve(prepared.size());
  for (Prepared& p : prepared) {
    if (auto err = srtp_->ProtectRtp(p.bytes)) {
      if (!first) first = std::move(err);
      continue;
    }
    // Counted and kept only after protection succeeds, so the sender report and NACK answers cover
    // just what is sent, with the same bytes.
    report_.OnSent(p.header);
    history_.Add(p.header.sequence, p.bytes);
    out.push_back(std::move(p.bytes));
  }
  // Called under mu_, so batches reach the connection in the order they were protected.
  if (!out.empty()) send_(std::move(out));
  return first;
}

Result<std::vector<RtcpPacket>> VideoSender::read_rtcp() {
  std::unique_lock lock(mu_);
  // Closed is checked first, so feedback still queued at Close is dropped.
  cv_.wait(lock, [&] { return closed_ || !feedback_.empty(); });
  if (closed_) return Fail("verbinding is gesloten");
  std::vector<RtcpPacket> out(std::make_move_iterator(feedback_.begin()), std::make_move_iterator(feedback_.end()));
  feedback_.clear();
  return out;
}

void VideoSender::Start(std::shared_ptr<SrtpSession> srtp, SendFn send) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  srtp_ = std::move(srtp);
  send_ = std::move(send);
}

void VideoSender::HandleRtcp(std::span<const uint8_t> datagram, const ResendFn& resend) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !srtp_) return;
    // A copy of the session lets decryption and parsing run outside mu_, even if Close resets
    // srtp_ meanwhile.
    srtp = srtp_;
  }
  std::vector<uint8_t> plain(datagram.begin(), datagram.end());
  if (srtp->UnprotectRtcp(plain)) return;
  auto packets = ParseRtcp(plain);
  if (!packets) return;
  std::vector<RtcpPacket> feedback;
  for (auto& p : *packets) {
    if (auto* nack = std::get_if<RtcpNack>(&p)) {
      history_.Respond(*nack, params_.ssrc, resend);
    } else if (auto* pli = std::get_if<RtcpPli>(&p)) {
      if (pli->media_ssrc == params_.ssrc) feedback.push_back(std::move(p));
    } else if (auto* fir = std::get_if<RtcpFir>(&p)) {
      for (const auto& entry : fir->entries) {
        if (entry.ssrc == params_.ssrc) {
          // The whole FIR is queued once any entry names our SSRC.
          feedback.push_back(std::move(p));
          break;
        }
      }
    }
  }
  if (feedback.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (auto& p : feedback) feedback_.push_back(std::move(p));
    while (feedback_.size() > kMaxQueuedRtcp) feedback_.pop_front();
  }
  cv_.notify_all();
}

std::vector<uint8_t> VideoSender::Report() {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !srtp_) return {};
    srtp = srtp_;
  }
  auto packet = report_.Build();
  if (packet.empty()) return {};
  packet.reserve(packet.size() + SrtpSession::kMaxTrailer);
  if (srtp->ProtectRtcp(packet)) return {};
  return packet;
}

void VideoSender::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    srtp_.reset();
    // With srtp_ and send_ cleared, write_batch, HandleRtcp and Report return early from now on.
    send_ = nullptr;
  }
  cv_.notify_all();
}

}  // namespace orvanta::rtc
