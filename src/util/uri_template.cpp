/*
 * Parses URI template text into literal and expression parts, expands the parts with values, and
 * runs them in reverse to recover values from a URI. Parse builds a Template whose parts alternate
 * as written, and each expression points at a row of one operator table that both directions read,
 * so a change to a row affects expanding and matching together. Expansion walks the parts once.
 * Matching is a search: Matcher proposes a span of the URI for each expression, the Parse helpers
 * turn that span into values or refuse it, and a refusal makes Matcher try a shorter span.
 */
#include "util/uri_template.h"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <variant>

#include "util/utf8.h"

namespace quivra::uritemplate {
namespace {

struct VarSpec {
  std::string name;
  int prefix = 0;  // 0: no prefix modifier
  bool explode = false;
};

// The expansion rules of one operator.
struct OpRules {
  // Compared with the character after the opening brace.
  char op;              // 0 for the simple operator
  // Written once per expression, before the first variable that has a value.
  std::string_view first;
  // Goes between variables and between exploded items; the items of a non-exploded list are joined
  // with a comma whatever the operator.
  char sep;
  bool named;
  // Follows the name when a named value is empty: "?" gives "x=", while ";" gives a bare "x".
  std::string_view ifemp;
  // Lets reserved characters and existing percent triplets through unencoded.
  bool allowReserved;
};

// The simple operator must stay in row 0, because RulesFor falls back to it and ParseExpression
// starts from it. Reading the "?" row with x=1 and y=2 gives "?x=1&y=2"; the "/" row gives "/1/2".
constexpr OpRules kOps[] = {
    {0, "", ',', false, "", false},   {'+', "", ',', false, "", true},
    {'.', ".", '.', false, "", false}, {'/', "/", '/', false, "", false},
    {';', ";", ';', true, "", false},  {'?', "?", '&', true, "=", false},
    {'&', "&", '&', true, "=", false}, {'#', "#", ',', false, "", true},
};

// Returns a reference into the static table, so an Expression can keep its address.
const OpRules& RulesFor(char op) {
  for (const auto& r : kOps) {
    if (r.op == op) return r;
  }
  return kOps[0];
}

struct Expression {
  const OpRules* rules;
  std::vector<VarSpec> vars;
};

using Part = std::variant<std::string, Expression>;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsReserved(char c) {
  return std::string_view(":/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}
// The caller must have checked the character with IsHex, since anything outside 0-9 and a-f is
// computed as an uppercase digit.
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// The bounds test comes first, so a "%" with fewer than two characters after it gives false
// without reading past the end.
bool IsPctAt(std::string_view s, size_t i) {
  return i + 2 < s.size() + 0 && s[i] == '%' && IsHex(s[i + 1]) && IsHex(s[i + 2]);
}

// Characters that may appear in a literal part (RFC 6570 section 2.1), besides pct-encoded triplets.
bool IsLiteralChar(unsigned char c) {
  // Taking the byte as unsigned keeps values from 0x80 up out of the control range, so UTF-8 text
  // is accepted in literals.
  if (c <= 0x20 || c == 0x7f) return false;
  return std::string_view("\"'%<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Works on bytes, so a two-byte character becomes two triplets: C3 A9 is written "%C3%A9". With
// allowReserved an existing "%20" passes through whole, but a lone "%" becomes "%25"; without it
// "%20" becomes "%2520".
std::string Encode(std::string_view s, bool allowReserved) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsUnreserved(c) || (allowReserved && IsReserved(c))) {
      out += c;
    } else if (allowReserved && c == '%' && IsPctAt(s, i)) {
      out.append(s.substr(i, 3));
      i += 2;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The first `n` code points of `s`.
std::string_view PrefixChars(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    size_t len = 0;
    DecodeUtf8(s.substr(i), &len);
    // Moves on by at least one byte, so the loop ends on broken UTF-8 too; an invalid byte counts
    // as one character.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

// Steps exactly as PrefixChars does, so the length limit checked in matching agrees with the cut
// made in expansion.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 0;
    DecodeUtf8(s.substr(i), &len);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// On false, out holds the part decoded so far and must not be used. A "+" stays a plus sign; only
// triplets are decoded.
bool PctDecode(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (!IsPctAt(s, i)) return false;
      *out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      *out += s[i];
    }
  }
  return true;
}

// Gives at least one item: an empty text yields one empty view, and "a,,b" yields three. The views
// point into s and live no longer than its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

// Defined here only, so callers of the header hold it through a pointer. Literals are merged while
// parsing, so no two literal parts are adjacent and none is empty.
class Template {
 public:
  std::string raw;
  std::vector<Part> parts;
};

namespace {

// The position is a zero-based byte offset into the template text.
Error ParseError(std::string_view what, size_t pos) {
  return Error(fmt::format("{} at position {}", what, pos));
}

// Reads the text between the braces; offset is where that text starts in the template, so errors
// point into the whole. For "?a:3,b*" it takes the "?" rules, then a with prefix 3, then b
// exploded.
Result<Expression> ParseExpression(std::string_view body, size_t offset) {
  Expression e{&kOps[0], {}};
  size_t i = 0;
  if (!body.empty()) {
    char c = body[0];
    if (std::string_view("+#./;?&").find(c) != std::string_view::npos) {
      e.rules = &RulesFor(c);
      i = 1;
    } else if (std::string_view("=,!@|").find(c) != std::string_view::npos) {
      // RFC 6570 sets these characters aside for future operators, so they get their own message
      // rather than counting as a bad name.
      return ParseError(fmt::format("reserved operator {:?}", std::string(1, c)), offset);
    }
  }
  for (;;) {
    VarSpec v;
    size_t start = i;
    // A dot is taken only between name characters: it needs one before it and a plausible one
    // after it, so "a..b" stops at the first dot.
    bool dotAllowed = false;
    while (i < body.size()) {
      char c = body[i];
      if (IsAlpha(c) || IsDigit(c) || c == '_') {
        ++i;
        dotAllowed = true;
      } else if (c == '%' && IsPctAt(body, i)) {
        i += 3;
        dotAllowed = true;
      } else if (c == '.' && dotAllowed && i + 1 < body.size() && body[i + 1] != '.' &&
                 (IsAlpha(body[i + 1]) || IsDigit(body[i + 1]) || body[i + 1] == '_' || body[i + 1] == '%')) {
        ++i;
        dotAllowed = false;
      } else {
        break;
      }
    }
    if (i == start) return ParseError("invalid variable name", offset + i);
    v.name = std::string(body.substr(start, i - start));
    if (i < body.size() && body[i] == ':') {
      ++i;
      size_t ds = i;
      int n = 0;
      while (i < body.size() && IsDigit(body[i]) && i - ds < 4) n = n * 10 + (body[i++] - '0');
      // Prefix lengths run from 1 to 9999. The digit loop stops after four, so "10000" is refused
      // because a fifth digit still follows.
      if (i == ds || body[ds] == '0' || (i < body.size() && IsDigit(body[i]))) {
        return ParseError("invalid prefix length", offset + ds);
      }
      v.prefix = n;
    } else if (i < body.size() && body[i] == '*') {
      ++i;
      v.explode = true;
    }
    e.vars.push_back(std::move(v));
    // The end is accepted only after a complete variable, so an empty body or a trailing comma
    // goes on to fail as an invalid name.
    if (i == body.size()) return e;
    if (body[i] != ',') return ParseError(fmt::format("unexpected {:?}", std::string(1, body[i])), offset + i);
    ++i;
  }
}

// ---- expansion ----

void ExpandVar(const OpRules& r, const VarSpec& v, const Value& val, bool* first, std::string& out) {
  // A text with no items is undefined and writes nothing, whereas an empty text has one empty item
  // and is still written.
  if (val.kind == Value::Kind::String && val.items.empty()) return;
  if (val.kind != Value::Kind::String && val.items.empty()) return;  // empty lists and maps are undefined
  // The flag is shared by the variables of one expression and changes only here, so skipped
  // undefined variables do not use up the opening character.
  out += *first ? r.first : std::string_view(&r.sep, 1);
  *first = false;
  if (val.kind == Value::Kind::String) {
    const std::string& s = val.items[0];
    if (r.named) {
      // Names hold only characters and triplets that this mode leaves alone, so the name comes out
      // as written in the template instead of being encoded twice.
      out += Encode(v.name, true);
      if (s.empty()) {
        out += r.ifemp;
        return;
      }
      out += '=';
    }
    // The cut is made before encoding, so the prefix counts characters and cannot split a triplet.
    out += Encode(v.prefix > 0 ? PrefixChars(s, v.prefix) : std::string_view(s), r.allowReserved);
    return;
  }
  bool isMap = val.kind == Value::Kind::Map;
  // A map stores key and value side by side, so each round consumes two items.
  size_t step = isMap ? 2 : 1;
  // Without explode the whole value stays together: a list of a and b under "?" gives "?x=a,b",
  // and the pair k, v gives "?x=k,v".
  if (!v.explode) {
    if (r.named) {
      out += Encode(v.name, true);
      out += '=';
    }
    for (size_t i = 0; i < val.items.size(); i += step) {
      if (i > 0) out += ',';
      out += Encode(val.items[i], r.allowReserved);
      if (isMap) {
        out += ',';
        // A map with an odd number of items gets an empty value for its last key.
        out += Encode(i + 1 < val.items.size() ? val.items[i + 1] : "", r.allowReserved);
      }
    }
    return;
  }
  // With explode each item stands alone: a list of a and b under "?" gives "?x=a&x=b", and the
  // pair k, v gives "?k=v" without the variable's own name.
  for (size_t i = 0; i < val.items.size(); i += step) {
    if (i > 0) out += r.sep;
    if (isMap) {
      const std::string& value = i + 1 < val.items.size() ? val.items[i + 1] : std::string();
      out += Encode(val.items[i], r.allowReserved);
      if (r.named && value.empty()) {
        out += r.ifemp;
      } else {
        out += '=';
        out += Encode(value, r.allowReserved);
      }
    } else if (r.named) {
      out += Encode(v.name, true);
      if (val.items[i].empty()) {
        out += r.ifemp;
      } else {
        out += '=';
        out += Encode(val.items[i], r.allowReserved);
      }
    } else {
      out += Encode(val.items[i], r.allowReserved);
    }
  }
}

// ---- reverse matching ----

bool AllowedIn(const OpRules& r, std::string_view s, size_t i) {
  char c = s[i];
  // A broken triplet ends the candidate text, which lets the caller step three bytes over any
  // accepted "%".
  if (c == '%') return IsPctAt(s, i);
  if (IsUnreserved(c)) return true;
  if (r.allowReserved) return IsReserved(c);
  // Raw commas and equals signs are what expansion puts between list items and inside pairs.
  if (c == ',' || c == '=') return true;
  if (c == r.sep) return true;
  // The opening character may differ from the separator, as with "?" and "&", and the span being
  // scanned includes it.
  return !r.first.empty() && c == r.first[0];
}

bool DecodeChecked(std::string_view raw, const VarSpec& v, std::string* out) {
  if (!PctDecode(raw, out)) return false;
  // A prefix is only an upper bound here: the URI holds the cut text, so what comes back is that
  // text and not the full value.
  return v.prefix == 0 || CountChars(*out) <= static_cast<size_t>(v.prefix);
}

// A non-exploded value: a list when it holds unencoded commas and the operator encodes commas in
// values, a single text otherwise.
bool ParseSingle(const OpRules& r, const VarSpec& v, std::string_view raw, Value* out) {
  std::string dec;
  // For {x}, "a,b" becomes a list of two, while "a%2Cb" is one text holding a comma. Under "+" and
  // "#" a comma may belong to the text itself, so no split is made.
  if (!r.allowReserved && raw.find(',') != std::string_view::npos) {
    Value list{Value::Kind::List, {}};
    for (auto item : Split(raw, ',')) {
      // Decoding comes after splitting, so an encoded comma stays inside its item.
      if (!PctDecode(item, &dec)) return false;
      list.items.push_back(dec);
    }
    *out = std::move(list);
    return true;
  }
  if (!DecodeChecked(raw, v, &dec)) return false;
  *out = Value::Str(std::move(dec));
  return true;
}

// Exploded items without names: pairs when every item reads key=value, a list otherwise.
bool ParseExploded(std::vector<std::string_view> items, Value* out) {
  bool pairs = true;
  // One item without "=" turns the whole value into a list: "a=1" and "b" give those two texts,
  // not a pair.
  for (auto item : items) pairs = pairs && item.find('=') != std::string_view::npos;
  Value val{pairs ? Value::Kind::Map : Value::Kind::List, {}};
  std::string dec;
  for (auto item : items) {
    if (pairs) {
      // Only the first "=" separates, so "k=a=b" gives the key k and the value "a=b".
      size_t eq = item.find('=');
      if (!PctDecode(item.substr(0, eq), &dec)) return false;
      val.items.push_back(dec);
      if (!PctDecode(item.substr(eq + 1), &dec)) return false;
      val.items.push_back(dec);
    } else {
      if (!PctDecode(item, &dec)) return false;
      val.items.push_back(dec);
    }
  }
  *out = std::move(val);
  return true;
}

// Sends each item to its variable by name, so the URI's order need not follow the template's.
bool ParseNamed(const Expression& e, std::string_view body, std::map<std::string, Value>* got) {
  const OpRules& r = *e.rules;
  // An exploded map writes its own keys instead of the variable's name, so items with unknown
  // names are credited to the first exploded variable.
  const VarSpec* explodeVar = nullptr;
  for (const auto& v : e.vars) {
    if (v.explode) {
      explodeVar = &v;
      break;
    }
  }
  std::vector<std::string> foreign;  // key, value pairs of an exploded associative value
  std::string dec;
  for (auto item : Split(body, r.sep)) {
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // Operators that write "x=" for an empty value never write a bare name, so a bare one is no
    // match; ";" does write it.
    if (eq == std::string_view::npos && r.ifemp == "=") return false;
    const VarSpec* spec = nullptr;
    for (const auto& v : e.vars) {
      if (v.name == name) {
        spec = &v;
        break;
      }
    }
    if (spec == nullptr) {
      if (explodeVar == nullptr || eq == std::string_view::npos) return false;
      if (!PctDecode(name, &dec)) return false;
      foreign.push_back(dec);
      if (!PctDecode(raw, &dec)) return false;
      foreign.push_back(dec);
      continue;
    }
    if (spec->explode) {
      if (!PctDecode(raw, &dec)) return false;
      // The first item creates the list and later items of the same name are appended to it.
      auto [it, fresh] = got->try_emplace(spec->name, Value{Value::Kind::List, {}});
      it->second.items.push_back(dec);
      continue;
    }
    // Expansion writes a non-exploded name once, so a second occurrence within the expression is
    // refused.
    if (got->count(spec->name)) return false;
    Value val;
    if (!ParseSingle(r, *spec, raw, &val)) return false;
    (*got)[spec->name] = std::move(val);
  }
  // For {?m*} on "k=2&m=1" the result is the map m, 1, k, 2: items under the variable's own name
  // come first, whatever their place in the URI.
  if (!foreign.empty()) {
    Value& val = (*got)[explodeVar->name];
    if (val.kind == Value::Kind::List && !val.items.empty()) {
      // Items named after the variable itself join the pairs under its name.
      std::vector<std::string> flat;
      for (auto& item : val.items) {
        flat.push_back(explodeVar->name);
        flat.push_back(std::move(item));
      }
      val.items = std::move(flat);
    }
    val.kind = Value::Kind::Map;
    val.items.insert(val.items.end(), foreign.begin(), foreign.end());
  }
  return true;
}

bool ParseUnnamed(const Expression& e, std::string_view body, std::map<std::string, Value>* got) {
  const OpRules& r = *e.rules;
  // With one variable the separator matters only when it is exploded or is "/".
  if (e.vars.size() == 1) {
    const VarSpec& v = e.vars[0];
    Value val;
    if (v.explode) {
      if (!ParseExploded(Split(body, r.sep), &val)) return false;
    } else if (r.sep == '/') {
      // "/" is encoded inside values, so a raw one ends the variable.
      if (body.find(r.sep) != std::string_view::npos) return false;
      if (!ParseSingle(r, v, body, &val)) return false;
    } else {
      // Other separators may stand raw in a value: "." is unreserved, so {.x} on ".a.b" gives
      // "a.b".
      if (!ParseSingle(r, v, body, &val)) return false;
    }
    (*got)[v.name] = std::move(val);
    return true;
  }
  std::vector<std::string_view> items = Split(body, r.sep);
  size_t next = 0;
  // Values are assigned by position, so when the items run out the remaining variables stay
  // absent.
  for (size_t k = 0; k < e.vars.size() && next < items.size(); ++k) {
    const VarSpec& v = e.vars[k];
    Value val;
    if (v.explode) {
      size_t following = e.vars.size() - k - 1;
      size_t left = items.size() - next;
      // Leaves one item for each later variable and takes at least one. For {/a*,b} on "/x/y/z"
      // there are 3 items and 1 variable after a, so a takes x and y, and b gets z.
      size_t take = left > following ? left - following : 1;
      std::vector<std::string_view> mine(items.begin() + next, items.begin() + next + take);
      next += take;
      if (!ParseExploded(mine, &val)) return false;
    } else {
      std::string dec;
      if (!DecodeChecked(items[next++], v, &dec)) return false;
      val = Value::Str(std::move(dec));
    }
    (*got)[v.name] = std::move(val);
  }
  // Items left without a variable mean the span does not fit.
  return next == items.size();
}

bool ParseExpressionText(const Expression& e, std::string_view span, std::map<std::string, Value>* got) {
  if (span.empty()) return true;  // every variable undefined
  const OpRules& r = *e.rules;
  if (!r.first.empty()) {
    if (span[0] != r.first[0]) return false;
    span.remove_prefix(1);
  }
  if (r.named) {
    // A named operator needs at least one name after its opening character, whereas {/x} on "/"
    // goes on and gives an empty text.
    if (span.empty()) return false;
    return ParseNamed(e, span, got);
  }
  return ParseUnnamed(e, span, got);
}

// Walks the template's parts from left to right and backs up when a later part cannot match. It
// holds a reference and a view, so the template and the URI must outlive it.
class Matcher {
 public:
  Matcher(const Template& t, std::string_view uri) : t_(t), uri_(uri) {}

  bool Run(size_t part, size_t pos, std::map<std::string, Value>* values) {
    // Success needs the whole URI to be used, not just a leading piece.
    if (part == t_.parts.size()) return pos == uri_.size();
    if (failed_.count({part, pos})) return false;
    bool ok = Step(part, pos, values);
    if (!ok) failed_.insert({part, pos});
    return ok;
  }

 private:
  bool Step(size_t part, size_t pos, std::map<std::string, Value>* values) {
    if (const auto* lit = std::get_if<std::string>(&t_.parts[part])) {
      if (uri_.substr(pos).substr(0, lit->size()) != *lit) return false;
      return Run(part + 1, pos + lit->size(), values);
    }
    const auto& e = std::get<Expression>(t_.parts[part]);
    // Candidate ends of the expression's text, never inside a percent triplet; longest first.
    std::vector<size_t> ends{pos};
    // The list already starts with pos, so the empty span, meaning no variable is defined, is
    // tried last.
    for (size_t i = pos; i < uri_.size() && AllowedIn(*e.rules, uri_, i);) {
      i += uri_[i] == '%' ? 3 : 1;
      ends.push_back(i);
    }
    const std::string* nextLit =
        part + 1 < t_.parts.size() ? std::get_if<std::string>(&t_.parts[part + 1]) : nullptr;
    // Longest first makes earlier variables greedy: {a}-{b} on "x-y-z" gives a = "x-y" and b =
    // "z".
    for (auto endIt = ends.rbegin(); endIt != ends.rend(); ++endIt) {
      size_t end = *endIt;
      if (part + 1 == t_.parts.size() && end != uri_.size()) continue;
      // A quick test that skips spans the next literal could not follow, before any decoding is
      // done.
      if (nextLit != nullptr && uri_.substr(end).substr(0, nextLit->size()) != *nextLit) continue;
      std::map<std::string, Value> got;
      if (!ParseExpressionText(e, uri_.substr(pos, end - pos), &got)) continue;
      // Records only the names bound by this attempt, so undoing it leaves values bound by earlier
      // parts in place.
      std::vector<std::string> added;
      bool clash = false;
      for (auto& [name, val] : got) {
        auto it = values->find(name);
        if (it != values->end()) {
          // A variable used twice must match the same value both times.
          if (!(it->second == val)) clash = true;
          continue;
        }
        values->emplace(name, val);
        added.push_back(name);
      }
      if (!clash && Run(part + 1, end, values)) return true;
      for (const auto& name : added) values->erase(name);
    }
    return false;
  }

  const Template& t_;
  std::string_view uri_;
  std::set<std::pair<size_t, size_t>> failed_;
};

}  // namespace

Result<std::shared_ptr<const Template>> Parse(std::string_view text) {
  auto t = std::make_shared<Template>();
  t->raw = std::string(text);
  std::string literal;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '{') {
      // Looks for either brace: meeting "{" before "}" means the first expression was never
      // closed.
      size_t close = text.find_first_of("{}", i + 1);
      if (close == std::string_view::npos || text[close] == '{') {
        return ParseError("unclosed expression", i);
      }
      auto e = ParseExpression(text.substr(i + 1, close - i - 1), i + 1);
      if (!e.ok()) return e.error();
      if (!literal.empty()) t->parts.emplace_back(std::move(literal));
      // A moved-from string has unspecified contents, so it is cleared before collecting the next
      // literal.
      literal.clear();
      t->parts.emplace_back(std::move(e.value()));
      i = close + 1;
    } else if (c == '}') {
      return ParseError("unexpected \"}\"", i);
    } else if (c == '%') {
      // Triplets in literals are kept encoded and later compared byte for byte, so "%2f" in a
      // template does not match "%2F" in a URI.
      if (!IsPctAt(text, i)) return ParseError("invalid percent-encoding", i);
      literal.append(text.substr(i, 3));
      i += 3;
    } else if (!IsLiteralChar(static_cast<unsigned char>(c))) {
      return ParseError(fmt::format("invalid character {:?}", std::string(1, c)), i);
    } else {
      literal += c;
      ++i;
    }
  }
  if (!literal.empty()) t->parts.emplace_back(std::move(literal));
  return std::shared_ptr<const Template>(std::move(t));
}

const std::string& Raw(const Template& t) { return t.raw; }

std::vector<std::string> Varnames(const Template& t) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& p : t.parts) {
    if (const auto* e = std::get_if<Expression>(&p)) {
      for (const auto& v : e->vars) {
        if (seen.insert(v.name).second) names.push_back(v.name);
      }
    }
  }
  return names;
}

std::string ExpandValues(const Template& t, const std::map<std::string, Value>& values) {
  std::string out;
  for (const auto& p : t.parts) {
    if (const auto* lit = std::get_if<std::string>(&p)) {
      out += *lit;
      continue;
    }
    const auto& e = std::get<Expression>(p);
    // Starts afresh for each expression. With only b=2 defined, {?a,b} gives "?b=2", and with
    // neither defined it writes nothing.
    bool first = true;
    for (const auto& v : e.vars) {
      auto it = values.find(v.name);
      if (it != values.end()) ExpandVar(*e.rules, v, it->second, &first, out);
    }
  }
  return out;
}

std::string Expand(const Template& t, const std::map<std::string, std::string>& values) {
  std::map<std::string, Value> typed;
  // Each value becomes a single text, so explode has no effect here, and an empty string counts as
  // defined: {?x} gives "?x=".
  for (const auto& [k, v] : values) typed.emplace(k, Value::Str(v));
  return ExpandValues(t, typed);
}

bool MatchValues(const Template& t, std::string_view uri, std::map<std::string, Value>* values) {
  // Collected apart, so the caller's map is left untouched when the match fails; a null map asks
  // only for yes or no.
  std::map<std::string, Value> got;
  Matcher m(t, uri);
  if (!m.Run(0, 0, &got)) return false;
  if (values != nullptr) *values = std::move(got);
  return true;
}

bool Match(const Template& t, std::string_view uri, std::map<std::string, std::string>* values) {
  std::map<std::string, Value> typed;
  if (!MatchValues(t, uri, &typed)) return false;
  if (values != nullptr) {
    values->clear();
    for (const auto& [k, v] : typed) {
      std::string joined;
      for (size_t i = 0; i < v.items.size(); ++i) {
        // Joining happens after decoding, so a comma inside an item looks like one between items:
        // "a%2Cb,c" comes back as "a,b,c".
        if (i > 0) joined += ',';
        joined += v.items[i];
      }
      (*values)[k] = std::move(joined);
    }
  }
  return true;
}

}  // namespace quivra::uritemplate
