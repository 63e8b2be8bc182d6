#include "util/json_writer.h"

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "util/format.h"
#include "util/utf8.h"

namespace quivra {
namespace {

void AppendValue(std::string& out, const boost::json::value& v, const JsonWriteOptions& o, int depth);

void NewLine(std::string& out, const JsonWriteOptions& o, int depth) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += o.indent;
}

// `depth` is the level of the line the value's closing bracket goes on; its elements go one level
// deeper. With a two-space indent, [1] at depth 0 becomes "[", a line with "  1", then "]"
// unindented. Nested values recurse, so stack use grows with nesting.
void AppendValue(std::string& out, const boost::json::value& v, const JsonWriteOptions& o, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += FormatJsonNumber(v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendJsonString(out, std::string_view(s.data(), s.size()), o.html_escape);
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        if (!o.indent.empty()) NewLine(out, o, depth + 1);
        AppendValue(out, e, o, depth + 1);
      }
      // An empty array stays "[]" even when indenting, since no element has opened a new line.
      if (!o.indent.empty() && !a.empty()) NewLine(out, o, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      out += '{';
      bool first = true;
      auto member = [&](const boost::json::key_value_pair& kv) {
        if (!first) out += ',';
        first = false;
        if (!o.indent.empty()) NewLine(out, o, depth + 1);
        AppendJsonString(out, std::string_view(kv.key().data(), kv.key().size()), o.html_escape);
        out += ':';
        if (!o.indent.empty()) out += ' ';
        AppendValue(out, kv.value(), o, depth + 1);
      };
      if (o.sort_keys) {
        // Pointers are sorted, so neither keys nor values are copied; they stay valid because
        // `obj` is not changed here.
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
        for (auto* kv : members) member(*kv);
      } else {
        for (const auto& kv : obj) member(kv);  // insertion order, no copy of the member list
      }
      if (!o.indent.empty() && !obj.empty()) NewLine(out, o, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

namespace {

// Bytes that cannot be copied as they are: control characters, '"', '\\', the HTML-sensitive
// characters when asked, and every byte of a multi-byte sequence (checked and decoded apart).
struct SpecialBytes {
  bool plain[256];
  bool html[256];
  constexpr SpecialBytes() : plain(), html() {
    for (int c = 0; c < 256; c++) {
      plain[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      html[c] = plain[c] || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr SpecialBytes kSpecial;

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool html_escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool* special = html_escape ? kSpecial.html : kSpecial.plain;
  // Room for the unescaped text and both quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Long runs of ordinary text are copied at once.
    size_t run = i;
    while (run < s.size() && !special[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    size_t len;
    // `len` decides how far the loop advances, for invalid input as well, so it must be at least 1
    // for the loop to end.
    char32_t cp = DecodeUtf8(s.substr(i), &len);
    if (cp == kInvalidCodePoint) {
      out += "\xEF\xBF\xBD";
    } else if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendJson(std::string& out, const boost::json::value& v, const JsonWriteOptions& options) {
  AppendValue(out, v, options, 0);
}

namespace {

// Bytes each character takes in boost::json::serialize: '"' and '\\' and the controls with a short
// form take two, the other controls six (\u00XX), everything else (UTF-8 included) itself.
struct SerializedWidths {
  unsigned char width[256];
  constexpr SerializedWidths() : width() {
    // The order of these loops matters: '\n' is first 1, then 6 as a control character, and
    // finally 2 for its short form.
    for (int c = 0; c < 256; c++) width[c] = 1;
    for (int c = 0; c < 0x20; c++) width[c] = 6;
    for (int c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) width[c] = 2;
  }
};
constexpr SerializedWidths kWidths;

size_t StringSize(std::string_view s) {
  // Starts at 2 for the quotes; "a" followed by a newline gives 2 + 1 + 2 = 5.
  size_t n = 2;
  for (unsigned char c : s) n += kWidths.width[c];
  return n;
}

}  // namespace

size_t SerializedSize(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return 4;
    case boost::json::kind::bool_: return v.get_bool() ? 4 : 5;
    case boost::json::kind::int64: return std::to_string(v.get_int64()).size();
    case boost::json::kind::uint64: return std::to_string(v.get_uint64()).size();
    // Measured on Boost's own text, because its form of a double can differ from that of
    // FormatJsonNumber.
    case boost::json::kind::double_: return boost::json::serialize(v).size();
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return StringSize(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      // Brackets plus one comma between neighbours; [1,22] gives 2 + 1 + 1 + 2 = 6. The empty
      // check keeps the unsigned size() - 1 from wrapping around.
      size_t n = 2 + (a.empty() ? 0 : a.size() - 1);
      for (const auto& e : a) n += SerializedSize(e);
      return n;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      size_t n = 2 + (o.empty() ? 0 : o.size() - 1);
      // The extra 1 is the colon: {"a":1} gives 2 + 3 + 1 + 1 = 7.
      for (const auto& kv : o) n += StringSize(std::string_view(kv.key().data(), kv.key().size())) + 1 + SerializedSize(kv.value());
      return n;
    }
  }
  return 0;
}

std::string WriteJson(const boost::json::value& v, const JsonWriteOptions& options) {
  std::string out;
  AppendValue(out, v, options, 0);
  return out;
}

}  // namespace quivra
