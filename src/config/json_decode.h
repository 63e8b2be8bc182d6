#pragma once
// Decoding JSON into records: keys matched without regard to case (exact spelling preferred),
// unknown keys refused (through KeyAudit), null counts as absent, wrong types and negative unsigned values are errors.
#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quivra::config::decode {

std::string_view KindName(const boost::json::value& v);
Error TypeError(const boost::json::value& v, const std::string& path, std::string_view want);

// While one is alive on a thread, every record decoded there notes which of its members were
// asked for; Check() then names the first member nobody asked for, so a misspelt key is an error
// rather than a setting silently left at its default ("auht" would leave the endpoint open).
class KeyAudit {
 public:
  KeyAudit();
  ~KeyAudit();
  KeyAudit(const KeyAudit&) = delete;
  KeyAudit& operator=(const KeyAudit&) = delete;
  Status Check() const;

  struct Record {
    const boost::json::object* o;
    std::string path;
    std::vector<bool> used;
    std::vector<std::string> asked;
  };
  static KeyAudit* Current();
  size_t Add(const boost::json::object& o, const std::string& path);
  Record& At(size_t i) { return records_[i]; }

 private:
  std::vector<Record> records_;
  KeyAudit* previous_;
};

// A JSON object viewed with case-insensitive member lookup.
class Obj {
 public:
  Obj(const boost::json::object& o, std::string path);
  // The member for `key`: an exact match wins; otherwise the last member whose name matches
  // without regard to case. Null and missing members give nullptr.
  const boost::json::value* Find(std::string_view key) const;
  std::string Path(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

 private:
  const boost::json::object& o_;
  std::string path_;
  KeyAudit* audit_ = nullptr;
  size_t record_ = 0;
};

Status Decode(const boost::json::value& v, const std::string& path, std::string& out);
Status Decode(const boost::json::value& v, const std::string& path, bool& out);
Status Decode(const boost::json::value& v, const std::string& path, uint64_t& out);
Status Decode(const boost::json::value& v, const std::string& path, int64_t& out);
Status Decode(const boost::json::value& v, const std::string& path, double& out);
Status Decode(const boost::json::value& v, const std::string& path, boost::json::value& out);
Status Decode(const boost::json::value& v, const std::string& path, boost::json::object& out);

template <class T>
Status Decode(const boost::json::value& v, const std::string& path, std::optional<T>& out) {
  T t{};
  Status s = Decode(v, path, t);
  if (!s) return s;
  out = std::move(t);
  return Ok();
}

template <class T>
Status Decode(const boost::json::value& v, const std::string& path, std::vector<T>& out) {
  if (!v.is_array()) return TypeError(v, path, "array");
  out.clear();
  const auto& a = v.get_array();
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    T t{};
    if (a[i].is_null()) {
      out.push_back(std::move(t));
      continue;
    }
    Status s = Decode(a[i], path + "[" + std::to_string(i) + "]", t);
    if (!s) return s;
    out.push_back(std::move(t));
  }
  return Ok();
}

template <class T>
Status Decode(const boost::json::value& v, const std::string& path, std::map<std::string, T>& out) {
  if (!v.is_object()) return TypeError(v, path, "object");
  out.clear();
  for (const auto& kv : v.get_object()) {
    T t{};
    std::string key(kv.key());
    if (!kv.value().is_null()) {
      Status s = Decode(kv.value(), path + "." + key, t);
      if (!s) return s;
    }
    out[key] = std::move(t);
  }
  return Ok();
}

// Decode the member `key` of `o` into `out` when present.
template <class T>
Status Member(const Obj& o, std::string_view key, T& out) {
  const boost::json::value* v = o.Find(key);
  if (!v) return Ok();
  return Decode(*v, o.Path(key), out);
}

// Start decoding a record: `v` must be an object.
Result<Obj> AsObject(const boost::json::value& v, const std::string& path);

}  // namespace quivra::config::decode

// Decodes one member and returns its error, if any.
#define QUIVRA_MEMBER(obj, key, field)                                   \
  do {                                                                   \
    ::quivra::Status s_ = ::quivra::config::decode::Member(obj, key, field); \
    if (!s_) return s_;                                                  \
  } while (0)
