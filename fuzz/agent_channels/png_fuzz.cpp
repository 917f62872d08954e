// PNGs of any content: a refusal or a picture within the clipboard's size rule, which
// encodes again and decodes to the same pixels.
#include <cstdint>
#include <cstdlib>

#include "agent/channels/dib.h"

using namespace orvanta::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pic = DecodePNG({data, size});
  if (!pic) return 0;
  if (!ClipDimsOK(pic->W, pic->H) || pic->pix.size() != size_t(pic->W) * size_t(pic->H) * 4) std::abort();
  auto png = EncodePNG(*pic, size_t(1) << 30);
  if (!png) std::abort();
  auto back = DecodePNG(*png);
  if (!back || back->pix != pic->pix) std::abort();
  return 0;
}
