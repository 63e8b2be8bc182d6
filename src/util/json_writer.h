#pragma once
// Byte-exact JSON text: member order (kept or sorted), number forms, escapes.
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace quivra {

struct JsonWriteOptions {
  bool sort_keys = false;    // members in ascending byte order
  bool html_escape = false;  // <, >, & as \u003c, \u003e, \u0026
  std::string indent;        // non-empty: one member per line with this indent per level
};

// Appends `s` as a JSON string: invalid UTF-8 becomes U+FFFD; U+2028 and U+2029 are always escaped.
void AppendJsonString(std::string& out, std::string_view s, bool html_escape);

std::string WriteJson(const boost::json::value& v, const JsonWriteOptions& options = {});
void AppendJson(std::string& out, const boost::json::value& v, const JsonWriteOptions& options = {});

// The length of boost::json::serialize(v), counted without building the text (log lines keep only
// the head of large values and state the size of the whole).
size_t SerializedSize(const boost::json::value& v);

}  // namespace quivra
