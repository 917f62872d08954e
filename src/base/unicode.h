#pragma once
// UTF-8 decoding and Unicode general categories. The category tables come from utf8proc,
// built the same way for Linux and Windows, so both builds classify alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid sequence
  size_t width;   // bytes consumed; 1 for an invalid sequence, 0 at the end
  bool valid;
};

// Decodes the code point at s[pos]. Overlong forms, surrogates and values above
// U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Whether s is entirely valid UTF-8.
bool ValidUtf8(std::string_view s);
// Appends the UTF-8 encoding of r (U+FFFD for surrogates or values out of range).
void AppendRune(std::string& out, char32_t r);
// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

// UTF-8 to UTF-16; every invalid byte becomes U+FFFD. A zero byte is kept as a zero unit.
std::u16string Utf16FromUtf8(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view s);
// The length of the longest prefix of s of at most max units that ends on a character
// boundary: it never splits a surrogate pair or a CR LF.
size_t Utf16Cut(std::u16string_view s, size_t max);

enum class Category : uint8_t {
  Cn, Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co,
};
Category GeneralCategory(char32_t r);

bool IsLetter(char32_t r);
bool IsMark(char32_t r);
bool IsNumber(char32_t r);
bool IsPunct(char32_t r);
bool IsSymbol(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);
// IsPrint, plus the other space separators (Zs).
bool IsGraphic(char32_t r);

// Simple (one-to-one) upper-case mapping.
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);
// The text with every valid code point in simple lower case; invalid bytes stay as
// they are.
std::string LowerText(std::string_view s);

}  // namespace orvanta
