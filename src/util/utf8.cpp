/*
 * Decodes and encodes UTF-8 one code point at a time, repairs broken text, and decides which code
 * points count as printable. A failed decode reports a length of one byte, and the repair loop
 * relies on this to step over a bad byte and resume at the next.
 */
#include "util/utf8.h"

namespace quivra {

char32_t DecodeUtf8(std::string_view s, size_t* len) {
  *len = 1;
  if (s.empty()) return kInvalidCodePoint;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  // The smallest code point that needs n bytes. It rejects overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return kInvalidCodePoint;
  if (s.size() < n) return kInvalidCodePoint;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kInvalidCodePoint;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 0x29 gives 0xE9.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalidCodePoint;
  *len = n;
  return cp;
}

// The caller must pass a valid code point, as surrogates and values above 0x10FFFF are not
// checked.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    size_t len;
    char32_t cp = DecodeUtf8(s.substr(i), &len);
    // One replacement is written per rejected byte, so the cut-off sequence E2 82 becomes two.
    if (cp == kInvalidCodePoint) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;                       // C1 controls
  if (cp == 0xAD) return false;                                     // soft hyphen (format)
  if (cp >= 0x2000 && cp <= 0x200F) return false;                  // spaces, zero-width, bidi marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;                  // separators and bidi controls
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;                  // private use
  // The mask ignores the lowest bit and the plane, so it catches both FFFE and FFFF, and 1FFFE as
  // well.
  if ((cp & 0xFFFE) == 0xFFFE) return false;                       // non-characters
  if (cp == 0x3000) return false;                                  // ideographic space
  return true;
}

}  // namespace quivra
