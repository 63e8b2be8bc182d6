#include "codemode/validation.h"

#include <boost/json/value.hpp>

#include "openapi/validate.h"

namespace quivra::codemode {
namespace {

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

bool AllDigits(const std::string& t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string convertTokensToJSNotation(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return "payload";
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (AllDigits(tokens[i])) {
      out += "[" + tokens[i] + "]";
    } else {
      if (i > 0) out += ".";
      out += tokens[i];
    }
  }
  return out;
}

std::string formatSingleSchemaError(const SchemaError& e) {
  std::string reason = e.reason;
  ReplaceAll(reason, "value must be an integer", "must be a numeric Integer type");
  ReplaceAll(reason, "value is required", "is a REQUIRED parameter but was missing");
  return "  ↳ SDK ValidationError: Property `" + convertTokensToJSNotation(e.path) + "` " + reason + "\n";
}

ValidationOutcome ValidateArguments(const std::string& fullName, const openapi::Schema* schema,
                                    const boost::json::value& payload) {
  if (!schema) return {false, "[SYSTEM ERROR] Target schema definition is missing."};
  auto errors = openapi::Validate(*schema, payload);
  if (errors.empty()) return {true, ""};
  std::string msg = "Uncaught TypeError: Failed to execute `" + fullName + "()`\n";
  msg += "The runtime environment rejected the parameters payload due to type violations:\n\n";
  for (const auto& e : errors) msg += formatSingleSchemaError({e.Path, e.Reason});
  msg += "\nPlease check the expected SDK configuration via `search_docs` for `" + fullName + "` and try again.";
  return {false, msg};
}

}  // namespace quivra::codemode
