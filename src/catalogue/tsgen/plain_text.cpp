/*
 * Rewrites HTML mixed into Markdown as text in one pass, appending to a single output string. At
 * each '<' or '&' it tries to read a comment, a tag or a character reference; what does not parse,
 * or names no known element, is copied one character at a time, so ordinary angle brackets and
 * ampersands survive. The table entry of a tag's element decides what is written, while counters
 * for lists and pre blocks and a stack of open links carry context between tags. Tags write line
 * breaks freely, and a final pass over the lines collapses them.
 */
#include "catalogue/tsgen/plain_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/utf8.h"

namespace quivra::tsgen {
namespace {

// What a tag of an element writes. Breaks, blocks, code, strong and emphasis act on start and end
// tags alike; rows, items, terms and definitions only on the start tag, cells only on the end tag.
enum class Kind { kDrop, kBreak, kBlock, kRow, kCell, kItem, kTerm, kDefinition, kCode, kStrong, kEmphasis, kLink, kImage, kSkip };

struct Element {
  std::string_view name;
  Kind kind;
};

// Elements seen in API descriptions; any other name in angle brackets is text ("Array<string>").
constexpr Element kElements[] = {
    {"a", Kind::kLink},           {"abbr", Kind::kDrop},      {"address", Kind::kBlock},  {"article", Kind::kBlock},
    {"aside", Kind::kBlock},      {"b", Kind::kStrong},       {"big", Kind::kDrop},       {"blockquote", Kind::kBlock},
    {"body", Kind::kDrop},        {"br", Kind::kBreak},       {"caption", Kind::kBlock},  {"center", Kind::kBlock},
    {"cite", Kind::kDrop},        {"code", Kind::kCode},      {"col", Kind::kDrop},       {"colgroup", Kind::kDrop},
    {"dd", Kind::kDefinition},    {"del", Kind::kDrop},       {"details", Kind::kBlock},  {"dfn", Kind::kDrop},
    {"div", Kind::kBlock},        {"dl", Kind::kBlock},       {"dt", Kind::kTerm},        {"em", Kind::kEmphasis},
    {"figcaption", Kind::kBlock}, {"figure", Kind::kBlock},   {"font", Kind::kDrop},      {"footer", Kind::kBlock},
    {"h1", Kind::kBlock},         {"h2", Kind::kBlock},       {"h3", Kind::kBlock},       {"h4", Kind::kBlock},
    {"h5", Kind::kBlock},         {"h6", Kind::kBlock},       {"head", Kind::kSkip},      {"header", Kind::kBlock},
    {"hr", Kind::kBlock},         {"html", Kind::kDrop},      {"i", Kind::kEmphasis},     {"img", Kind::kImage},
    {"ins", Kind::kDrop},         {"kbd", Kind::kCode},       {"li", Kind::kItem},        {"main", Kind::kBlock},
    {"mark", Kind::kDrop},        {"nav", Kind::kBlock},      {"nobr", Kind::kDrop},      {"ol", Kind::kBlock},
    {"p", Kind::kBlock},          {"pre", Kind::kBlock},      {"q", Kind::kDrop},         {"s", Kind::kDrop},
    {"samp", Kind::kCode},        {"script", Kind::kSkip},    {"section", Kind::kBlock},  {"small", Kind::kDrop},
    {"span", Kind::kDrop},        {"strike", Kind::kDrop},    {"strong", Kind::kStrong},  {"style", Kind::kSkip},
    {"sub", Kind::kDrop},         {"summary", Kind::kBlock},  {"sup", Kind::kDrop},       {"table", Kind::kBlock},
    {"tbody", Kind::kDrop},       {"td", Kind::kCell},        {"template", Kind::kSkip},  {"tfoot", Kind::kDrop},
    {"th", Kind::kCell},          {"thead", Kind::kDrop},     {"time", Kind::kDrop},      {"title", Kind::kSkip},
    {"tr", Kind::kRow},           {"tt", Kind::kCode},        {"u", Kind::kDrop},         {"ul", Kind::kBlock},
    {"var", Kind::kCode},         {"wbr", Kind::kDrop},
};

const Element* FindElement(std::string_view name) {
  for (const auto& e : kElements)
    if (e.name == name) return &e;
  return nullptr;
}

// Names compare with case, because "Auml" and "auml" or "rArr" and "rarr" stand for different
// characters.
struct Entity {
  std::string_view name;
  std::string_view text;
};

constexpr Entity kEntities[] = {
    {"amp", "&"},      {"lt", "<"},        {"gt", ">"},        {"quot", "\""},     {"apos", "'"},     {"nbsp", " "},
    {"ndash", "–"},    {"mdash", "—"},     {"hellip", "…"},    {"copy", "©"},      {"reg", "®"},      {"trade", "™"},
    {"laquo", "«"},    {"raquo", "»"},     {"lsquo", "‘"},     {"rsquo", "’"},     {"ldquo", "“"},    {"rdquo", "”"},
    {"sbquo", "‚"},    {"bdquo", "„"},     {"bull", "•"},      {"middot", "·"},    {"times", "×"},    {"divide", "÷"},
    {"deg", "°"},      {"plusmn", "±"},    {"micro", "µ"},     {"para", "¶"},      {"sect", "§"},     {"euro", "€"},
    {"pound", "£"},    {"yen", "¥"},       {"cent", "¢"},      {"shy", ""},        {"ensp", " "},     {"emsp", " "},
    {"thinsp", " "},   {"zwnj", ""},       {"zwj", ""},        {"larr", "←"},      {"rarr", "→"},     {"uarr", "↑"},
    {"darr", "↓"},     {"harr", "↔"},      {"rArr", "⇒"},      {"le", "≤"},        {"ge", "≥"},       {"ne", "≠"},
    {"asymp", "≈"},    {"infin", "∞"},     {"minus", "−"},     {"frac12", "½"},    {"frac14", "¼"},   {"frac34", "¾"},
    {"sup2", "²"},     {"sup3", "³"},      {"iexcl", "¡"},     {"iquest", "¿"},    {"auml", "ä"},     {"ouml", "ö"},
    {"uuml", "ü"},     {"Auml", "Ä"},      {"Ouml", "Ö"},      {"Uuml", "Ü"},      {"szlig", "ß"},    {"eacute", "é"},
    {"egrave", "è"},   {"ecirc", "ê"},     {"aacute", "á"},    {"agrave", "à"},    {"acirc", "â"},    {"iacute", "í"},
    {"oacute", "ó"},   {"uacute", "ú"},    {"ccedil", "ç"},    {"ntilde", "ñ"},    {"Eacute", "É"},   {"aring", "å"},
    {"oslash", "ø"},   {"aelig", "æ"},     {"check", "✓"},     {"sol", "/"},       {"colon", ":"},    {"lpar", "("},
    {"rpar", ")"},     {"lsqb", "["},      {"rsqb", "]"},      {"lcub", "{"},      {"rcub", "}"},     {"grave", "`"},
    {"verbar", "|"},   {"ast", "*"},       {"num", "#"},       {"excl", "!"},      {"quest", "?"},    {"period", "."},
    {"comma", ","},    {"equals", "="},    {"plus", "+"},      {"dollar", "$"},    {"percnt", "%"},   {"commat", "@"},
    {"Tab", "\t"},     {"NewLine", "\n"},  {"lowbar", "_"},    {"bsol", "\\"},     {"semi", ";"},
};

// These tests cover ASCII only and do not depend on the locale; bytes of multi-byte UTF-8
// characters, which may be negative as char, match none of them.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Decodes the character reference at the start of `s` ("&amp;", "&#39;", "&#x2F;") into `out`;
// the bytes it used, or 0 when `s` does not start with one (then the "&" is text).
size_t DecodeEntity(std::string_view s, std::string& out) {
  if (s.size() < 3 || s[0] != '&') return 0;
  if (s[1] == '#') {
    bool hex = s.size() > 2 && (s[2] == 'x' || s[2] == 'X');
    size_t i = hex ? 3 : 2;
    uint32_t cp = 0;
    size_t digits = 0;
    // At most eight digits are read, so the largest value, FFFFFFFF in hex, still fits 32 bits and
    // cannot wrap round into the valid range before the check below. A ninth digit stands where
    // ';' is required and makes the whole reference text.
    for (; i < s.size() && digits < 8; ++i, ++digits) {
      char c = s[i];
      int d = IsDigit(c) ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (digits == 0 || i >= s.size() || s[i] != ';') return 0;
    // Zero, surrogates and values beyond U+10FFFF become the replacement character U+FFFD, as the
    // last two have no valid UTF-8 form; the reference still counts as read.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    AppendUtf8(out, cp);
    return i + 1;
  }
  // For "&amp;" i ends at 4, the ';', so the name is the three characters from index 1 and five
  // bytes are used. A name of more than ten characters is text.
  size_t i = 1;
  while (i < s.size() && i <= 10 && (IsAlpha(s[i]) || IsDigit(s[i]))) ++i;
  if (i == 1 || i >= s.size() || s[i] != ';') return 0;
  std::string_view name = s.substr(1, i - 1);
  for (const auto& e : kEntities) {
    if (e.name == name) {
      out.append(e.text);
      return i + 1;
    }
  }
  return 0;
}

// Decoded text goes straight to the output and is not scanned again, so "&amp;lt;" gives "&lt;"
// and not "<".
std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (size_t used = DecodeEntity(s.substr(i), out)) {
        i += used;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  size_t end = 0;    // just past '>'
  std::string href, alt;
};

// The tag starting at `at` ('<'), when the text there has the form of one: a name, attributes
// (quoted values may hold '>') and '>' within a bounded distance.
bool ParseTag(std::string_view s, size_t at, Tag& tag) {
  constexpr size_t kMaxTagBytes = 4096;
  size_t i = at + 1;
  if (i < s.size() && s[i] == '/') tag.closing = true, ++i;
  size_t nameStart = i;
  // A letter must follow directly, which leaves "a < b" and "<3" as text.
  if (i >= s.size() || !IsAlpha(s[i])) return false;
  while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]))) tag.name += Lower(s[i++]);
  // Ten characters are enough for the longest names in the element table, "blockquote" and
  // "figcaption".
  if (i - nameStart > 10 || i >= s.size()) return false;
  if (!IsSpace(s[i]) && s[i] != '>' && s[i] != '/') return false;
  // Attributes: name[=value], values bare or quoted.
  while (i < s.size() && i - at < kMaxTagBytes) {
    while (i < s.size() && (IsSpace(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return false;
    if (s[i] == '>') {
      tag.end = i + 1;
      return true;
    }
    std::string attr;
    while (i < s.size() && !IsSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') attr += Lower(s[i++]);
    if (attr.empty()) return false;  // '=' or a quote where a name belongs
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) return false;
    std::string_view value;
    // The closing quote must be of the same kind, and '>' in between belongs to the value. An
    // unclosed quote rejects the tag rather than taking in the rest of the text.
    if (s[i] == '"' || s[i] == '\'') {
      size_t close = s.find(s[i], i + 1);
      if (close == std::string_view::npos || close - at > kMaxTagBytes) return false;
      value = s.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t b = i;
      while (i < s.size() && !IsSpace(s[i]) && s[i] != '>') ++i;
      value = s.substr(b, i - b);
    }
    // Values are decoded because "&amp;" is the usual spelling of '&' in an address. Other
    // attributes are read past and dropped.
    if (attr == "href") tag.href = DecodeEntities(value);
    else if (attr == "alt") tag.alt = DecodeEntities(value);
  }
  return false;
}

// Compares the scheme without regard to case. Relative paths, fragments and other schemes give
// false, so HtmlToText writes just the link's text for them.
bool Absolute(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (Lower(url[i]) != p[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://") || starts("mailto:");
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whitespace as Markdown wants it once tags became line breaks: no trailing blanks, at most one
// empty line in a row, none at the start or the end.
std::string TidyLines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Empty lines since the last line written. Three of them between "a" and "b" ask for four line
  // breaks and get two, that is one empty line; none gives the single break.
  size_t newlines = 0;
  for (size_t i = 0; i < s.size();) {
    size_t end = s.find('\n', i);
    if (end == std::string::npos) end = s.size();
    std::string_view line(s.data() + i, end - i);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      ++newlines;
    } else {
      // Breaks are written only before a line that has text, so empty lines at the start and the
      // end vanish. Leading blanks of a line stay, since nested list items depend on them.
      if (!out.empty()) out.append(std::min<size_t>(newlines + 1, 2), '\n');
      newlines = 0;
      out.append(line);
    }
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string HtmlToText(std::string_view in) {
  // Text without '<' or '&' has nothing to convert and is returned byte for byte, its whitespace
  // untouched.
  if (in.find_first_of("<&") == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  // Set once a known tag or a comment was removed. Text with only character references keeps its
  // own line layout, as TidyLines runs only when this is true.
  bool sawTag = false;
  int pre = 0, lists = 0;
  struct Open {
    std::string href;
    size_t textAt;
  };
  std::vector<Open> links;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (c == '&') {
      if (size_t used = DecodeEntity(in.substr(i), out)) {
        i += used;
        continue;
      }
    } else if (c == '<') {
      if (in.substr(i, 4) == "<!--") {
        // An unclosed comment swallows the rest of the text.
        size_t end = in.find("-->", i + 4);
        i = end == std::string_view::npos ? in.size() : end + 3;
        sawTag = true;
        continue;
      }
      // A new Tag for each '<', because ParseTag appends to the name and sets fields without
      // clearing them, even when it then fails.
      Tag tag;
      const Element* e = ParseTag(in, i, tag) ? FindElement(tag.name) : nullptr;
      if (e) {
        sawTag = true;
        i = tag.end;
        switch (e->kind) {
          case Kind::kDrop: break;
          case Kind::kBreak: out += '\n'; break;
          case Kind::kBlock:
            if (tag.name == "ul" || tag.name == "ol") {
              // A list inside a list continues it, one level deeper.
              bool nested = tag.closing ? lists > 1 : lists > 0;
              lists = std::max(0, lists + (tag.closing ? -1 : 1));
              // Leaves the switch without the empty line, so "- a" and the deeper "  - b" stay on
              // adjacent lines.
              if (nested) break;
            }
            // Two paragraphs in a row give four breaks between them, which TidyLines reduces to
            // one empty line.
            out += "\n\n";
            if (tag.name == "pre") pre += tag.closing ? -1 : 1;
            break;
          case Kind::kRow:
            if (!tag.closing) out += '\n';
            break;
          case Kind::kCell:
            if (tag.closing) out += ' ';
            break;
          case Kind::kItem:
            // Two blanks for each level below the first: depth 3 indents by four, and an item
            // outside a list by none. Items of numbered lists get "- " too.
            if (!tag.closing) out += "\n" + std::string(static_cast<size_t>(std::max(lists - 1, 0)) * 2, ' ') + "- ";
            break;
          case Kind::kTerm:
            if (!tag.closing) out += '\n';
            break;
          case Kind::kDefinition:
            if (!tag.closing) out += "\n  ";
            break;
          case Kind::kCode:
            // No backticks inside pre, where a code element often wraps the whole block.
            if (pre <= 0) out += '`';
            break;
          case Kind::kStrong: out += "**"; break;
          case Kind::kEmphasis: out += '*'; break;
          case Kind::kLink:
            if (!tag.closing) {
              if (links.size() < 16) links.push_back({tag.href, out.size()});
            } else if (!links.empty()) {
              Open link = std::move(links.back());
              links.pop_back();
              // The link's text is already in the output; this views it there, so it must not be
              // used after the output grows.
              std::string_view text = TrimView(std::string_view(out).substr(std::min(link.textAt, out.size())));
              // The address is added only when it tells more than the text: "docs" gets it in
              // parentheses, a link whose text is the address does not. The line break test is
              // needed because decoding "&#10;" in the attribute yields one.
              if (Absolute(link.href) && text != link.href && link.href.find_first_of("\n\r") == std::string::npos) {
                if (text.empty()) out += link.href;
                else out += " (" + link.href + ")";
              }
            }
            break;
          case Kind::kImage: out += tag.alt; break;
          case Kind::kSkip:
            if (!tag.closing) {
              // Everything up to the matching end tag is not text.
              std::string close = "</" + tag.name;
              size_t j = i;
              for (; j + close.size() <= in.size(); ++j) {
                bool match = true;
                for (size_t k = 0; k < close.size() && match; ++k) match = Lower(in[j + k]) == close[k];
                if (match) break;
              }
              // Without an end tag everything to the end of the text is dropped.
              size_t gt = j + close.size() <= in.size() ? in.find('>', j) : std::string_view::npos;
              i = gt == std::string_view::npos ? in.size() : gt + 1;
            }
            break;
        }
        continue;
      }
    }
    // Reached by ordinary characters and by a '<' or '&' that began nothing known; only that one
    // character is copied, and what follows is examined afresh.
    out += c;
    ++i;
  }
  return sawTag ? TidyLines(out) : out;
}

}  // namespace quivra::tsgen
