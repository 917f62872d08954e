/*
 * Produces a synthetic VP8 test stream: each NextFrame call paints a fixed I420 picture with a
 * moving bar, encodes it with libvpx and hands the joined compressed bytes to the packetizer. The
 * constructor sets up the encoder and image, and Codec frees whichever of them succeeded. If
 * either setup fails, ok_ stays false and NextFrame returns no packets.
 */
#include "vp8_stream.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>


namespace orvanta::rtc::testing {

struct Vp8Stream::Codec {
  vpx_codec_ctx_t ctx{};
  vpx_image_t image{};
  bool ctx_ok = false, image_ok = false;
  ~Codec() {
    if (image_ok) vpx_img_free(&image);
    if (ctx_ok) vpx_codec_destroy(&ctx);
  }
};

Vp8Stream::Vp8Stream() : codec_(std::make_unique<Codec>()) {
  vpx_codec_enc_cfg_t cfg;
  // If the default config cannot be read, nothing is initialised and ok_ stays false.
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0)) return;
  cfg.g_w = kWidth;
  cfg.g_h = kHeight;
  cfg.g_timebase = {1, 90000};
  cfg.rc_target_bitrate = 500;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.kf_mode = VPX_KF_DISABLED;  // key frames only when asked for
  codec_->ctx_ok = vpx_codec_enc_init(&codec_->ctx, vpx_codec_vp8_cx(), &cfg, 0) == VPX_CODEC_OK;
  codec_->image_ok = vpx_img_alloc(&codec_->image, VPX_IMG_FMT_I420, kWidth, kHeight, 16) != nullptr;
  ok_ = codec_->ctx_ok && codec_->image_ok;
}

Vp8Stream::~Vp8Stream() = default;

std::vector<std::vector<uint8_t>> Vp8Stream::NextFrame(bool key_frame) {
  std::vector<std::vector<uint8_t>> packets;
  if (!ok_) return packets;
  auto& img = codec_->image;
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = img.planes[0] + y * img.stride[0];
    // Luma is bright on the left half and dark on the right.
    for (int x = 0; x < kWidth; ++x) row[x] = x < kWidth / 2 ? 220 : 30;
    // A bar that moves, so frames differ; it stays in the lower quarter.
    if (y >= kHeight * 3 / 4) std::memset(row + (frame_ * 4) % (kWidth - 16), 128, 16);
  }
  // The two chroma planes are half size, and 128 makes them neutral grey.
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < kHeight / 2; ++y) std::memset(img.planes[plane] + y * img.stride[plane], 128, kWidth / 2);
  }
  // The first frame is forced to a key frame because kf_mode disables automatic key frames.
  vpx_enc_frame_flags_t flags = (key_frame || frame_ == 0) ? VPX_EFLAG_FORCE_KF : 0;
  // With a 1/90000 timebase, 3000 ticks per frame gives 30 fps. On failure frame_ is not advanced,
  // so the bar does not move.
  if (vpx_codec_encode(&codec_->ctx, &img, frame_ * 3000, 3000, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) return packets;
  ++frame_;
  std::vector<uint8_t> frame;
  vpx_codec_iter_t iter = nullptr;
  // All frame packets for this picture are joined into one buffer.
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_->ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    auto* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
    frame.insert(frame.end(), data, data + pkt->data.frame.sz);
  }
  return packetizer_.Packetize(frame, 3000);
}

}  // namespace orvanta::rtc::testing
