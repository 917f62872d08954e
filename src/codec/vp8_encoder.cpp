/*
 * Wraps libvpx's VP8 encoder behind agent::Encoder. Open fills a configuration with Vp8Config,
 * initialises the codec, applies ApplyVp8Controls and keeps the token partition setting; the Impl
 * then owns the libvpx context until Close or destruction. Each Encode wraps the caller's I420
 * planes without copying them, stamps the frame through FrameTimes from the injected clock, and
 * gathers the packets into one EncodedFrame. SetRate edits the stored configuration and pushes it
 * back into the running codec.
 */
#include "codec/vp8_encoder.h"

#include <cstring>
#include <string>

#include "codec/vp8_config.h"

namespace orvanta::codec {

namespace {

// Builds texts such as "encoderen mislukt (code -1)"; the negative codes belong to this file and
// are not libvpx error values.
Error encoderError(const char* what, int code) {
  return Error(std::string(what) + " (code " + std::to_string(code) + ")");
}

}  // namespace

bool Vp8Config(const Vp8Settings& s, vpx_codec_enc_cfg_t* c) {
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), c, 0) != VPX_CODEC_OK) return false;
  c->g_threads = static_cast<unsigned>(s.threads);
  c->g_w = static_cast<unsigned>(s.w);
  c->g_h = static_cast<unsigned>(s.h);
  // A millisecond time base, so the pts and durations from FrameTimes pass to libvpx unchanged.
  c->g_timebase = {1, 1000};
  c->g_error_resilient = 1;
  c->g_pass = VPX_RC_ONE_PASS;
  c->g_lag_in_frames = 0;
  c->rc_dropframe_thresh = 0;
  c->rc_end_usage = VPX_CBR;
  c->rc_target_bitrate = static_cast<unsigned>(s.kbps);
  c->rc_min_quantizer = 4;
  c->rc_max_quantizer = 56;
  c->rc_undershoot_pct = 50;
  c->rc_overshoot_pct = 50;
  c->rc_buf_sz = 1000;
  c->rc_buf_initial_sz = 500;
  c->rc_buf_optimal_sz = 600;
  c->kf_mode = VPX_KF_AUTO;
  c->kf_max_dist = 3000;
  return true;
}

int ApplyVp8Controls(vpx_codec_ctx_t* codec, const Vp8Settings& s) {
  // Two partitions when more than one thread is asked for, else one; the constants read back as 1
  // and 0. The control results are not checked.
  const int partitions = s.threads > 1 ? VP8_TWO_TOKENPARTITION : VP8_ONE_TOKENPARTITION;
  vpx_codec_control(codec, VP8E_SET_CPUUSED, s.cpuUsed);
  vpx_codec_control(codec, VP8E_SET_SCREEN_CONTENT_MODE, 1);
  vpx_codec_control(codec, VP8E_SET_NOISE_SENSITIVITY, 0);
  vpx_codec_control(codec, VP8E_SET_STATIC_THRESHOLD, static_cast<unsigned>(s.staticTh));
  vpx_codec_control(codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300u);
  vpx_codec_control(codec, VP8E_SET_TOKEN_PARTITIONS, partitions);
  return partitions;
}

FrameTimes::Stamp FrameTimes::Next(MonoTime now) {
  int64_t pts = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  // Keeps times strictly increasing: 5.5 ms and then 5.9 ms both truncate to 5, so the second
  // frame becomes 6 with duration 1. A clock that steps back also gets last_ + 1.
  if (pts <= last_) pts = last_ + 1;
  // last_ starts at -1, so the first frame gets a fixed 33; each later frame gets the gap since
  // the previous pts.
  const int64_t duration = last_ < 0 ? 33 : pts - last_;
  last_ = pts;
  return {pts, duration};
}

struct Vp8Encoder::Impl {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t cfg{};
  // Set only after vpx_codec_enc_init succeeds. If init fails, the Impl is dropped without
  // vpx_codec_destroy.
  bool open = false;

  ~Impl() {
    if (open) vpx_codec_destroy(&codec);
  }
};

Vp8Encoder::Vp8Encoder(std::unique_ptr<Impl> impl, Clock& clock)
    : impl_(std::move(impl)), clock_(clock), times_(clock.Monotonic()) {}

Vp8Encoder::~Vp8Encoder() = default;

Result<std::unique_ptr<Vp8Encoder>> Vp8Encoder::Open(const Vp8Settings& s, Clock& clock) {
  constexpr const char* kFail = "VP8-encoder niet te starten";
  auto impl = std::make_unique<Impl>();
  if (!Vp8Config(s, &impl->cfg)) return Fail(encoderError(kFail, -2));
  if (vpx_codec_enc_init(&impl->codec, vpx_codec_vp8_cx(), &impl->cfg, 0) != VPX_CODEC_OK)
    return Fail(encoderError(kFail, -3));
  impl->open = true;
  const int partitions = ApplyVp8Controls(&impl->codec, s);
  std::unique_ptr<Vp8Encoder> enc(new Vp8Encoder(std::move(impl), clock));
  enc->partitions_ = partitions;
  return enc;
}

int Vp8Encoder::Threads() const { return impl_ ? static_cast<int>(impl_->cfg.g_threads) : 0; }

Result<agent::EncodedFrame> Vp8Encoder::Encode(const agent::Frame& f, bool force_key) {
  constexpr const char* kFail = "encoderen mislukt";
  // impl_ is null after Close, so encoding on a closed encoder fails with code -2.
  if (!impl_) return Fail(encoderError(kFail, -2));
  const vpx_codec_enc_cfg_t& c = impl_->cfg;
  if (f.Y == nullptr || f.U == nullptr || f.V == nullptr || f.W != static_cast<int>(c.g_w) ||
      f.H != static_cast<int>(c.g_h) || f.StrideY < f.W || f.StrideU < (f.W + 1) / 2)
    return Fail(encoderError(kFail, -1));
  // The picture is wrapped in place, planes and strides as the capturer left them.
  vpx_image_t img;
  // Wrapping with alignment 1 lays out a contiguous picture from f.Y. The next lines replace that
  // with the frame's real plane pointers and strides. V also takes StrideU, so both chroma planes
  // must share that stride.
  if (vpx_img_wrap(&img, VPX_IMG_FMT_I420, c.g_w, c.g_h, 1, const_cast<uint8_t*>(f.Y)) == nullptr)
    return Fail(encoderError(kFail, -1));
  img.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(f.Y);
  img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(f.U);
  img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(f.V);
  img.stride[VPX_PLANE_Y] = f.StrideY;
  img.stride[VPX_PLANE_U] = f.StrideU;
  img.stride[VPX_PLANE_V] = f.StrideU;

  // The stamp is taken before encoding. A frame that libvpx refuses still advances FrameTimes and
  // LastPts.
  const FrameTimes::Stamp t = times_.Next(clock_.Monotonic());
  lastPts_ = t.pts;
  lastDuration_ = t.duration;
  if (vpx_codec_encode(&impl_->codec, &img, t.pts, static_cast<unsigned long>(t.duration),
                       force_key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
    return Fail(encoderError(kFail, -2));

  // The packets are copied once, straight into the frame handed out (libvpx gives one
  // packet a frame here): no second buffer of the largest frame is kept.
  agent::EncodedFrame out;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&impl_->codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* p = static_cast<const uint8_t*>(pkt->data.frame.buf);
    out.data.insert(out.data.end(), p, p + pkt->data.frame.sz);
    if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) out.key = true;
  }
  // Output with no packet bytes comes back as a default EncodedFrame with key false, not as an
  // error.
  if (out.data.empty()) return agent::EncodedFrame{};
  return out;
}

void Vp8Encoder::SetRate(int, int kbps) {
  // A rate of zero or less, or a closed encoder, changes nothing. fps is unused, and the result of
  // vpx_codec_enc_config_set is ignored.
  if (!impl_ || kbps <= 0) return;
  impl_->cfg.rc_target_bitrate = static_cast<unsigned>(kbps);
  vpx_codec_enc_config_set(&impl_->codec, &impl_->cfg);
}

void Vp8Encoder::Close() { impl_.reset(); }

}  // namespace orvanta::codec
