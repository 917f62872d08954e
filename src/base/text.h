#pragma once
// The printable-text rule shared by every record that carries free text.

#include <cstddef>
#include <string_view>

namespace orvanta {

// The bidirectional controls U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
bool IsBidiControl(char32_t r);

// True when the text is not empty, is valid UTF-8, has at most `max` code points, every
// code point is a letter, mark, number, punctuation character, symbol or the ASCII space,
// and none is a bidirectional control.
bool PrintableText(std::string_view text, size_t max);

}  // namespace orvanta
