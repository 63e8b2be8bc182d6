/*
 * Checks JSON data against a schema and writes a schema out as JSON. For a check, one recursive
 * pass walks schema and data together, and a shared path of member names and indexes grows and
 * shrinks with the descent so that each recorded error says where it arose. Alternatives are tried
 * in a separate collector, so their failures don't reach the result. For writing, the root comes
 * first, and component schemas met on the way are queued and written afterwards as definitions.
 * Both walks are bounded because schemas can refer back to themselves. Compiled patterns are the
 * state shared between calls and threads.
 */
#include "openapi/validate.h"

#include <re2/re2.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/format.h"

namespace quivra::openapi {
namespace json = boost::json;

namespace {

// Bounds the recursion of Check. A schema that reaches itself through allOf consumes no data on
// the way, so the data's own depth wouldn't end the descent.
constexpr int kMaxDepth = 256;

// A double without a fraction counts as an integer: 3.0 passes and 3.5 doesn't. The finite test is
// needed because the floor of infinity equals infinity.
bool IsIntegral(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (v.is_double()) {
    double d = v.get_double();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

bool MatchesType(const std::string& t, const json::value& v) {
  if (t == "string") return v.is_string();
  if (t == "integer") return IsIntegral(v);
  if (t == "number") return v.is_number();
  if (t == "boolean") return v.is_bool();
  if (t == "object") return v.is_object();
  if (t == "array") return v.is_array();
  if (t == "null") return v.is_null();
  return true;  // unknown type names constrain nothing
}

std::string Article(const std::string& t) {
  if (t == "integer" || t == "object" || t == "array") return "an " + t;
  if (t == "null") return "null";
  return "a " + t;
}

// Numbers are compared by value whatever their stored kind, so an enum entry 1 accepts 1.0.
bool JsonEqual(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  return a == b;
}

// Compiled patterns are cached: schemas are validated again and again. Entries are shared, so a
// caller keeps its pattern alive even when another thread clears a full cache meanwhile.
std::shared_ptr<const RE2> Pattern(const std::string& p) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
  // Held while compiling too, so two threads don't compile the same pattern twice. The returned
  // pointer is copied before the lock is released.
  std::lock_guard lock(mu);
  auto it = cache.find(p);
  if (it == cache.end()) {
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_shared<const RE2>(p, o);
    // A pattern that doesn't compile is cached as null, which spares further attempts; CheckString
    // skips the pattern check on null.
    if (!re->ok()) re.reset();
    // Clearing comes before the insertion, so the iterator taken from emplace stays valid. The
    // cache holds at most 4097 entries.
    if (cache.size() > 4096) cache.clear();
    it = cache.emplace(p, std::move(re)).first;
  }
  return it->second;
}

bool ValidFormat(const std::string& format, const std::string& s) {
  static const RE2 kEmail(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  static const RE2 kDate(R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$)");
  // The zone is mandatory, either Z or an offset such as +02:00. Seconds go up to 60 to admit a
  // leap second.
  static const RE2 kDateTime(
      R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)");
  static const RE2 kUuid(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  static const RE2 kIpv4(R"(^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)");
  static const RE2 kIpv6(R"(^[0-9a-fA-F:.]+$)");
  static const RE2 kUri(R"(^[a-zA-Z][a-zA-Z0-9+.-]*:[^\s]*$)");
  // Full groups of four, then at most one padded group: "QQ==" passes, "QQ" fails, and an empty
  // string passes.
  static const RE2 kByte(R"(^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$)");
  if (format == "email") return RE2::FullMatch(s, kEmail);
  if (format == "date") return RE2::FullMatch(s, kDate);
  if (format == "date-time") return RE2::FullMatch(s, kDateTime);
  if (format == "uuid") return RE2::FullMatch(s, kUuid);
  if (format == "ipv4") return RE2::FullMatch(s, kIpv4);
  if (format == "ipv6") return s.find(':') != std::string::npos && RE2::FullMatch(s, kIpv6);
  if (format == "uri") return RE2::FullMatch(s, kUri);
  if (format == "byte") return RE2::FullMatch(s, kByte);
  return true;  // unknown formats are annotations only
}

// Length in UTF-8 characters rather than bytes: continuation bytes (binary 10xxxxxx) aren't
// counted. For "é", bytes C3 A9, C3 counts and A9 doesn't, giving 1.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string NumText(double d) { return FormatNumberV(d, 21); }

class Validator {
 public:
  std::vector<ValidationError> errors;

  // Adds the errors of `v` under `s` to `errors`. `path` is shared by the whole descent, so
  // whoever pushes a step must pop it before returning.
  void Check(const Schema& s, const json::value& v, std::vector<std::string>& path, int depth) {
    // Stopping here adds no error, so to an enclosing Matches the part not followed counts as
    // conforming.
    if (depth > kMaxDepth) return;
    if (v.is_null()) {
      bool allowsNull = s.Nullable;
      for (const auto& t : s.Type)
        if (t == "null") allowsNull = true;
      // A permitted null is accepted at once; enum, const and the compositions below aren't
      // consulted. Without any declared type, a null that isn't nullable goes on to those checks
      // instead.
      if (allowsNull) return;
      if (!s.Type.empty()) {
        Add(path, "value must not be null");
        return;
      }
    }
    if (!s.Type.empty()) {
      bool ok = false;
      for (const auto& t : s.Type)
        if (MatchesType(t, v)) ok = true;
      if (!ok) {
        if (s.Type.size() == 1) {
          Add(path, "value must be " + Article(s.Type[0]));
        } else {
          std::string all;
          for (const auto& t : s.Type) all += (all.empty() ? "" : ", ") + t;
          Add(path, "value must be one of " + all);
        }
        // With the wrong type, the remaining checks would only pile follow-on errors onto the same
        // value.
        return;
      }
    }
    if (!s.Enum.empty()) {
      bool found = false;
      for (const auto& e : s.Enum)
        if (JsonEqual(e, v)) {
          found = true;
          break;
        }
      if (!found) {
        // A long enumeration is named by its first values and a count, not written out whole.
        constexpr size_t kShownValues = 20;
        std::string allowed;
        size_t shown = std::min(s.Enum.size(), kShownValues);
        for (size_t i = 0; i < shown; ++i) allowed += (allowed.empty() ? "" : ", ") + json::serialize(s.Enum[i]);
        // With 25 values the text shows 20 and ends in "… and 5 more".
        if (s.Enum.size() > shown) allowed += ", … and " + std::to_string(s.Enum.size() - shown) + " more";
        Add(path, "value is not one of the allowed values [" + allowed + "]");
      }
    }
    if (s.Const && !JsonEqual(*s.Const, v)) Add(path, "value must be " + json::serialize(*s.Const));

    // Each group of limits applies only to its own kind of value, so in a schema without a type, a
    // minimum length doesn't constrain a number.
    if (v.is_string()) CheckString(s, std::string(v.get_string()), path);
    if (v.is_number()) CheckNumber(s, v.to_number<double>(), path);
    if (v.is_array()) CheckArray(s, v.get_array(), path, depth);
    if (v.is_object()) CheckObject(s, v.get_object(), path, depth);

    // These run in this same validator, so their errors appear individually with their full paths,
    // whereas anyOf and oneOf below report one summary error.
    for (const auto& r : s.AllOf)
      if (r.Value) Check(*r.Value, v, path, depth + 1);
    if (!s.AnyOf.empty()) {
      bool any = false;
      // A branch with a null Value has nothing to check and counts as a match.
      for (const auto& r : s.AnyOf)
        if (!r.Value || Matches(*r.Value, v, path, depth)) {
          any = true;
          break;
        }
      if (!any) Add(path, "value doesn't match any schema from \"anyOf\"");
    }
    if (!s.OneOf.empty()) {
      int n = 0;
      // Unlike anyOf, this can't stop at the first match, since a second one is an error as well.
      for (const auto& r : s.OneOf)
        if (!r.Value || Matches(*r.Value, v, path, depth)) ++n;
      if (n == 0) Add(path, "value doesn't match any schema from \"oneOf\"");
      else if (n > 1) Add(path, "value matches more than one schema from \"oneOf\"");
    }
    if (s.Not.Value && Matches(*s.Not.Value, v, path, depth)) Add(path, "value must not match the schema in \"not\"");
  }

 private:
  void Add(const std::vector<std::string>& path, std::string reason) {
    // The path is copied because the caller goes on changing it. Beyond 1000 errors the walk
    // continues but further ones are dropped.
    if (errors.size() < 1000) errors.push_back({path, std::move(reason)});
  }

  // Tries a schema without reporting: errors go to a temporary validator and only their absence
  // matters. Depth is passed on, so nested trials stay under the same bound.
  bool Matches(const Schema& s, const json::value& v, std::vector<std::string>& path, int depth) {
    Validator sub;
    sub.Check(s, v, path, depth + 1);
    return sub.errors.empty();
  }

  void CheckString(const Schema& s, const std::string& str, const std::vector<std::string>& path) {
    // Counted only if a limit is set; otherwise the 0 is never compared.
    size_t len = (s.MinLength || s.MaxLength) ? CodePoints(str) : 0;
    if (s.MinLength && len < *s.MinLength) Add(path, "minimum string length is " + std::to_string(*s.MinLength));
    if (s.MaxLength && len > *s.MaxLength) Add(path, "maximum string length is " + std::to_string(*s.MaxLength));
    if (!s.Pattern.empty()) {
      // The pattern may match anywhere in the string unless it carries its own anchors.
      if (auto re = Pattern(s.Pattern); re && !RE2::PartialMatch(str, *re))
        Add(path, "string doesn't match the regular expression \"" + s.Pattern + "\"");
    }
    if (!s.Format.empty() && !ValidFormat(s.Format, str)) Add(path, "value is not a valid " + s.Format);
  }

  void CheckNumber(const Schema& s, double d, const std::vector<std::string>& path) {
    if (s.Minimum) {
      // With a minimum of 5, the value 5 passes as an inclusive bound and fails as an exclusive
      // one.
      if (s.ExclusiveMinimum ? !(d > *s.Minimum) : d < *s.Minimum)
        Add(path, std::string("number must be ") + (s.ExclusiveMinimum ? "more than " : "at least ") + NumText(*s.Minimum));
    }
    if (s.Maximum) {
      if (s.ExclusiveMaximum ? !(d < *s.Maximum) : d > *s.Maximum)
        Add(path, std::string("number must be ") + (s.ExclusiveMaximum ? "less than " : "at most ") + NumText(*s.Maximum));
    }
    // Requiring a positive divisor also rules out division by zero.
    if (s.MultipleOf && *s.MultipleOf > 0) {
      // The quotient may miss a whole number slightly through rounding: 0.3 / 0.1 gives
      // 2.9999999999999996, which the tolerance accepts, while 0.25 / 0.1 gives 2.5 and fails. A
      // quotient that overflows to infinity is not judged.
      double q = d / *s.MultipleOf;
      if (std::isfinite(q) && std::fabs(q - std::round(q)) > 1e-9)
        Add(path, "number must be a multiple of " + NumText(*s.MultipleOf));
    }
  }

  void CheckArray(const Schema& s, const json::array& a, std::vector<std::string>& path, int depth) {
    if (s.MinItems && a.size() < *s.MinItems) Add(path, "minimum number of items is " + std::to_string(*s.MinItems));
    if (s.MaxItems && a.size() > *s.MaxItems) Add(path, "maximum number of items is " + std::to_string(*s.MaxItems));
    if (s.UniqueItems) {
      // Items are compared by their serialized text, so one set lookup each replaces comparing
      // every pair. The first duplicate ends the search with a single error.
      std::unordered_set<std::string> seen;
      for (const auto& e : a)
        if (!seen.insert(json::serialize(e)).second) {
          Add(path, "duplicate items found");
          break;
        }
    }
    for (size_t i = 0; i < a.size(); ++i) {
      // Prefix schemas go by position and Items covers the rest: with two prefix schemas, indexes
      // 0 and 1 use them and index 2 onwards uses Items.
      const SchemaRef* r = i < s.PrefixItems.size() ? &s.PrefixItems[i] : &s.Items;
      if (!r->Value) continue;
      path.push_back(std::to_string(i));
      Check(*r->Value, a[i], path, depth + 1);
      path.pop_back();
    }
  }

  void CheckObject(const Schema& s, const json::object& o, std::vector<std::string>& path, int depth) {
    if (s.MinProperties && o.size() < *s.MinProperties)
      Add(path, "there must be at least " + std::to_string(*s.MinProperties) + " properties");
    if (s.MaxProperties && o.size() > *s.MaxProperties)
      Add(path, "there must be at most " + std::to_string(*s.MaxProperties) + " properties");
    for (const auto& name : s.Required) {
      if (!o.contains(name)) {
        // The missing name joins the path so that the error points at the absent member, not at
        // the object holding it.
        path.push_back(name);
        Add(path, "value is required");
        path.pop_back();
      }
    }
    for (const auto& [k, v] : o) {
      std::string key(k);
      path.push_back(key);
      // A declared property never falls through to the additional-property rules, even if its
      // schema is null. For others, a schema takes precedence over the flag, and an unset flag
      // allows them.
      if (const SchemaRef* p = s.Property(key)) {
        if (p->Value) Check(*p->Value, v, path, depth + 1);
      } else if (s.AdditionalProperties.Value) {
        Check(*s.AdditionalProperties.Value, v, path, depth + 1);
      } else if (s.AdditionalPropertiesAllowed == false) {
        Add(path, "property is not allowed");
      }
      path.pop_back();
    }
  }
};

constexpr int kJsonMaxDepth = 64;
// Counted over the whole output, while the depth starts again at 0 for each definition.
constexpr size_t kJsonMaxNodes = 50000;

// Named component schemas are written once under "$defs" and referred to with "$ref", so the
// form stays linear in the schemas reached and cycles through components cost nothing.
class JsonWriter {
 public:
  // Writing a definition may queue more, so the loop runs until the queue is empty. It ends
  // because DefKey queues a schema only once.
  json::value Root(const Schema& s) {
    json::value out = Write(s, 0);
    json::object defs;
    while (!pending_.empty()) {
      // Copied out, since pop_front destroys the element and Write may append to the queue.
      auto [key, schema] = pending_.front();
      pending_.pop_front();
      onPath_.clear();
      defs[key] = Write(*schema, 0);
    }
    if (!defs.empty() && out.is_object()) out.get_object()["$defs"] = std::move(defs);
    return out;
  }

  json::value Write(const Schema& s, int depth) {
    // `onPath_` holds the schemas now being written, so only one nested inside itself is cut off
    // here. This return must leave the entry alone, as it belongs to the outer call.
    if (depth > kJsonMaxDepth || ++nodes_ > kJsonMaxNodes || onPath_.count(&s)) return json::object{};
    onPath_.insert(&s);
    json::object o;
    // A single type is written as a string; a nullable "string" becomes ["string", "null"].
    if (s.Type.size() == 1 && !s.Nullable) {
      o["type"] = s.Type[0];
    } else if (!s.Type.empty()) {
      json::array a;
      for (const auto& t : s.Type) a.push_back(json::string(t));
      if (s.Nullable) a.push_back("null");
      o["type"] = std::move(a);
    }
    // With no type list to add "null" to, nullability is kept as its own keyword.
    if (s.Nullable && s.Type.empty()) o["nullable"] = true;
    if (!s.Title.empty()) o["title"] = s.Title;
    if (!s.Description.empty()) o["description"] = s.Description;
    if (!s.Format.empty()) o["format"] = s.Format;
    if (!s.Pattern.empty()) o["pattern"] = s.Pattern;
    if (!s.Properties.empty()) {
      json::object props;
      for (const auto& [k, r] : s.Properties) props[k] = Ref(r, depth);
      o["properties"] = std::move(props);
    }
    if (!s.Required.empty()) {
      json::array req;
      for (const auto& r : s.Required) req.push_back(json::string(r));
      o["required"] = std::move(req);
    }
    if (s.Items.present()) o["items"] = Ref(s.Items, depth);
    if (!s.PrefixItems.empty()) o["prefixItems"] = List(s.PrefixItems, depth);
    if (s.AdditionalProperties.present()) o["additionalProperties"] = Ref(s.AdditionalProperties, depth);
    else if (s.AdditionalPropertiesAllowed) o["additionalProperties"] = *s.AdditionalPropertiesAllowed;
    if (!s.AllOf.empty()) o["allOf"] = List(s.AllOf, depth);
    if (!s.AnyOf.empty()) o["anyOf"] = List(s.AnyOf, depth);
    if (!s.OneOf.empty()) o["oneOf"] = List(s.OneOf, depth);
    if (s.Not.present()) o["not"] = Ref(s.Not, depth);
    if (s.Discriminator_) {
      json::object d{{"propertyName", s.Discriminator_->PropertyName}};
      if (!s.Discriminator_->Mapping.empty()) {
        json::object m;
        for (const auto& [k, v] : s.Discriminator_->Mapping) m[k] = v;
        d["mapping"] = std::move(m);
      }
      o["discriminator"] = std::move(d);
    }
    if (!s.Enum.empty()) o["enum"] = json::array(s.Enum.begin(), s.Enum.end());
    if (s.Const) o["const"] = *s.Const;
    if (s.Example) o["example"] = *s.Example;
    if (s.Default) o["default"] = *s.Default;
    // The schema keeps a bound and a flag, but the output has one numeric keyword: an exclusive
    // minimum of 5 becomes "exclusiveMinimum": 5.
    if (s.Minimum) {
      if (s.ExclusiveMinimum) o["exclusiveMinimum"] = *s.Minimum;
      else o["minimum"] = *s.Minimum;
    }
    if (s.Maximum) {
      if (s.ExclusiveMaximum) o["exclusiveMaximum"] = *s.Maximum;
      else o["maximum"] = *s.Maximum;
    }
    if (s.MultipleOf) o["multipleOf"] = *s.MultipleOf;
    if (s.MinLength) o["minLength"] = *s.MinLength;
    if (s.MaxLength) o["maxLength"] = *s.MaxLength;
    if (s.MinItems) o["minItems"] = *s.MinItems;
    if (s.MaxItems) o["maxItems"] = *s.MaxItems;
    if (s.MinProperties) o["minProperties"] = *s.MinProperties;
    if (s.MaxProperties) o["maxProperties"] = *s.MaxProperties;
    if (s.UniqueItems) o["uniqueItems"] = true;
    if (s.Deprecated) o["deprecated"] = true;
    if (s.ReadOnly) o["readOnly"] = true;
    if (s.WriteOnly) o["writeOnly"] = true;
    // Lets the same schema be written again in a sibling position.
    onPath_.erase(&s);
    return o;
  }

 private:
  // A "$ref" ends the descent here and leaves the body to Root; only inline schemas go one level
  // deeper.
  json::value Ref(const SchemaRef& r, int depth) {
    if (!r.Value) return json::object{};
    if (std::string key = DefKey(r); !key.empty()) return json::object{{"$ref", "#/$defs/" + key}};
    return Write(*r.Value, depth + 1);
  }

  // "#/components/schemas/Pet" -> "Pet" (made unique per schema); other references: inline.
  std::string DefKey(const SchemaRef& r) {
    // Looked up by schema, not by reference text, so different references to one schema share a
    // key.
    if (auto it = keys_.find(r.Value); it != keys_.end()) return it->second;
    size_t slash = r.Ref.rfind('/');
    if (r.Ref.rfind("#/components/", 0) != 0 || slash == std::string::npos || slash + 1 >= r.Ref.size()) return "";
    std::string base = r.Ref.substr(slash + 1), key = base;
    // Different schemas may end in the same name: the first gets "Pet", the next "Pet2", then
    // "Pet3".
    for (int i = 2; used_.count(key); ++i) key = base + std::to_string(i);
    used_.insert(key);
    // Recorded before the body is written, so a cycle leading back here finds the key and becomes
    // a "$ref".
    keys_[r.Value] = key;
    pending_.emplace_back(key, r.Value);
    return key;
  }
  json::array List(const std::vector<SchemaRef>& l, int depth) {
    json::array a;
    for (const auto& r : l) a.push_back(Ref(r, depth));
    return a;
  }
  std::unordered_set<const Schema*> onPath_;
  std::unordered_map<const Schema*, std::string> keys_;
  std::unordered_set<std::string> used_;
  // Definitions named but not yet written. The pointers aren't owned, so the schemas must outlive
  // the writer.
  std::deque<std::pair<std::string, const Schema*>> pending_;
  size_t nodes_ = 0;
};

}  // namespace

std::vector<ValidationError> Validate(const Schema& schema, const json::value& value) {
  Validator v;
  std::vector<std::string> path;
  v.Check(schema, value, path, 0);
  // Moved explicitly, because returning a member of a local object would otherwise copy it.
  return std::move(v.errors);
}

json::value SchemaToJson(const Schema& schema) {
  // A fresh writer for each call, since keys, taken names and the node count build up within it.
  JsonWriter w;
  return w.Root(schema);
}

}  // namespace quivra::openapi
