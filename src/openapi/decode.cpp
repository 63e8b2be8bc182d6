/*
 * Decodes a JSON or YAML document into a boost::json tree. DecodeTree looks at the first character
 * that is not blank: text starting with a brace or bracket goes to DecodeJson, with DecodeYaml as
 * the second try, and other text goes straight to DecodeYaml. There yaml-cpp builds the nodes and
 * YamlConverter walks them, typing scalars through ScalarToJson and keeping one node count and the
 * first error across the whole recursion.
 */
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "openapi/loader.h"

namespace quivra::openapi {
namespace json = boost::json;

namespace {

// Shared by both decoders: it limits the JSON parser's nesting and the recursion of Convert, which
// uses stack for each level.
constexpr size_t kMaxDepth = 1000;
// Aliases can multiply a small text into a huge tree; refuse beyond this many nodes.
constexpr size_t kMaxYamlNodes = 4'000'000;

std::string LineColumn(std::string_view bytes, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

Result<json::value> DecodeJson(std::string_view bytes, const std::string& source) {
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  json::stream_parser p({}, opts);
  // The tree is read once and dropped whole: one arena for all of it spares a large document
  // millions of separate allocations and frees.
  p.reset(json::make_shared_resource<json::monotonic_resource>());
  boost::system::error_code ec;
  size_t n = p.write_some(bytes.data(), bytes.size(), ec);
  // write_some stops after one complete value, so bytes left over mean that something follows it.
  // finish then catches the opposite case, a document that ends too early.
  if (!ec && n < bytes.size()) ec = json::error::extra_data;
  if (!ec) p.finish(ec);
  if (ec) {
    return Error(source + ": invalid JSON at " + LineColumn(bytes, n) + ": " + ec.message());
  }
  return p.release();
}

bool IsPlainNull(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Reads an optional sign, then decimal, 0x or 0o digits. Results become int64 where they fit,
// uint64 for larger positive values and double for decimals beyond that; hex or octal overflow
// returns false.
bool ParseYamlInt(const std::string& s, json::value& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return false;
  int base = 10;
  // More than two characters must be left, so a bare 0x is read as decimal and then refused at the
  // x.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o')) {
    base = s[i + 1] == 'x' ? 16 : 8;
    i += 2;
  }
  std::string digits = s.substr(i);
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  // strtoull returns the same maximum for 2^64 - 1 and for an overflow. Only errno tells them
  // apart, and it has to be cleared first.
  errno = 0;
  char* end = nullptr;
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE) {
    out = std::strtod(s.c_str(), nullptr);
    return base == 10;
  }
  if (neg) {
    // The lowest int64 has a magnitude one above INT64_MAX, hence the + 1.
    if (u > static_cast<unsigned long long>(INT64_MAX) + 1) {
      out = -static_cast<double>(u);
    } else {
      // Unsigned negation avoids signed overflow: for u = 5 it wraps to 2^64 - 5, which converts
      // to -5.
      out = static_cast<int64_t>(0 - u);
    }
  } else if (u > static_cast<unsigned long long>(INT64_MAX)) {
    out = static_cast<uint64_t>(u);
  } else {
    out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseYamlFloat(const std::string& s, json::value& out) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits on both sides of the dot count, so .5 and 5. pass while a lone dot does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++e;
    if (e == 0) return false;
  }
  // The whole text has to match, so 1.2.3 is not read as 1.2.
  if (i != s.size()) return false;
  double d = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(d)) return false;  // JSON has no infinities: keep the text
  out = d;
  return true;
}

json::value ScalarToJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const std::string& tag = n.Tag();
  // yaml-cpp tags a quoted scalar with ! and a plain one with ?, so a quoted 5 stays a string.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::string(s);
  if (tag != "?" && !tag.empty()) {
    // Explicit core tags; anything else is kept as text.
    json::value v;
    if (tag == "tag:yaml.org,2002:int" && ParseYamlInt(s, v)) return v;
    if (tag == "tag:yaml.org,2002:float" && (ParseYamlFloat(s, v) || ParseYamlInt(s, v))) return v;
    if (tag == "tag:yaml.org,2002:bool") return s == "true" || s == "True" || s == "TRUE";
    if (tag == "tag:yaml.org,2002:null") return nullptr;
    return json::string(s);
  }
  if (IsPlainNull(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  json::value v;
  // Integers are tried first, because the float pattern also matches 42 and would make it a
  // double.
  if (ParseYamlInt(s, v)) return v;
  if (ParseYamlFloat(s, v)) return v;
  return json::string(s);
}

struct YamlConverter {
  size_t nodes = 0;
  std::string error;

  json::value Convert(const YAML::Node& n, size_t depth) {
    // After the first error the remaining nodes return at once, and the first message is kept.
    if (!error.empty()) return nullptr;
    if (++nodes > kMaxYamlNodes) {
      error = "document expands to too many nodes";
      return nullptr;
    }
    if (depth > kMaxDepth) {
      error = "document nesting is too deep";
      return nullptr;
    }
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        return ScalarToJson(n);
      case YAML::NodeType::Sequence: {
        json::array a;
        a.reserve(n.size());
        for (const auto& e : n) a.push_back(Convert(e, depth + 1));
        return a;
      }
      case YAML::NodeType::Map: {
        json::object o;
        for (const auto& kv : n) {
          std::string key;
          if (kv.first.IsScalar()) {
            key = kv.first.Scalar();
            // JSON keys are strings, so a plain ~ key becomes the text null, while a quoted one
            // keeps its own text.
            if (kv.first.Tag() == "?" && IsPlainNull(key)) key = "null";
          } else {
            key = YAML::Dump(kv.first);
          }
          // A repeated key overwrites the earlier value.
          o[key] = Convert(kv.second, depth + 1);
        }
        return o;
      }
      // An empty document loads as a null node and so decodes to null.
      default:
        return nullptr;
    }
  }
};

Result<json::value> DecodeYaml(std::string_view bytes, const std::string& source) {
  try {
    YAML::Node root = YAML::Load(std::string(bytes));
    YamlConverter c;
    json::value v = c.Convert(root, 0);
    // After an error v is an incomplete tree, so this test has to come before it is returned.
    if (!c.error.empty()) return Error(source + ": " + c.error);
    return v;
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from zero, hence the + 1.
    return Error(source + ": invalid YAML at line " + std::to_string(e.mark.line + 1) + ", column " +
                 std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return Error(source + ": invalid YAML: " + e.what());
  }
}

}  // namespace

Result<json::value> DecodeTree(std::string_view bytes, const std::string& source) {
  std::string_view body = bytes;
  // A UTF-8 byte order mark would otherwise be taken for the first character in the test below.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[')) {
    auto j = DecodeJson(body, source);
    if (j.ok()) return j;
    // YAML flow syntax can start the same way: [a, b] is valid YAML but not JSON. If both decoders
    // fail, the JSON error is the one returned.
    auto y = DecodeYaml(body, source);
    if (y.ok()) return y;
    return j.error();
  }
  return DecodeYaml(body, source);
}

}  // namespace quivra::openapi
