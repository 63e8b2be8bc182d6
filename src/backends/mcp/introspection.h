#pragma once
// Output schemas inferred from a value a tool returned: the value's shape as a schema, with
// formats guessed for texts (dates, UUIDs, mail addresses, URIs).
#include <boost/json/value.hpp>
#include <string>

#include "openapi/schema.h"

namespace quivra::backends::mcp {

// A new schema (in `arena`) describing `value`. Array items are the merge of every element's
// schema; object members are never required.
openapi::SchemaRef parseValueToSchema(openapi::SchemaArena& arena, const boost::json::value& value);

// Merges `source` into `target`: nullable, the type list (a non-empty source list replaces the
// target's), properties and items, recursively. Formats and descriptions are not merged.
void mergeSchemas(openapi::SchemaArena& arena, openapi::Schema* target, const openapi::Schema* source);

// Sets the schema's format from the text: "date-time", "date", "uuid", "email" or "uri", the
// first that matches; nothing otherwise.
void inferStringFormat(const std::string& text, openapi::Schema& schema);

// The single checks, first-match order aside.
bool IsDateTime(std::string_view s);
bool IsDate(std::string_view s);
bool IsUuid(std::string_view s);
bool IsMailAddress(std::string_view s);
bool IsAbsoluteUri(std::string_view s);

}  // namespace quivra::backends::mcp
