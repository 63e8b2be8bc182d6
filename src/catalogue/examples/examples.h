#pragma once
// Example payloads generated from input schemas, written as JavaScript object literals.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "openapi/schema.h"
#include "util/error.h"

namespace quivra::examples {

// A generated value: null, boolean, integer, floating number, text, list or map.
struct MockValue;
using MockList = std::vector<MockValue>;
using MockMap = std::map<std::string, MockValue>;  // keys in ascending byte order
struct MockValue {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, MockList, MockMap, boost::json::value> v;
};

// The name under which the top-level schema is generated (members are shown by the same rule at
// every level).
inline constexpr const char* kRootName = "quivra_root_06162026";

// Literal text of an example payload for `schema` ("{}" without a schema).
Result<std::string> GenerateJSONExample(const openapi::Schema* schema);

// The optional members an example for `schema` leaves out, as paths ("limit", "input.metadata"),
// at most `max` of them; `total` receives how many there are.
std::vector<std::string> LeftOutMembers(const openapi::Schema* schema, size_t max, size_t* total);

// A plausible value for `schema`, or nothing (no schema, or not included).
std::optional<MockValue> generateMockValue(const std::string& name, const openapi::Schema* schema, bool include);

// The value as JSON (to check it against its schema).
boost::json::value ToJson(const MockValue& value);

// JavaScript literal of a value; `depth` sets the indentation of nested members.
std::string ToJSLiteral(const MockValue& value, unsigned depth);
std::string ToJSLiteral(const boost::json::value& value, unsigned depth);

}  // namespace quivra::examples
