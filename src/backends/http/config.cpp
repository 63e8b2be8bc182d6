/*
 * Turns a parsed JSON value into a Config through a family of Decode overloads. DecodeConfig hands
 * each field to Member, which looks up the key and calls the overload selected by the field's C++
 * type; overloads for structs and containers go back through Member or Decode for their parts. A
 * path string grows on the way down, so an error names the exact place in the document. The first
 * error ends the decoding and is returned in place of a partly filled Config.
 */
#include "backends/http/config.h"

#include <boost/json.hpp>
#include <cmath>

#include "util/format.h"

namespace quivra::backends::http {
namespace {

namespace json = boost::json;

// The default branch covers the signed, unsigned and floating-point kinds, which are a single
// number type in JSON.
std::string KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "boolean";
    case json::kind::object: return "object";
    case json::kind::array: return "array";
    case json::kind::null: return "null";
    default: return "number";
  }
}

Error TypeError(const json::value& v, const std::string& path, const char* want) {
  return Error("cannot decode " + KindName(v) + " into " + path + " of type " + want);
}

// Declared ahead of the templates so that their calls to Decode find these overloads. For a target
// such as std::string, argument-dependent lookup searches std and boost::json, not this namespace.
Status Decode(const json::value& v, const std::string& path, std::string& out);
Status Decode(const json::value& v, const std::string& path, bool& out);
Status Decode(const json::value& v, const std::string& path, uint64_t& out);
Status Decode(const json::value& v, const std::string& path, TlsConfig& out);
Status Decode(const json::value& v, const std::string& path, BasicAuth& out);
Status Decode(const json::value& v, const std::string& path, ApiKeyAuth& out);
Status Decode(const json::value& v, const std::string& path, ParamEncoding& out);
Status Decode(const json::value& v, const std::string& path, std::vector<std::string>& out);
template <class T>
Status Decode(const json::value& v, const std::string& path, std::optional<T>& out);
template <class T>
Status Decode(const json::value& v, const std::string& path, std::map<std::string, T>& out);

Status Decode(const json::value& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return TypeError(v, path, "string");
  out = std::string(v.get_string());
  return Ok();
}

Status Decode(const json::value& v, const std::string& path, bool& out) {
  if (!v.is_bool()) return TypeError(v, path, "boolean");
  out = v.get_bool();
  return Ok();
}

// Accepts a whole, non-negative number in whichever form it is stored: 3 and 3.0 both give 3,
// while -1 and 2.5 are type errors. The bound 1.8e19 lies just under 2^64 (about 1.845e19), which
// keeps the cast from double within range.
Status Decode(const json::value& v, const std::string& path, uint64_t& out) {
  if (v.is_uint64()) out = v.get_uint64();
  else if (v.is_int64() && v.get_int64() >= 0) out = static_cast<uint64_t>(v.get_int64());
  else if (v.is_double() && v.get_double() >= 0 && std::floor(v.get_double()) == v.get_double() &&
           v.get_double() < 1.8e19)
    out = static_cast<uint64_t>(v.get_double());
  else return TypeError(v, path, "unsigned integer");
  return Ok();
}

// Visits the members of an object whose names match `key` without regard to case; the last wins.
template <class T>
Status Member(const json::object& o, const std::string& path, std::string_view key, T& out) {
  for (const auto& kv : o) {
    // A null counts as absent and leaves the field as it was, even after an earlier match: {"url":
    // "a", "URL": null} keeps "a".
    if (!EqualsFold(kv.key(), key) || kv.value().is_null()) continue;
    Status s = Decode(kv.value(), path + "." + std::string(kv.key()), out);
    if (!s) return s;
  }
  return Ok();
}

// Returns from the enclosing function on failure, so it fits functions returning either Status or
// a Result. The do/while makes it one statement.
#define DECODE(obj, path, key, field)              \
  do {                                             \
    Status s_ = Member(obj, path, key, field);     \
    if (!s_) return s_.error();                    \
  } while (0)

// The pointer refers into `v`, which must outlive it. Callers write `**o`: once for the Result,
// once for the pointer.
Result<const json::object*> AsObject(const json::value& v, const std::string& path) {
  if (!v.is_object()) return TypeError(v, path, "object");
  return &v.get_object();
}

Status Decode(const json::value& v, const std::string& path, TlsConfig& out) {
  auto o = AsObject(v, path);
  if (!o) return o.error();
  DECODE(**o, path, "certFile", out.CertFile);
  DECODE(**o, path, "keyFile", out.KeyFile);
  DECODE(**o, path, "rootCAFile", out.RootCAFile);
  return Ok();
}

Status Decode(const json::value& v, const std::string& path, BasicAuth& out) {
  auto o = AsObject(v, path);
  if (!o) return o.error();
  DECODE(**o, path, "username", out.Username);
  DECODE(**o, path, "password", out.Password);
  return Ok();
}

Status Decode(const json::value& v, const std::string& path, ApiKeyAuth& out) {
  auto o = AsObject(v, path);
  if (!o) return o.error();
  DECODE(**o, path, "name", out.Name);
  DECODE(**o, path, "apiKey", out.ApiKey);
  DECODE(**o, path, "in", out.In);
  return Ok();
}

Status Decode(const json::value& v, const std::string& path, ParamEncoding& out) {
  auto o = AsObject(v, path);
  if (!o) return o.error();
  DECODE(**o, path, "style", out.Style);
  DECODE(**o, path, "explode", out.Explode);
  return Ok();
}

// A null element is a type error here, as it reaches the string overload directly; the index in
// the path, such as "[1]", shows which one failed.
Status Decode(const json::value& v, const std::string& path, std::vector<std::string>& out) {
  if (!v.is_array()) return TypeError(v, path, "array");
  out.clear();
  for (size_t i = 0; i < v.get_array().size(); ++i) {
    std::string item;
    Status s = Decode(v.get_array()[i], path + "[" + std::to_string(i) + "]", item);
    if (!s) return s;
    out.push_back(std::move(item));
  }
  return Ok();
}

template <class T>
Status Decode(const json::value& v, const std::string& path, std::optional<T>& out) {
  // Decoding into a fresh value leaves `out` untouched on failure. Member filters out nulls, so an
  // empty optional means absent or null, distinct from a given "" or 0.
  T t{};
  Status s = Decode(v, path, t);
  if (!s) return s;
  out = std::move(t);
  return Ok();
}

template <class T>
Status Decode(const json::value& v, const std::string& path, std::map<std::string, T>& out) {
  auto o = AsObject(v, path);
  if (!o) return o.error();
  out.clear();
  for (const auto& kv : **o) {
    T t{};
    // A null value keeps its key, with a default T. Map keys are stored with their case unchanged,
    // unlike the field names matched by Member.
    if (!kv.value().is_null()) {
      Status s = Decode(kv.value(), path + "." + std::string(kv.key()), t);
      if (!s) return s;
    }
    out[std::string(kv.key())] = std::move(t);
  }
  return Ok();
}

}  // namespace

// A null document gives the default Config. Keys not listed below are ignored without an error,
// and only JSON types are checked here, not what the strings contain.
Result<Config> DecodeConfig(const json::value& v) {
  Config c;
  if (v.is_null()) return c;
  const std::string path = "config";
  auto obj = AsObject(v, path);
  if (!obj) return obj.error();
  const json::object& o = **obj;
  DECODE(o, path, "mTLS", c.MTls);
  DECODE(o, path, "url", c.Url);
  DECODE(o, path, "method", c.Method);
  DECODE(o, path, "acceptHeader", c.AcceptHeader);
  DECODE(o, path, "contentType", c.ContentTypeHeader);
  DECODE(o, path, "authToken", c.AuthToken);
  DECODE(o, path, "basicAuth", c.Basic);
  DECODE(o, path, "apiKeyAuth", c.ApiKey);
  DECODE(o, path, "xHeaders", c.XHeaders);
  DECODE(o, path, "coockies", c.Cookies);
  DECODE(o, path, "payloadTemplate", c.PayloadTemplate);
  DECODE(o, path, "payloadTemplateFile", c.PayloadTemplateFile);
  DECODE(o, path, "payloadEncoding", c.PayloadEncoding);
  DECODE(o, path, "pathEncoding", c.PathEncoding);
  DECODE(o, path, "queryEncoding", c.QueryEncoding);
  DECODE(o, path, "headerEncoding", c.HeaderEncoding);
  DECODE(o, path, "cookieEncoding", c.CookieEncoding);
  DECODE(o, path, "getMethodPayload", c.GetMethodPayload);
  DECODE(o, path, "numberOfRetries", c.NumberOfRetries);
  DECODE(o, path, "rawPathParams", c.RawPathParams);
  return c;
}

}  // namespace quivra::backends::http
