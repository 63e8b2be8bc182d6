#pragma once
// OpenAPI 3 parameter serialisation: style x explode x location for primitive, list and object
// values. Pure functions; the output is ready to be placed in a URL, header or cookie.
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quivra::backends::http {

enum class ParamLocation { Path, Query, Header, Cookie };

// Serialises `value` of the parameter `name`. Items are escaped by location (path segment, form
// value, cookie value, or left as they are for headers); prefixes and separators never are. A path
// parameter that comes out as "." or ".." is refused.
Result<std::string> SerializeParam(std::string_view style, bool explode, std::string_view name,
                                   const boost::json::value& value, ParamLocation location);

// Item texts: numbers in plain decimal notation with the fewest digits that read back exactly.
std::string PlainNumber(const boost::json::value& number);

// Percent-encoding as a URL path segment ("%20" for space) and as a form value ("+" for space).
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Cookie values: bytes that could end the value or start another pair (";", ",", "=", "&", quotes,
// backslash, space, controls) and "%" itself are percent-encoded.
std::string CookieEscape(std::string_view s);
// Everything but letters, digits and "-._~" percent-encoded: safe in a path segment and in a query.
std::string ComponentEscape(std::string_view s);

}  // namespace quivra::backends::http
