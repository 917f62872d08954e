#pragma once
// Helpers shared by the module's Win32 files.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta::elevate::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
// The Windows error's text with its code, e.g. "Toegang geweigerd. (code 5)".
Error SystemError(DWORD code);
inline Error LastError() { return SystemError(GetLastError()); }

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace orvanta::elevate::win
