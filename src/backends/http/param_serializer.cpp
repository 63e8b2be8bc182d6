/*
 * Turns a JSON argument value into the text of an OpenAPI parameter. SerializeParam picks List,
 * Object or Primitive by the value's kind; these escape the item texts for the location first and
 * then add the style's prefixes and separators, so a comma inside a query value becomes %2C and
 * stays distinct from the commas that join items. An unknown style comes back as an error in the
 * Result. The functions keep no state between calls.
 */
#include "backends/http/param_serializer.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <vector>

namespace quivra::backends::http {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool IsPrimitive(const boost::json::value& v) { return !v.is_object() && !v.is_array(); }

std::string ItemText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return PlainNumber(v);
    default: return "";  // null: an empty item
  }
}

std::string Escape(std::string_view s, ParamLocation loc) {
  switch (loc) {
    case ParamLocation::Path: return PathEscape(s);
    case ParamLocation::Query: return QueryEscape(s);
    case ParamLocation::Cookie: return CookieEscape(s);
    default: return std::string(s);
  }
}

std::string Item(const boost::json::value& v, ParamLocation loc) { return Escape(ItemText(v), loc); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Error UnsupportedStyle(std::string_view style) {
  return Error("unsupported style '" + std::string(style) + "'");
}

// The value is escaped but the name goes in as given. For id = 5 the four styles give "5", ".5",
// ";id=5" and "id=5"; the delimited styles and deepObject end as unsupported for a single value.
Result<std::string> Primitive(std::string_view style, std::string_view name, const boost::json::value& v,
                              ParamLocation loc) {
  std::string item = Item(v, loc);
  if (style == "simple") return item;
  if (style == "label") return "." + item;
  if (style == "matrix") return ";" + std::string(name) + "=" + item;
  if (style == "form") return std::string(name) + "=" + item;
  return UnsupportedStyle(style);
}

Result<std::string> List(std::string_view style, bool explode, std::string_view name,
                         const boost::json::array& a, ParamLocation loc) {
  std::vector<std::string> items;
  items.reserve(a.size());
  for (const auto& v : a) {
    if (!IsPrimitive(v)) return Error("nested arrays and objects are not supported in array parameters");
    items.push_back(Item(v, loc));
  }
  const std::string n(name);
  // Puts the prefix before each item, so an empty list yields an empty string, while unexploded
  // form style still yields "id=". For id = [3,4] form gives "id=3&id=4"; matrix passes an empty
  // separator because its prefix already begins with ";", giving ";id=3;id=4".
  auto repeated = [&](std::string_view prefix, std::string_view sep) {
    std::vector<std::string> parts;
    parts.reserve(items.size());
    for (const auto& i : items) parts.push_back(std::string(prefix) + i);
    return Join(parts, sep);
  };
  if (style == "simple") return Join(items, ",");
  if (style == "label") return "." + Join(items, explode ? "." : ",");
  if (style == "matrix") return explode ? repeated(";" + n + "=", "") : ";" + n + "=" + Join(items, ",");
  if (style == "form") return explode ? repeated(n + "=", "&") : n + "=" + Join(items, ",");
  if (style == "spaceDelimited") return explode ? repeated(n + "=", "&") : n + "=" + Join(items, " ");
  if (style == "pipeDelimited") return explode ? repeated(n + "=", "&") : n + "=" + Join(items, "|");
  if (style == "deepObject") {
    if (!explode) return Error("deepObjects must be exploded");
    return repeated(n + "=", "&");
  }
  return UnsupportedStyle(style);
}

// The pointers refer into `o`, which must outlive them and stay unmodified. Sorting by key makes
// the output independent of the order in which the object lists its members.
std::vector<const boost::json::key_value_pair*> SortedMembers(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return members;
}

// deepObject pairs: name[key]=value, nesting further brackets for nested objects; list members
// repeat the pair once per item.
void DeepPairs(const std::string& prefix, const boost::json::object& o, ParamLocation loc,
               std::vector<std::string>& out) {
  for (const auto* kv : SortedMembers(o)) {
    // The brackets stay unescaped, the key between them does not. With prefix "f",
    // {"a":{"b":1},"c":[2,3]} yields f[a][b]=1, f[c]=2 and f[c]=3; an empty object or list adds no
    // pair.
    std::string key = prefix + "[" + Escape(kv->key(), loc) + "]";
    const auto& v = kv->value();
    if (v.is_object()) {
      DeepPairs(key, v.get_object(), loc, out);
    } else if (v.is_array()) {
      for (const auto& item : v.get_array()) out.push_back(key + "=" + Item(item, loc));
    } else {
      out.push_back(key + "=" + Item(v, loc));
    }
  }
}

Result<std::string> Object(std::string_view style, bool explode, std::string_view name,
                           const boost::json::object& o, ParamLocation loc) {
  const std::string n(name);
  if (style == "deepObject") {
    if (!explode) return Error("deepObject parameters must be exploded");
    std::vector<std::string> pairs;
    DeepPairs(n, o, loc, pairs);
    return Join(pairs, "&");
  }
  std::vector<std::string> flat;   // key, value, key, value...
  std::vector<std::string> pairs;  // key=value
  // Both forms are built in one pass, and k and v are moved only after pairs has copied them.
  // {"b":2,"a":1} gives "a=1,b=2" in exploded simple style and "a,1,b,2" otherwise.
  for (const auto* kv : SortedMembers(o)) {
    if (!IsPrimitive(kv->value())) return Error("nested objects are not supported in parameter " + n);
    std::string k = Escape(kv->key(), loc), v = Item(kv->value(), loc);
    pairs.push_back(k + "=" + v);
    flat.push_back(std::move(k));
    flat.push_back(std::move(v));
  }
  if (style == "simple") return explode ? Join(pairs, ",") : Join(flat, ",");
  if (style == "label") return "." + (explode ? Join(pairs, ".") : Join(flat, ","));
  if (style == "matrix") return explode ? ";" + Join(pairs, ";") : ";" + n + "=" + Join(flat, ",");
  // Exploding drops the parameter's own name, and the members become parameters themselves: p =
  // {"a":1,"b":2} gives "a=1&b=2", against "p=a,1,b,2" unexploded.
  if (style == "form" || style == "spaceDelimited" || style == "pipeDelimited")
    return explode ? Join(pairs, "&") : n + "=" + Join(flat, ",");
  return UnsupportedStyle(style);
}

}  // namespace

std::string PlainNumber(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  double d = v.is_double() ? v.get_double() : 0;
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  // Also catches negative zero, which to_chars would write as "-0".
  if (d == 0) return "0";
  // Fixed notation writes out every place: 1e21 becomes a 1 with 21 zeros. The longest doubles
  // need fewer than 330 characters, so 400 suffice and r.ec needs no check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// "/", "?", "#" and "%" are encoded, so a value stays within its segment: "a/b" becomes "a%2Fb".
// Bytes are taken singly, so a multi-byte UTF-8 character turns into several escapes.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      AppendPercent(out, c);
  }
  return out;
}

// A literal "+" is encoded as "%2B", which keeps it apart from the "+" that stands for a space: "a
// +b" becomes "a+%2Bb".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else AppendPercent(out, c);
  }
  return out;
}

std::string CookieEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The two bounds also exclude DEL and the bytes from 0x80 up. Encoding "%" itself keeps
    // decoding unambiguous: "50%" becomes "50%25".
    bool plain = c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '=' && c != '&' &&
                 c != '%';
    if (plain) out += static_cast<char>(c);
    else AppendPercent(out, c);
  }
  return out;
}

std::string ComponentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) out += static_cast<char>(c);
    else AppendPercent(out, c);
  }
  return out;
}

Result<std::string> SerializeParam(std::string_view style, bool explode, std::string_view name,
                                   const boost::json::value& value, ParamLocation location) {
  Result<std::string> out = value.is_array()    ? List(style, explode, name, value.get_array(), location)
                            : value.is_object() ? Object(style, explode, name, value.get_object(), location)
                                                : Primitive(style, name, value, location);
  // A path segment of "." or ".." would move the request to another resource.
  if (out.ok() && location == ParamLocation::Path && (*out == "." || *out == "..")) {
    // Tested on the finished string, because dots are not escaped and a style can create such a
    // segment: label style turns an empty value into "." and the value "." into "..".
    return Error("path parameter " + std::string(name) + " must not be \"" + *out + "\"");
  }
  return out;
}

}  // namespace quivra::backends::http
