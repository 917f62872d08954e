// Bitmaps of any content: a refusal or a whole picture, and a picture that comes out of
// EncodeDIB and back unchanged (or fully opaque where no alpha was set).
#include <cstdint>
#include <cstdlib>

#include "agent/channels/dib.h"

using namespace orvanta::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pic = DecodeDIB({data, size});
  if (!pic) return 0;
  if (!ClipDimsOK(pic->W, pic->H) || pic->pix.size() != size_t(pic->W) * size_t(pic->H) * 4) std::abort();
  const orvanta::Bytes dib = EncodeDIB(*pic);
  if (dib.size() != 40 + pic->pix.size()) std::abort();
  auto back = DecodeDIB(dib);
  if (!back || back->W != pic->W || back->H != pic->H) std::abort();
  bool anyAlpha = false;
  for (size_t i = 3; i < pic->pix.size(); i += 4) anyAlpha |= pic->pix[i] != 0;
  for (size_t i = 0; i < pic->pix.size(); ++i) {
    const uint8_t want = (i % 4 == 3 && !anyAlpha) ? 255 : pic->pix[i];
    if (back->pix[i] != want) std::abort();
  }
  return 0;
}
