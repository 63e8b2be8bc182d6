/*
 * Turns a requested URI into JSON arguments by matching it against a template, and tells text MIME
 * types from binary ones by their start or end.
 */
#include "backends/resource_helpers.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <map>

#include "util/uri_template.h"

namespace quivra::backends {

boost::json::object GetArgumentsFromURI(const uritemplate::Template* tmpl, std::string_view uri) {
  boost::json::object args;
  if (tmpl == nullptr) return args;
  std::map<std::string, uritemplate::Value> values;
  if (!uritemplate::MatchValues(*tmpl, uri, &values)) return args;
  for (const auto& [name, value] : values) {
    switch (value.kind) {
      case uritemplate::Value::Kind::String:
        // A string without items still yields its name, with an empty value.
        args[name] = value.items.empty() ? std::string() : value.items.front();
        break;
      case uritemplate::Value::Kind::List:
      case uritemplate::Value::Kind::Map: {
        bool usable = value.kind == uritemplate::Value::Kind::List
                          ? !value.items.empty()
                          : !value.items.empty() && value.items.size() % 2 == 0;
        // Leaves the switch only, so later names are still converted. Pairs a, 1, b, 2 pass; three
        // items would leave a key without its value.
        if (!usable) break;
        boost::json::array list;
        for (const auto& item : value.items) list.emplace_back(boost::json::string(item));
        args[name] = std::move(list);
        break;
      }
    }
  }
  return args;
}

bool IsText(std::string_view mimeType) {
  // Case-sensitive: "image/svg+xml" is text, "application/json; charset=utf-8" is not.
  return mimeType.starts_with("text/") || mimeType.ends_with("/json") || mimeType.ends_with("/xml") ||
         mimeType.ends_with("+json") || mimeType.ends_with("+xml");
}

}  // namespace quivra::backends
