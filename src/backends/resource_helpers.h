#pragma once
// Helpers shared by the resource backends: arguments from a requested URI, text or binary.
#include <boost/json/object.hpp>
#include <memory>
#include <string_view>

namespace quivra::uritemplate {
class Template;
}

namespace quivra::backends {

// The arguments a requested URI carries for a resource's URI template, as template data:
// name -> JSON string (a single value) or JSON array of strings (a list, or key/value pairs
// flattened as key, value, key, value...). Empty without a template or when the URI does not
// match it. Empty lists and odd or empty pair lists are left out.
boost::json::object GetArgumentsFromURI(const uritemplate::Template* tmpl, std::string_view uri);
inline boost::json::object GetArgumentsFromURI(const std::shared_ptr<const uritemplate::Template>& tmpl,
                                               std::string_view uri) {
  return GetArgumentsFromURI(tmpl.get(), uri);
}

// Whether contents of this MIME type travel as text (otherwise as a base64 blob): the type starts
// with "text/" or ends with "/json", "/xml", "+json" or "+xml" (exact, parameters included).
bool IsText(std::string_view mimeType);

}  // namespace quivra::backends
