/*
 * Turns a JSON value into a schema in one recursive walk and guesses formats for the strings it
 * meets. parseValueToSchema starts Parse at depth 0; Parse gives each value a node in the caller's
 * arena, sends strings to inferStringFormat and folds the schemas of array elements into one items
 * node through mergeSchemas. The format checks keep no state and read characters by fixed
 * position, so their length tests must come before the indexing. The refs returned point into the
 * arena, which has to outlive them.
 */
#include "backends/mcp/introspection.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstring>

namespace quivra::backends::mcp {
namespace json = boost::json;
using openapi::Schema;
using openapi::SchemaRef;

namespace {

// Values nested deeper than this are described as "any" (an empty schema).
constexpr int kMaxDepth = 256;

// Checks the bounds first, so a range past the end gives false instead of a bad read.
bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does not check its input: call it only after Digits has accepted the same range. At most four
// digits are read here, so the int cannot overflow.
int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// 2000 and 2024 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD" at the start of `s`, with a real day of that month.
bool DatePart(std::string_view s) {
  if (s.size() < 10 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2)) return false;
  int y = Num(s, 0, 4), m = Num(s, 5, 2), d = Num(s, 8, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // For 2023-02-29 max is 28 and the date is refused; for 2024-02-29 it is 29 and the date passes.
  int max = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  return d <= max;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Mail addresses: the RFC 5322 forms "local@domain" and "Display Name <local@domain>", where the
// local part is a dot-atom or a quoted string and the domain a dot-atom or a [literal].
bool AText(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // UTF-8 text is allowed
  // strchr also matches the terminating zero of its list, so a NUL has to be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading i + 1 stays in range because a text ending in a dot was refused above.
      if (s[i + 1] == '.') return false;
    } else if (!AText(s[i])) {
      return false;
    }
  }
  return true;
}

bool QuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash just before the final quote would escape it and leave the string unclosed.
      if (i + 2 >= s.size()) return false;
      ++i;
    } else if (c == '"' || (c < 0x20 && c != '\t')) {
      return false;
    }
  }
  return true;
}

bool AddrSpec(std::string_view s) {
  // The last @ splits, since a quoted local part may hold one itself: "a@b"@c.d has the domain
  // c.d.
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (!DotAtom(local) && !QuotedString(local)) return false;
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    // The inside of a literal is only screened for brackets, backslashes, blanks and control
    // characters; it is not parsed as an IP address.
    for (char c : domain.substr(1, domain.size() - 2))
      if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) <= 0x20) return false;
    return true;
  }
  return DotAtom(domain);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool DisplayName(std::string_view s) {
  // Words (atoms or quoted strings) separated by blanks; "." is tolerated as mail readers do.
  s = Trim(s);
  // The name may be missing, so <a@b> passes.
  if (s.empty()) return true;
  if (QuotedString(s)) return true;
  for (char c : s)
    if (!AText(c) && c != ' ' && c != '\t' && c != '.') return false;
  return true;
}

SchemaRef Parse(openapi::SchemaArena& arena, const json::value& v, int depth) {
  Schema* s = arena.New();
  SchemaRef ref;
  ref.Value = s;
  if (depth > kMaxDepth) return ref;
  switch (v.kind()) {
    case json::kind::null:
      s->Nullable = true;
      break;
    case json::kind::bool_:
      s->Type = {"boolean"};
      break;
    case json::kind::int64:
    case json::kind::uint64:
      s->Type = {"integer"};
      break;
    case json::kind::double_: {
      double d = v.get_double();
      // A whole number held as a double, such as 3.0, counts as integer, and 2.5 as number.
      // Infinity equals its own trunc, hence the finite test.
      s->Type = {std::isfinite(d) && d == std::trunc(d) ? "integer" : "number"};
      break;
    }
    case json::kind::string:
      s->Type = {"string"};
      inferStringFormat(std::string(v.get_string()), *s);
      break;
    case json::kind::array: {
      s->Type = {"array"};
      // Created before the loop, so that an empty array still gets an items schema, with nothing
      // in it.
      s->Items.Value = arena.New();
      for (const auto& e : v.get_array()) {
        SchemaRef item = Parse(arena, e, depth + 1);
        // The items node starts empty and merging skips formats, so an array of date strings gets
        // items of type string with no format.
        mergeSchemas(arena, s->Items.Value, item.Value);
      }
      break;
    }
    case json::kind::object:
      s->Type = {"object"};
      for (const auto& m : v.get_object()) s->SetProperty(std::string(m.key()), Parse(arena, m.value(), depth + 1));
      break;
  }
  return ref;
}

// The later source wins on type: for [1, "a"] the items become integer, then string. A null
// element has an empty type list, so [1, null] stays integer and becomes nullable.
void Merge(openapi::SchemaArena& arena, Schema* target, const Schema* source, int depth) {
  if (!target || !source || depth > kMaxDepth) return;
  if (source->Nullable) target->Nullable = true;
  if (!source->Type.empty()) target->Type = source->Type;
  for (const auto& [name, ref] : source->Properties) {
    if (SchemaRef* existing = target->Property(name); existing && existing->Value) {
      Merge(arena, existing->Value, ref.Value, depth + 1);
    } else {
      // The ref points to the source's own schema, so its format comes along, and later merges
      // into this property change that schema too.
      target->SetProperty(name, ref);
    }
  }
  if (source->Items.Value) {
    if (!target->Items.Value) target->Items.Value = arena.New();
    Merge(arena, target->Items.Value, source->Items.Value, depth + 1);
  }
}

}  // namespace

bool IsDate(std::string_view s) { return s.size() == 10 && DatePart(s); }

bool IsDateTime(std::string_view s) {
  // The shortest form, 2024-05-01T10:00:00Z, has 20 characters, so reading s[19] below is in
  // range.
  if (s.size() < 20 || !DatePart(s) || s[10] != 'T') return false;
  if (!Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) return false;
  if (Num(s, 11, 2) > 23 || Num(s, 14, 2) > 59 || Num(s, 17, 2) > 59) return false;
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // A fraction with no zone after it is refused.
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  // The offset must fill exactly the six characters left, as +02:00 does.
  return i + 6 == s.size() && Digits(s, i + 1, 2) && s[i + 3] == ':' && Digits(s, i + 4, 2) && Num(s, i + 1, 2) <= 23 &&
         Num(s, i + 4, 2) <= 59;
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  // Position 14 holds the version digit and 19 the variant. Versions above 5 and the all-zero UUID
  // are refused.
  if (s[14] < '1' || s[14] > '5') return false;
  char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(s[19])));
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

bool IsMailAddress(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return false;
  if (s.back() == '>') {
    auto open = s.rfind('<');
    if (open == std::string_view::npos) return false;
    // For "Al <a@b>" the size is 8 and open is 3, so the address is the 8 - 3 - 2 = 3 characters
    // from position 4.
    return DisplayName(s.substr(0, open)) && AddrSpec(s.substr(open + 1, s.size() - open - 2));
  }
  return AddrSpec(s);
}

bool IsAbsoluteUri(std::string_view s) { return boost::urls::parse_absolute_uri(s).has_value(); }

// A text that matches nothing leaves the format as it was. The length test keeps three-character
// texts such as a@b from counting as mail addresses.
void inferStringFormat(const std::string& text, Schema& schema) {
  if (IsDateTime(text)) schema.Format = "date-time";
  else if (IsDate(text)) schema.Format = "date";
  else if (IsUuid(text)) schema.Format = "uuid";
  else if (text.size() >= 4 && IsMailAddress(text)) schema.Format = "email";
  else if (IsAbsoluteUri(text)) schema.Format = "uri";
}

SchemaRef parseValueToSchema(openapi::SchemaArena& arena, const json::value& value) { return Parse(arena, value, 0); }

void mergeSchemas(openapi::SchemaArena& arena, Schema* target, const Schema* source) { Merge(arena, target, source, 0); }

}  // namespace quivra::backends::mcp
