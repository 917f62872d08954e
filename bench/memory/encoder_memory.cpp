// What the VP8 encoder holds: the process's resident memory and the bytes allocated on
// the heap after the encoder is opened and after it has encoded screen-like pictures (a
// key frame of text-like noise, then a typed line and a moving box), at the common screen
// sizes with one and four threads. Each size is measured in a child process of its own, so
// that no freed memory of an earlier encoder is counted or reused.
//
// Memory is reported, not checked. The session's whole memory: session_memory.py.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/vp8_encoder.h"

namespace {

long ResidentKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

long HeapKb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

int Measure(int w, int h, int threads) {
  // The picture first, so that it is not counted.
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::mt19937 rng(7);
  for (int y = h / 8; y < h * 7 / 8; ++y)
    for (int x = w / 8; x < w * 7 / 8; ++x) pic[static_cast<size_t>(y) * w + x] = (rng() & 1) ? 20 : 235;
  const long rss0 = ResidentKb(), heap0 = HeapKb();
  auto enc = orvanta::codec::Vp8Encoder::Open({.w = w, .h = h, .kbps = 2000, .threads = threads});
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().text().c_str());
    return 1;
  }
  const long rss1 = ResidentKb(), heap1 = HeapKb();
  orvanta::agent::Frame f{};
  f.Y = pic.data();
  f.U = pic.data() + static_cast<size_t>(w) * h;
  f.V = f.U + static_cast<size_t>(w / 2) * (h / 2);
  f.W = w;
  f.H = h;
  f.StrideY = w;
  f.StrideU = w / 2;
  long bytes = 0, key = 0;
  for (int i = 0; i < 60; ++i) {
    uint8_t* row = pic.data() + static_cast<size_t>(h / 2) * w;
    std::memset(row + (i * 12) % (w - 12), 20, 12);                          // a typed glyph
    std::memset(row + static_cast<size_t>(h / 4) * w + (i * 8) % (w - 64), 200, 64);  // a moving box
    auto out = (*enc)->Encode(f, i == 0);
    if (!out) return 1;
    bytes += static_cast<long>(out->data.size());
    if (i == 0) key = static_cast<long>(out->data.size());
  }
  const long rss2 = ResidentKb(), heap2 = HeapKb();
  std::printf("%4dx%-4d threads %d: opened %6.1f MB resident (%6.1f MB allocated), after 60 frames %6.1f MB (%6.1f MB); key frame %ld kB, %ld kB in all\n",
              w, h, threads, (rss1 - rss0) / 1024.0, (heap1 - heap0) / 1024.0, (rss2 - rss0) / 1024.0,
              (heap2 - heap0) / 1024.0, key / 1024, bytes / 1024);
  return 0;
}

}  // namespace

int main() {
  struct Size {
    int w, h;
  };
  int failed = 0;
  for (Size s : {Size{1024, 768}, Size{1920, 1080}, Size{2560, 1440}}) {
    for (int threads : {1, 4}) {
      std::fflush(stdout);
      const pid_t child = fork();
      if (child == 0) {
        const int rc = Measure(s.w, s.h, threads);
        std::fflush(stdout);
        _exit(rc);
      }
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
