#pragma once
// The agent's WebRTC interface over our answering stack (rtc/). The only place where the
// session meets the stack.

#include <functional>
#include <memory>

#include "agent/webrtc.h"

namespace orvanta::rtc {
struct IceSettings;
}

namespace orvanta::agent {

// settings, when set, adjusts the ICE settings of every connection (tests: loopback,
// relay only).
std::shared_ptr<WebRTC> NewRTCStack(std::function<void(rtc::IceSettings&)> settings = {});

}  // namespace orvanta::agent
