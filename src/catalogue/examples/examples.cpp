#include "catalogue/examples/examples.h"

#include <boost/json.hpp>
#include <algorithm>

#include "util/format.h"

namespace quivra::examples {
namespace json = boost::json;
using openapi::Schema;

namespace {

// Self-referencing required members would otherwise nest forever.
constexpr int kMaxDepth = 24;

std::optional<MockValue> Generate(const std::string& name, const Schema* s, bool include, int depth) {
  if (!s || !include || depth > kMaxDepth) return std::nullopt;
  // An explicit null example or default counts as none.
  if (s->HasExample()) return MockValue{*s->Example};
  if (s->Default && !s->Default->is_null()) return MockValue{*s->Default};
  if (!s->Enum.empty()) return MockValue{s->Enum.front()};
  if (!s->OneOf.empty() && s->OneOf.front().Value) return Generate(name, s->OneOf.front().Value, true, depth + 1);
  if (!s->AnyOf.empty() && s->AnyOf.front().Value) return Generate(name, s->AnyOf.front().Value, true, depth + 1);
  if (!s->AllOf.empty()) {
    MockMap merged;
    for (const auto& r : s->AllOf) {
      if (!r.Value) continue;
      auto v = Generate(name, r.Value, true, depth + 1);
      if (!v) continue;
      if (auto* m = std::get_if<MockMap>(&v->v)) {
        for (auto& [k, val] : *m) merged[k] = val;
      } else if (auto* j = std::get_if<json::value>(&v->v); j && j->is_object()) {
        for (const auto& [k, val] : j->get_object()) merged[std::string(k)] = MockValue{val};
      }
    }
    return MockValue{std::move(merged)};
  }
  if (s->TypeIs("object") || !s->Properties.empty()) {
    MockMap m;
    for (const auto& [pname, ref] : s->Properties) {
      if (!ref.Value) continue;
      bool inc = s->IsRequired(pname) || name == kRootName;
      auto v = Generate(pname, ref.Value, inc, depth + 1);
      if (v) m[pname] = std::move(*v);
    }
    return MockValue{std::move(m)};
  }
  if (s->TypeIs("array") || s->Items.present()) {
    MockList l;
    if (s->Items.Value) {
      auto v = Generate(name + "_item", s->Items.Value, true, depth + 1);
      l.push_back(v ? std::move(*v) : MockValue{nullptr});
    } else {
      l.push_back(MockValue{std::string("placeholder_item")});
    }
    return MockValue{std::move(l)};
  }
  if (s->TypeIs("string")) {
    if (s->Format == "email") return MockValue{name + "@example.com"};
    if (s->Format == "date-time") return MockValue{std::string("2026-06-16T12:00:00Z")};
    if (s->Format == "uuid") return MockValue{std::string("123e4567-e89b-12d3-a456-426614174000")};
    return MockValue{"my_" + name};
  }
  if (s->TypeIs("integer") || s->TypeIs("number")) {
    if (s->Minimum) return MockValue{*s->Minimum};
    if (s->TypeIs("integer")) return MockValue{int64_t{42}};
    return MockValue{42.0};
  }
  if (s->TypeIs("boolean")) return MockValue{true};
  return MockValue{"mock_" + name};
}

bool BareKey(const std::string& k) {
  if (k.empty()) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
  if (!head(k[0])) return false;
  return std::all_of(k.begin() + 1, k.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

std::string Text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "\\'";
    else out += c;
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
    out += Unit(depth + 1) + (BareKey(k) ? k : "'" + k + "'") + ": " + write(*v, depth + 1);
  }
  return out + "\n" + Unit(depth) + "}";
}

}  // namespace

std::optional<MockValue> generateMockValue(const std::string& name, const Schema* schema, bool include) {
  return Generate(name, schema, include, 0);
}

Result<std::string> GenerateJSONExample(const Schema* schema) {
  if (!schema) return std::string("{}");
  auto v = generateMockValue(kRootName, schema, true);
  return v ? ToJSLiteral(*v, 0) : std::string("null");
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
