#include "config/json_decode.h"

#include <cmath>

#include "util/format.h"

namespace quivra::config::decode {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error TypeError(const boost::json::value& v, const std::string& path, std::string_view want) {
  std::string got(KindName(v));
  if (v.is_number()) got = "number " + boost::json::serialize(v);
  return Error("json: cannot unmarshal " + got + " into field \"" + path + "\" of type " + std::string(want));
}

const boost::json::value* Obj::Find(std::string_view key) const {
  const boost::json::value* folded = nullptr;
  const boost::json::value* exact = nullptr;
  for (const auto& kv : o_) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (k == key) exact = &kv.value();
    else if (EqualsFold(k, key)) folded = &kv.value();
  }
  const boost::json::value* v = exact ? exact : folded;
  if (v && v->is_null()) return nullptr;
  return v;
}

Result<Obj> AsObject(const boost::json::value& v, const std::string& path) {
  if (!v.is_object()) return TypeError(v, path.empty() ? "config" : path, "object");
  return Obj(v.get_object(), path);
}

Status Decode(const boost::json::value& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return TypeError(v, path, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, bool& out) {
  if (!v.is_bool()) return TypeError(v, path, "bool");
  out = v.get_bool();
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return Ok();
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return Ok();
  }
  return TypeError(v, path, "unsigned integer");
}

Status Decode(const boost::json::value& v, const std::string& path, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return Ok();
  }
  return TypeError(v, path, "integer");
}

Status Decode(const boost::json::value& v, const std::string& path, double& out) {
  if (!v.is_number()) return TypeError(v, path, "number");
  out = v.to_number<double>();
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string&, boost::json::value& out) {
  out = v;
  return Ok();
}

Status Decode(const boost::json::value& v, const std::string& path, boost::json::object& out) {
  if (!v.is_object()) return TypeError(v, path, "object");
  out = v.get_object();
  return Ok();
}

}  // namespace quivra::config::decode
