#include "catalogue/examples/examples.h"

#include <re2/re2.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "openapi/validate.h"
#include "util/format.h"

namespace quivra::examples {
namespace json = boost::json;
using openapi::Schema;

namespace {

// Self-referencing required members would otherwise nest forever.
constexpr int kMaxDepth = 24;

// ---- strings from patterns ----

// A string that a regular expression of the usual simple kind matches: literals, escapes, classes,
// groups with alternatives (the first is taken) and counted repeats (the fewest are taken).
// Lookarounds, back references and the like give nothing.
class PatternText {
 public:
  explicit PatternText(const std::string& p) : p_(p) {}
  std::optional<std::string> Make() {
    if (p_.size() > 512) return std::nullopt;
    std::string out;
    if (!Alternatives(out, 0) || i_ != p_.size()) return std::nullopt;
    return out;
  }

 private:
  bool Alternatives(std::string& out, int depth) {
    if (depth > 16) return false;
    std::string first;
    if (!Sequence(first, depth)) return false;
    while (i_ < p_.size() && p_[i_] == '|') {
      ++i_;
      std::string other;
      if (!Sequence(other, depth)) return false;
    }
    out += first;
    return true;
  }
  bool Sequence(std::string& out, int depth) {
    while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
      std::string atom;
      if (!Atom(atom, depth)) return false;
      size_t times = 1;
      if (!Quantifier(times)) return false;
      for (size_t k = 0; k < times; ++k) out += atom;
    }
    return true;
  }
  bool Atom(std::string& out, int depth) {
    char c = p_[i_++];
    switch (c) {
      case '^': case '$': return true;
      case '.': out += 'a'; return true;
      case '(': {
        if (i_ < p_.size() && p_[i_] == '?') {
          if (p_.compare(i_, 2, "?:") != 0) return false;  // lookarounds, named groups
          i_ += 2;
        }
        if (!Alternatives(out, depth + 1)) return false;
        if (i_ >= p_.size() || p_[i_] != ')') return false;
        ++i_;
        return true;
      }
      case '[': return Class(out);
      case '\\': return Escape(out, false);
      case '*': case '+': case '?': case '{': case ')': return false;
      default: out += c; return true;
    }
  }
  bool Escape(std::string& out, bool inClass) {
    if (i_ >= p_.size()) return false;
    char e = p_[i_++];
    switch (e) {
      case 'd': out += '1'; return true;
      case 'w': out += 'a'; return true;
      case 's': out += ' '; return true;
      case 'D': case 'W': case 'S': out += inClass ? 'a' : '-'; return true;
      case 'n': out += '\n'; return true;
      case 't': out += '\t'; return true;
      default:
        if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9')) return false;
        out += e;
        return true;
    }
  }
  bool Class(std::string& out) {
    bool negated = i_ < p_.size() && p_[i_] == '^';
    if (negated) ++i_;
    std::string members;
    bool first = true;
    while (i_ < p_.size() && (p_[i_] != ']' || first)) {
      first = false;
      if (p_[i_] == '[') return false;  // POSIX classes
      std::string one;
      if (p_[i_] == '\\') {
        ++i_;
        if (!Escape(one, true)) return false;
      } else {
        one = p_[i_++];
      }
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        i_ += 2;  // a range: its first character stands for it
      }
      members += one;
    }
    if (i_ >= p_.size()) return false;
    ++i_;  // ']'
    if (!negated) {
      if (members.empty()) return false;
      out += members[0];
      return true;
    }
    for (char c : std::string("a0_A-.")) {
      if (members.find(c) == std::string::npos) {
        out += c;
        return true;
      }
    }
    return false;
  }
  bool Quantifier(size_t& times) {
    if (i_ >= p_.size()) return true;
    char c = p_[i_];
    if (c == '*' || c == '?') times = 0, ++i_;
    else if (c == '+') times = 1, ++i_;
    else if (c == '{') {
      size_t close = p_.find('}', i_);
      if (close == std::string::npos) return false;
      std::string body = p_.substr(i_ + 1, close - i_ - 1);
      size_t n = 0, k = 0;
      for (; k < body.size() && body[k] >= '0' && body[k] <= '9'; ++k) n = n * 10 + static_cast<size_t>(body[k] - '0');
      if (k == 0 || n > 256) return false;
      times = n;
      i_ = close + 1;
    } else {
      return true;
    }
    if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) ++i_;  // lazy or possessive
    return true;
  }

  const std::string& p_;
  size_t i_ = 0;
};

bool MatchesPattern(const Schema& s, const std::string& v) {
  if (s.Pattern.empty()) return true;
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(s.Pattern, o);
  return !re.ok() || RE2::PartialMatch(v, re);  // a pattern we cannot compile is not checked
}

size_t CodePoints(const std::string& v) {
  size_t n = 0;
  for (unsigned char c : v)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A text for the string's format, length bounds and pattern.
std::string StringValue(const std::string& name, const Schema& s) {
  std::string v;
  if (s.Format == "email") {
    std::string local;
    for (char c : name) local += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
    v = (local.empty() ? std::string("user") : local) + "@example.com";
  } else if (s.Format == "date-time") {
    v = "2026-06-16T12:00:00Z";
  } else if (s.Format == "uuid") {
    v = "123e4567-e89b-12d3-a456-426614174000";
  } else if (s.Format == "date") {
    v = "2026-06-16";
  } else if (s.Format == "time") {
    v = "12:00:00";
  } else if (s.Format == "ipv4") {
    v = "192.0.2.1";
  } else if (s.Format == "ipv6") {
    v = "2001:db8::1";
  } else if (s.Format == "uri" || s.Format == "url") {
    v = "https://example.com/" + name;
    if (!openapi::Validate(s, json::value(v)).empty()) v = "https://example.com/";
  } else if (s.Format == "hostname") {
    v = "example.com";
  } else if (s.Format == "byte") {
    v = "ZXhhbXBsZQ==";
  } else {
    v = "my_" + name;
  }
  bool freeText = v == "my_" + name;  // formats have fixed forms that lengths would break
  if (!MatchesPattern(s, v)) {
    if (auto p = PatternText(s.Pattern).Make(); p && MatchesPattern(s, *p)) v = *p, freeText = true;
  }
  if (!freeText) return v;
  std::string sized = v;
  size_t len = CodePoints(sized);
  if (s.MinLength && len < *s.MinLength && *s.MinLength <= 4096) sized.append(*s.MinLength - len, 'x');
  if (s.MaxLength && len > *s.MaxLength) {
    size_t keep = 0, seen = 0;
    while (keep < sized.size() && seen < *s.MaxLength) {
      ++keep;
      while (keep < sized.size() && (static_cast<unsigned char>(sized[keep]) & 0xC0) == 0x80) ++keep;
      ++seen;
    }
    sized.resize(keep);
  }
  return MatchesPattern(s, sized) ? sized : v;
}

// A number within the bounds and a multiple of multipleOf where one is asked.
MockValue NumberValue(const Schema& s, bool integer) {
  bool adjusted = false;
  double v = integer ? 42 : 42.0;
  if (s.Minimum) v = *s.Minimum, adjusted = true;
  double step = integer ? 1 : 0.5;
  if (s.Minimum && s.ExclusiveMinimum) v += step;
  if (s.Maximum && (v > *s.Maximum || (s.ExclusiveMaximum && v >= *s.Maximum))) {
    v = s.ExclusiveMaximum ? *s.Maximum - step : *s.Maximum;
    if (s.Minimum && v < *s.Minimum) v = *s.Minimum + (*s.Maximum - *s.Minimum) / 2;
    adjusted = true;
  }
  if (integer && v != std::floor(v)) v = std::ceil(v), adjusted = true;
  if (s.MultipleOf && *s.MultipleOf > 0) {
    double m = *s.MultipleOf;
    double up = std::ceil(v / m) * m;
    if (up != v) {
      v = (s.Maximum && up > *s.Maximum) ? std::floor(v / m) * m : up;
      adjusted = true;
    }
  }
  if (!adjusted && integer) return MockValue{int64_t{42}};
  return MockValue{v};
}

// A value the document gives (example, default, enumeration entry) is used only when the schema
// accepts it: an example payload must pass our own validation.
bool Accepts(const Schema& s, const json::value& v) { return openapi::Validate(s, v).empty(); }

// Whether a schema says anything about values (and is not only a description or a title).
bool Constrains(const Schema& s) {
  return !s.Type.empty() || !s.Properties.empty() || s.Items.present() || !s.Enum.empty() || !s.OneOf.empty() ||
         !s.AnyOf.empty() || !s.AllOf.empty() || s.HasExample() || static_cast<bool>(s.Default) || !s.Format.empty() ||
         !s.Pattern.empty() || static_cast<bool>(s.Minimum) || static_cast<bool>(s.Maximum) ||
         static_cast<bool>(s.MinLength) || static_cast<bool>(s.MaxLength) || static_cast<bool>(s.Const) || s.Not.present();
}

// An example fills what a call needs and what the document shows how to fill: required members
// and members with an example or default of their own. The optional rest is only named.
bool Shown(const Schema& parent, const std::string& name, const Schema& member) {
  if (parent.IsRequired(name)) return true;
  if (member.HasExample() && Accepts(member, *member.Example)) return true;
  return member.Default && !member.Default->is_null() && Accepts(member, *member.Default);
}

// Paths of the optional members left out below `s`, up to `max` of them, counting all in `total`.
void LeftOut(const Schema& s, const std::string& prefix, int depth, size_t max, std::vector<std::string>& out,
             size_t& total) {
  if (depth > 3) return;
  std::vector<const std::pair<std::string, openapi::SchemaRef>*> props;
  for (const auto& p : s.Properties)
    if (p.second.Value) props.push_back(&p);
  std::sort(props.begin(), props.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // This object's own members first, then those of the members shown.
  for (const auto* p : props) {
    if (Shown(s, p->first, *p->second.Value)) continue;
    ++total;
    if (out.size() < max) out.push_back(prefix + p->first);
  }
  for (const auto* p : props) {
    const Schema& m = *p->second.Value;
    if (!Shown(s, p->first, m) || m.HasExample() || (m.Default && !m.Default->is_null())) continue;
    if (!m.Properties.empty() && m.AllOf.empty() && m.OneOf.empty() && m.AnyOf.empty())
      LeftOut(m, prefix + p->first + ".", depth + 1, max, out, total);
  }
}

std::optional<MockValue> Generate(const std::string& name, const Schema* s, bool include, int depth);

// The member `name` as one of the parts of `s` describes it, parts of parts included.
const openapi::SchemaRef* PartProperty(const Schema& s, const std::string& name, int depth) {
  if (depth > 8) return nullptr;
  for (const auto& r : s.AllOf) {
    if (!r.Value) continue;
    if (const auto* p = r.Value->Property(name)) return p;
    if (const auto* p = PartProperty(*r.Value, name, depth + 1)) return p;
  }
  return nullptr;
}

// An object's members: required and documented ones, then more until it has as many as it must.
// Required members it does not describe are filled when `fillUndescribed` (not when its parts
// may describe them).
MockValue ObjectValue(const Schema& s, int depth, bool fillUndescribed) {
  MockMap m;
  for (const auto& [pname, ref] : s.Properties) {
    if (!ref.Value) continue;
    auto v = Generate(pname, ref.Value, Shown(s, pname, *ref.Value), depth + 1);
    if (v) m[pname] = std::move(*v);
  }
  // A required member the object does not describe still has to be there.
  for (const auto& r : s.Required)
    if (fillUndescribed && !s.Property(r) && m.size() < 256) m.try_emplace(r, MockValue{"mock_" + r});
  if (s.MinProperties && *s.MinProperties <= 16) {
    const size_t want = static_cast<size_t>(*s.MinProperties);
    for (const auto& [pname, ref] : s.Properties) {
      if (m.size() >= want) break;
      if (!ref.Value || m.count(pname)) continue;
      if (auto v = Generate(pname, ref.Value, true, depth + 1)) m[pname] = std::move(*v);
    }
    for (size_t k = 1; m.size() < want && k <= want; ++k) {
      std::string key = "key" + std::to_string(k);
      if (m.count(key)) continue;
      auto v = s.AdditionalProperties.Value ? Generate(key, s.AdditionalProperties.Value, true, depth + 1) : std::nullopt;
      m[key] = v ? std::move(*v) : MockValue{std::string("value")};
    }
  }
  return MockValue{std::move(m)};
}

std::optional<MockValue> Generate(const std::string& name, const Schema* s, bool include, int depth) {
  if (!s || !include || depth > kMaxDepth) return std::nullopt;
  // An explicit null example or default counts as none.
  if (s->HasExample() && Accepts(*s, *s->Example)) return MockValue{*s->Example};
  if (s->Default && !s->Default->is_null() && Accepts(*s, *s->Default)) return MockValue{*s->Default};
  // The first entries the schema accepts; a long enumeration is not tried whole (each try reads
  // the enumeration again).
  constexpr size_t kEnumTries = 64;
  size_t tried = 0;
  for (const auto& e : s->Enum) {
    if (tried++ == kEnumTries) break;
    if (Accepts(*s, e)) return MockValue{e};
  }
  // The first alternative whose value the whole schema accepts (a value may fit several of a
  // "oneOf"), else the first.
  for (const auto* alternatives : {&s->OneOf, &s->AnyOf}) {
    std::optional<MockValue> first;
    size_t tried = 0;
    for (const auto& r : *alternatives) {
      if (!r.Value) continue;
      if (tried++ == 8) break;
      auto v = Generate(name, r.Value, true, depth + 1);
      if (!v) continue;
      if (Accepts(*s, ToJson(*v))) return v;
      if (!first) first = std::move(v);
    }
    if (first) return first;
    if (!alternatives->empty() && alternatives->front().Value) break;
  }
  if (!s->AllOf.empty()) {
    // Objects merge; a member of another kind ("allOf: [{$ref: a string}, {description: …}]")
    // gives the value, and members that only document add nothing.
    MockMap merged;
    std::optional<MockValue> other;
    auto mergeIn = [&](std::optional<MockValue> v) {
      if (!v) return;
      if (auto* m = std::get_if<MockMap>(&v->v)) {
        for (auto& [k, val] : *m) merged[k] = val;
      } else if (auto* j = std::get_if<json::value>(&v->v); j && j->is_object()) {
        for (const auto& [k, val] : j->get_object()) merged[std::string(k)] = MockValue{val};
      } else if (!other) {
        other = std::move(*v);
      }
    };
    for (const auto& r : s->AllOf)
      if (r.Value && Constrains(*r.Value)) mergeIn(Generate(name, r.Value, true, depth + 1));
    // The schema's own members beside its "allOf".
    if (!s->Properties.empty() || !s->Required.empty()) mergeIn(ObjectValue(*s, depth, false));
    if (other && merged.empty()) return other;
    // Members required here but described in one of the parts.
    for (const auto& req : s->Required) {
      if (merged.count(req)) continue;
      const openapi::SchemaRef* p = PartProperty(*s, req, 0);
      auto v = p && p->Value ? Generate(req, p->Value, true, depth + 1) : std::nullopt;
      merged[req] = v ? std::move(*v) : MockValue{"mock_" + req};
    }
    return MockValue{std::move(merged)};
  }
  if (s->TypeIs("object") || !s->Properties.empty()) return ObjectValue(*s, depth, true);
  if (s->TypeIs("array") || s->Items.present()) {
    MockList l;
    if (s->Items.Value) {
      auto v = Generate(name + "_item", s->Items.Value, true, depth + 1);
      l.push_back(v ? std::move(*v) : MockValue{nullptr});
    } else {
      l.emplace_back();
      l.back().v = std::string("placeholder_item");
    }
    if (s->MaxItems && *s->MaxItems == 0) l.clear();
    if (!l.empty() && s->MinItems && *s->MinItems > 1 && *s->MinItems <= 64)
      l.resize(static_cast<size_t>(*s->MinItems), l.front());
    return MockValue{std::move(l)};
  }
  if (s->TypeIs("string")) return MockValue{StringValue(name, *s)};
  if (s->TypeIs("integer") || s->TypeIs("number")) return NumberValue(*s, s->TypeIs("integer"));
  if (s->TypeIs("boolean")) return MockValue{true};
  return MockValue{"mock_" + name};
}

bool BareKey(const std::string& k) {
  if (k.empty()) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
  if (!head(k[0])) return false;
  return std::all_of(k.begin() + 1, k.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// A single-quoted literal that stays on its line: the text comes from schemas, and a line break
// in it could end the code block the example is shown in.
std::string Text(const std::string& s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";  // line separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string Unit(unsigned d) { return std::string(static_cast<size_t>(d) * 2, ' '); }

template <class Entries, class Write>
std::string MapLiteral(const Entries& sorted, unsigned depth, Write write) {
  if (sorted.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ",\n";
    first = false;
    out += Unit(depth + 1) + (BareKey(k) ? k : Text(k)) + ": " + write(*v, depth + 1);
  }
  return out + "\n" + Unit(depth) + "}";
}

}  // namespace

std::optional<MockValue> generateMockValue(const std::string& name, const Schema* schema, bool include) {
  return Generate(name, schema, include, 0);
}

std::vector<std::string> LeftOutMembers(const Schema* schema, size_t max, size_t* total) {
  std::vector<std::string> out;
  size_t n = 0;
  if (schema) LeftOut(*schema, "", 0, max, out, n);
  if (total) *total = n;
  return out;
}

Result<std::string> GenerateJSONExample(const Schema* schema) {
  if (!schema) return std::string("{}");
  auto v = generateMockValue(kRootName, schema, true);
  return v ? ToJSLiteral(*v, 0) : std::string("null");
}

json::value ToJson(const MockValue& value) {
  return std::visit(
      [](const auto& x) -> json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return nullptr;
        else if constexpr (std::is_same_v<T, MockList>) {
          json::array a;
          for (const auto& e : x) a.push_back(ToJson(e));
          return a;
        } else if constexpr (std::is_same_v<T, MockMap>) {
          json::object o;
          for (const auto& [k, e] : x) o[k] = ToJson(e);
          return o;
        } else if constexpr (std::is_same_v<T, std::string>) return json::string(x);
        else return json::value(x);
      },
      value.v);
}

std::string ToJSLiteral(const json::value& v, unsigned depth) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return FormatNumberV(v.get_double(), 21);
    case json::kind::string:
      return Text(std::string(v.get_string()));
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) return "[]";
      std::string out = "[";
      for (size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + ToJSLiteral(a[i], depth + 1);
      return out + "]";
    }
    case json::kind::object: {
      std::vector<std::pair<std::string, const json::value*>> sorted;
      for (const auto& [k, val] : v.get_object()) sorted.emplace_back(std::string(k), &val);
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      return MapLiteral(sorted, depth, [](const json::value& x, unsigned d) { return ToJSLiteral(x, d); });
    }
  }
  return "null";
}

std::string ToJSLiteral(const MockValue& value, unsigned depth) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return FormatNumberV(x, 21);
        else if constexpr (std::is_same_v<T, std::string>) return Text(x);
        else if constexpr (std::is_same_v<T, json::value>) return ToJSLiteral(x, depth);
        else if constexpr (std::is_same_v<T, MockList>) {
          if (x.empty()) return "[]";
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) out += (i ? ", " : "") + ToJSLiteral(x[i], depth + 1);
          return out + "]";
        } else {
          std::vector<std::pair<std::string, const MockValue*>> sorted;
          for (const auto& [k, v] : x) sorted.emplace_back(k, &v);
          return MapLiteral(sorted, depth, [](const MockValue& m, unsigned d) { return ToJSLiteral(m, d); });
        }
      },
      value.v);
}

}  // namespace quivra::examples
