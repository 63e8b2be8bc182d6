#pragma once
// Validation of plain JSON data against a schema, and the JSON form of a schema.
#include <boost/json/fwd.hpp>
#include <string>
#include <vector>

#include "openapi/schema.h"

namespace quivra::openapi {

struct ValidationError {
  // Member names and array indexes from the root of the data to the offending value.
  std::vector<std::string> Path;
  // What is wrong, e.g. "value is required", "value must be an integer".
  std::string Reason;
};

// Every problem found (empty when the value conforms). Types, nullable, required, properties,
// additionalProperties, enum, const, formats (date, date-time, email, uuid, ipv4, ipv6, uri, byte),
// string lengths and patterns, number bounds, array and object sizes, items and prefixItems,
// allOf/anyOf/oneOf/not. Cycle-safe: composition nested beyond a fixed bound is not followed.
std::vector<ValidationError> Validate(const Schema& schema, const boost::json::value& value);

// The JSON Schema form of a schema (for MCP "inputSchema"/"outputSchema"): references to
// component schemas ("#/components/...") are written once under the root's "$defs" and referred
// to as {"$ref": "#/$defs/Name"}; other schemas are inline. An inline cycle and anything beyond a
// fixed depth or size become {} (any value).
boost::json::value SchemaToJson(const Schema& schema);

}  // namespace quivra::openapi
