#pragma once
#include <string>
#include <string_view>

namespace quivra {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decode one code point at the start of `s`; sets *len to the bytes used (1 on invalid input).
char32_t DecodeUtf8(std::string_view s, size_t* len);
void AppendUtf8(std::string& out, char32_t cp);
// Replace every invalid UTF-8 sequence by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Printable in the sense of a quoted text: letters, marks, numbers, punctuation, symbols, ASCII space.
bool IsPrintable(char32_t cp);

}  // namespace quivra
