#pragma once
// The privacy screen's portable part: which Windows versions can keep a window out of
// screen capture, and where its text goes on each monitor.

#include <cstdint>

#include "winplat/monitors.h"

namespace orvanta::winplat {

// Windows 10 build 19041 and later exclude a window from capture.
bool PrivacySupported(uint32_t major, uint32_t build);

// The box the text is wrapped in on one monitor: a tenth of the monitor's width off each
// side; and, once the wrapped text's height is known, the box vertically centred.
Rect PrivacyTextBox(const Rect& monitor);
Rect PrivacyTextCentred(const Rect& monitor, int textHeight);

}  // namespace orvanta::winplat
