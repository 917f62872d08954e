#pragma once
// Helpers of the channel tests (test code only): test names from case tables, and
// pictures.

#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/capabilities.h"
#include "base/bytes.h"

namespace orvanta::agent::testing {

// Names parameterised tests after the case's `name`, with every character that a test
// name cannot hold made an underscore.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string n = info.param.name;
    for (char& c : n) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return n;
  }
};

// A picture whose neighbouring pixels differ in all four channels and whose red never
// equals its blue, so that swapped channels or rows show.
inline Picture Pattern(int w, int h, bool opaque = false) {
  Picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* o = &p.pix[(size_t(y) * w + x) * 4];
      o[0] = uint8_t(10 + x * 7 + y);
      o[1] = uint8_t(100 + y * 13);
      o[2] = uint8_t(200 - x * 3 - y);
      if (o[0] == o[2]) ++o[0];
      o[3] = opaque ? 255 : uint8_t(1 + x + y * 5);
    }
  }
  return p;
}

// Rewrites the width and height in a PNG's header, with a matching checksum, so that a
// small PNG claims any size.
inline void SetPNGSize(Bytes& png, uint32_t w, uint32_t h) {
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(16, w);
  put(20, h);
  put(29, uint32_t(crc32(0, png.data() + 12, 17)));  // the header chunk's type and data
}

}  // namespace orvanta::agent::testing
