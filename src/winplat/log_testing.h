#pragma once
// A writer that keeps what it is given, for the platform's tests (test code only; the
// Windows tests cannot include testplat.h, whose Asio headers must come before
// <windows.h>).

#include <mutex>
#include <string>
#include <string_view>

#include "agent/text_log.h"

namespace orvanta::winplat {

class KeptLog final : public agent::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace orvanta::winplat
