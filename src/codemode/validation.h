#pragma once
// Payload checks of SDK functions and the messages a client model reads when they fail.
#include <boost/json/fwd.hpp>
#include <string>
#include <vector>

namespace quivra::openapi {
class Schema;
}

namespace quivra::codemode {

struct SchemaError {
  std::vector<std::string> path;  // property names and array indexes from the payload's root
  std::string reason;
};

// "payload" for the root; otherwise items[0].name style.
std::string convertTokensToJSNotation(const std::vector<std::string>& tokens);

// "  ↳ SDK ValidationError: Property `<path>` <reason>\n" with the reasons reworded for the reader.
std::string formatSingleSchemaError(const SchemaError& e);

struct ValidationOutcome {
  bool ok = false;
  std::string message;  // empty on success
};

// Checks `payload` against `schema` (null: the definition is missing).
ValidationOutcome ValidateArguments(const std::string& fullName, const openapi::Schema* schema,
                                    const boost::json::value& payload);

}  // namespace quivra::codemode
