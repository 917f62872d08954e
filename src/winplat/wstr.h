#pragma once
// Texts handed to the native side: zero-terminated UTF-16 copies. A text with a zero byte
// in it cannot be handed over and becomes "?"; invalid UTF-8 becomes U+FFFD. The native
// side copies what it keeps.

#include <string>
#include <string_view>

namespace orvanta::winplat {

std::u16string Wstr(std::string_view utf8);
// UTF-16 units up to the first zero unit (or the end) as UTF-8; unpaired surrogates
// become U+FFFD.
std::string Utf8(std::u16string_view units);

}  // namespace orvanta::winplat
