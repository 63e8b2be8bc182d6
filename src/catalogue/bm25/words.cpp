#include "catalogue/bm25/words.h"

#include <libstemmer.h>
#include <locale.h>
#include <wctype.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "util/utf8.h"

namespace quivra::bm25 {

namespace {

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// First code points of the Unicode decimal-digit ranges (each ten long), beyond what the C
// library classifies as letters.
bool IsDecimalDigit(char32_t c) {
  static const char32_t kStarts[] = {
      0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
      0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
      0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
      0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
      0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
      0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
  if (c >= 0x1D7CE && c <= 0x1D7FF) return true;
  for (char32_t s : kStarts)
    if (c >= s && c < s + 10) return true;
  return false;
}

// What a character is to the word seams: not part of a word, a digit, an upper-case letter, or
// another letter (lower case or caseless).
enum class Kind { kNone, kDigit, kUpper, kLower };

Kind KindOf(char32_t c) {
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') return Kind::kLower;
    if (c >= 'A' && c <= 'Z') return Kind::kUpper;
    if (c >= '0' && c <= '9') return Kind::kDigit;
    return Kind::kNone;
  }
  if (c == kInvalidCodePoint) return Kind::kNone;
  if (IsDecimalDigit(c)) return Kind::kDigit;
  locale_t l = Utf8Locale();
  if (!l || !iswalpha_l(static_cast<wint_t>(c), l)) return Kind::kNone;
  return iswupper_l(static_cast<wint_t>(c), l) ? Kind::kUpper : Kind::kLower;
}

char32_t Lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t l = Utf8Locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

struct Decoded {
  char32_t c = kInvalidCodePoint;
  size_t len = 0;
  Kind kind = Kind::kNone;
};

Decoded DecodeAt(std::string_view s, size_t at) {
  Decoded d;
  if (at >= s.size()) return d;
  auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) {
    d.c = b;
    d.len = 1;
  } else {
    d.c = DecodeUtf8(s.substr(at), &d.len);
  }
  d.kind = KindOf(d.c);
  return d;
}

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

}  // namespace

bool WordScanner::Next(std::string& word) {
  word.clear();
  // Skip to the first character of a word.
  Decoded cur = DecodeAt(text_, at_);
  while (at_ < text_.size() && cur.kind == Kind::kNone) {
    at_ += cur.len;
    cur = DecodeAt(text_, at_);
  }
  if (at_ >= text_.size()) return false;
  Kind prev = Kind::kNone;
  while (at_ < text_.size() && cur.kind != Kind::kNone) {
    Decoded next = DecodeAt(text_, at_ + cur.len);
    if (prev != Kind::kNone) {
      bool seam = false;
      if ((prev == Kind::kDigit) != (cur.kind == Kind::kDigit)) seam = true;   // letters and digits
      else if (prev == Kind::kLower && cur.kind == Kind::kUpper) seam = true;  // getUser
      else if (prev == Kind::kUpper && cur.kind == Kind::kUpper && next.kind == Kind::kLower) {
        // HTTPServer splits before the S; VMs (an "s" that ends the word) stays whole.
        Decoded after = next.kind == Kind::kLower ? DecodeAt(text_, at_ + cur.len + next.len) : Decoded{};
        bool plural = next.c == 's' && after.kind != Kind::kLower;
        seam = !plural;
      }
      if (seam) return true;
    }
    AppendUtf8(word, Lower(cur.c));
    at_ += cur.len;
    prev = cur.kind;
    cur = next;
  }
  return true;
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> out;
  WordScanner scan(text);
  for (std::string w; scan.Next(w);) out.push_back(w);
  return out;
}

bool IsStopWord(std::string_view word) {
  // The first line: frequent words of type declarations and of several languages. The rest: English
  // words that carry no meaning for finding a function (pronouns that do, like "me" and "my", stay).
  static const std::unordered_set<std::string_view> kWords = {
      "the", "and", "for", "object", "string", "type", "properties", "el", "los", "para", "del",
      "con", "le", "la", "les", "pour", "dans", "der", "die", "das", "und", "für",
      "a", "an", "of", "to", "in", "on", "at", "by", "is", "are", "be", "was", "were", "been", "with",
      "from", "this", "that", "these", "those", "it", "its", "as", "or", "into", "i", "am", "do", "does",
      "how", "what", "which", "can", "could", "should", "would", "will", "please", "want", "need",
      "there", "their", "has", "have", "some", "so", "then", "than", "via", "using", "use"};
  return word.size() <= 10 && kWords.count(word) > 0;
}

std::string Stem(std::string_view word) {
  constexpr size_t kMaxStemmed = 64;
  if (word.empty() || word.size() > kMaxStemmed) return std::string(word);
  for (char c : word)
    if (static_cast<unsigned char>(c) >= 0x80) return std::string(word);
  // A stemmer keeps state between calls, so every thread has its own.
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("english", "UTF_8"));
  if (!stemmer) return std::string(word);
  const sb_symbol* out =
      sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (!out) return std::string(word);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer.get())));
}

std::vector<std::string> Stems(std::string_view text) {
  std::vector<std::string> out;
  WordScanner scan(text);
  for (std::string w; scan.Next(w);)
    if (!IsStopWord(w)) out.push_back(Stem(w));
  return out;
}

}  // namespace quivra::bm25
