#pragma once
// The libvpx configuration and controls of the screen encoder, for the encoder itself and
// for benchmarks that compare it with bare libvpx.

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "codec/vp8_encoder.h"

namespace orvanta::codec {

// libvpx's defaults with the low-latency settings; false when libvpx has no defaults.
bool Vp8Config(const Vp8Settings& s, vpx_codec_enc_cfg_t* c);
// The controls applied after initialisation; returns the token partition setting.
int ApplyVp8Controls(vpx_codec_ctx_t* codec, const Vp8Settings& s);

}  // namespace orvanta::codec
