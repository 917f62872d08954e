// Following the input desktop on Windows, and the LocalSystem agent's platform.
#include <windows.h>

#include "winplat/native.h"
#include "winplat/system_platform.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {

namespace {

class WinDeskFollower final : public DeskFollower {
 public:
  ~WinDeskFollower() override {
    if (desk_ != nullptr) CloseDesktop(desk_);
  }
  Result<bool> Follow() override {
    HDESK d = OpenInputDesktop(0, FALSE, GENERIC_ALL);
    if (d == nullptr) return Fail(SystemError("OpenInputDesktop", GetLastError()));
    wchar_t name[65] = {};
    if (!GetUserObjectInformationW(d, UOI_NAME, name, sizeof name, nullptr)) {
      const DWORD err = GetLastError();
      CloseDesktop(d);
      return Fail(SystemError("GetUserObjectInformation", err));
    }
    name[64] = 0;
    const std::string n = Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(name)));
    if (desk_ != nullptr && n == name_) {
      CloseDesktop(d);
      return false;
    }
    if (!SetThreadDesktop(d)) {
      const DWORD err = GetLastError();
      CloseDesktop(d);
      return Fail(SystemError("SetThreadDesktop", err));
    }
    if (desk_ != nullptr) CloseDesktop(desk_);
    desk_ = d;
    name_ = n;
    return true;
  }

 private:
  HDESK desk_ = nullptr;
  std::string name_;
};

}  // namespace

std::unique_ptr<DeskFollower> NewWinDeskFollower() { return std::make_unique<WinDeskFollower>(); }

SystemPlatform::SystemPlatform(std::shared_ptr<winplat::Platform> p, NewFollower follower)
    : p_(std::move(p)), follower_(std::move(follower)), inj_(follower_, p_->GetInjector()) {}

Result<std::unique_ptr<agent::Capturer>> SystemPlatform::NewCapturer(int64_t monitor) {
  auto c = FollowCapturer::Start(follower_, [p = p_, monitor] { return p->NewCapturer(monitor); });
  if (!c) return Fail(c.error());
  return std::unique_ptr<agent::Capturer>(std::move(*c));
}

std::shared_ptr<SystemPlatform> Platform::FollowDesktop() {
  return std::make_shared<SystemPlatform>(shared_from_this(), NewWinDeskFollower);
}

}  // namespace orvanta::winplat
