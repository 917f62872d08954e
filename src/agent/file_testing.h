#pragma once
// Test helper: the whole contents of a file.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvanta::agent::testing {

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvanta::agent::testing
