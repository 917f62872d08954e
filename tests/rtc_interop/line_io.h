#pragma once
// The line protocol of the interop answerers: one line per event on stdout (written whole
// from any thread), binary fields in lower-case hex.

#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

namespace orvanta::interop {

inline void Out(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

inline std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace orvanta::interop
