/*
 * Turns parsed JSON values into typed fields and reports object members that no decoder asked for.
 * Opening an Obj registers its object with the KeyAudit current on that thread, and each Find then
 * notes the key asked for and the members it matched. Check merges those notes per object, so it
 * has to run after decoding and while the JSON is still alive. The Decode overloads return an
 * error naming the field's path when the kind or range does not fit.
 */
#include "config/json_decode.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "config/keys.h"
#include "util/edit_distance.h"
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

// Numbers are shown with their value, since the kind alone would not explain a range failure: -1
// for an unsigned field at "port" reads "cannot unmarshal number -1 into field "port" of type
// unsigned integer".
Error TypeError(const boost::json::value& v, const std::string& path, std::string_view want) {
  std::string got(KindName(v));
  if (v.is_number()) got = "number " + boost::json::serialize(v);
  return Error("json: cannot unmarshal " + got + " into field \"" + path + "\" of type " + std::string(want));
}

namespace {

thread_local KeyAudit* currentAudit = nullptr;

}  // namespace

// Audits on one thread nest like a stack: the newest one collects, and its destructor puts the
// previous one back, so they must be destroyed in reverse order of creation.
KeyAudit::KeyAudit() : previous_(currentAudit) { currentAudit = this; }
KeyAudit::~KeyAudit() { currentAudit = previous_; }
KeyAudit* KeyAudit::Current() { return currentAudit; }

// Returns an index rather than a pointer because records_ may move its elements as nested objects
// are added. Only the address of the object is kept, so it must neither move nor change size
// before Check.
size_t KeyAudit::Add(const boost::json::object& o, const std::string& path) {
  records_.push_back(Record{&o, path, std::vector<bool>(o.size()), {}});
  return records_.size() - 1;
}

Status KeyAudit::Check() const {
  // An object may be read by more than one decoder: a member is unknown only when none asked.
  std::vector<const Record*> order;
  std::map<const boost::json::object*, std::pair<std::vector<bool>, std::vector<std::string>>> merged;
  // The first record of an object fixes its place in the order and the path used in messages;
  // later records only add their used flags and asked keys.
  for (const auto& r : records_) {
    auto [it, fresh] = merged.try_emplace(r.o, std::vector<bool>(r.o->size()), std::vector<std::string>{});
    if (fresh) order.push_back(&r);
    for (size_t i = 0; i < r.used.size(); ++i) it->second.first[i] = it->second.first[i] || r.used[i];
    it->second.second.insert(it->second.second.end(), r.asked.begin(), r.asked.end());
  }
  for (const Record* r : order) {
    const auto& [used, asked] = merged[r->o];
    // Where the key table describes the record, a key is known only when the table lists it and
    // a decoder reads it; a decoder reading a key the table lacks is a fault of this build.
    auto known = KnownKeys(r->path);
    // Without a table entry for the path, each key passes here and only the used flags decide.
    auto inTable = [&](std::string_view k) {
      return !known || std::any_of(known->begin(), known->end(), [&](std::string_view t) { return EqualsFold(t, k); });
    };
    for (const auto& a : asked)
      if (!inTable(a))
        return Error(ErrorKind::kInternal, "key \"" + a + "\" of \"" + r->path + "\" is read but missing from the key table");
    std::vector<std::string> candidates = asked;
    if (known) candidates.assign(known->begin(), known->end());
    size_t i = 0;
    for (const auto& kv : *r->o) {
      // The increment sits in the first operand so that it runs for each member, keeping i in step
      // with the loop even when a "$" member is skipped.
      std::string_view k(kv.key().data(), kv.key().size());
      // "$schema" and other "$" members are for editors, not for us.
      if ((used[i++] && inTable(k)) || (!k.empty() && k[0] == '$')) continue;
      std::string where = r->path.empty() ? "the top level" : "\"" + r->path + "\"";
      std::string text = "unknown key \"" + std::string(k) + "\" at " + where;
      std::string best;
      // Starting at 3 with a strict comparison admits distances up to 2, and on a tie the earlier
      // candidate stays.
      size_t bestDistance = 3;  // suggest only near misses
      for (const auto& a : candidates) {
        size_t d = EditDistance(k, a, /*ignoreCase=*/true);
        if (d < bestDistance) {
          bestDistance = d;
          best = a;
        }
      }
      if (!best.empty()) text += "; did you mean \"" + best + "\"?";
      return Error(ErrorKind::kInvalidInput, text);
    }
  }
  return Ok();
}

Obj::Obj(const boost::json::object& o, std::string path) : o_(o), path_(std::move(path)) {
  // The audit is picked up once, here, so it must outlive this Obj.
  if ((audit_ = KeyAudit::Current())) record_ = audit_->Add(o_, path_);
}

const boost::json::value* Obj::Find(std::string_view key) const {
  const boost::json::value* folded = nullptr;
  const boost::json::value* exact = nullptr;
  KeyAudit::Record* rec = audit_ ? &audit_->At(record_) : nullptr;
  // Noted even when the member is absent, so the key can still be suggested for a misspelling.
  if (rec) rec->asked.emplace_back(key);
  size_t i = 0;
  for (const auto& kv : o_) {
    std::string_view k(kv.key().data(), kv.key().size());
    bool match = false;
    if (k == key) exact = &kv.value(), match = true;
    else if (EqualsFold(k, key)) folded = &kv.value(), match = true;
    // Each matching spelling is marked, so with both "port" and "Port" present neither is reported
    // as unknown.
    if (match && rec) rec->used[i] = true;
    ++i;
  }
  const boost::json::value* v = exact ? exact : folded;
  // Tested after the choice: an exact member that is null hides a non-null one spelt in another
  // case.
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
  // The parser stores integers that fit as int64, so 8080 arrives here and only values above
  // INT64_MAX come as uint64. A number written 1.0 is a double and is refused.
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

// Takes any kind, so it cannot fail. No Obj is opened, so keys inside the copy are not audited.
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
