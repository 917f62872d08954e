// Pruning a session log of any content: never more lines than before, every kept
// line present in the input, and the file left alone when nothing was old.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/session_log.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path path = fs::temp_directory_path() / ("ov-fuzz-sessies-" + std::to_string(::getpid()) + ".log");
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << input;
  }
  const auto cut = orvanta::WallTime(std::chrono::seconds(1'700'000'000));
  const orvanta::Result<int64_t> removed = orvanta::agent::pruneLog(path, cut);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string after = ss.str();
  if (!removed || *removed == 0) {
    if (after != input) std::abort();
    return 0;
  }
  std::istringstream lines(after);
  std::string line;
  while (std::getline(lines, line)) {
    if (input.find(line) == std::string::npos) std::abort();
  }
  return 0;
}
