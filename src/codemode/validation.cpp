#include "codemode/validation.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>

#include "openapi/schema.h"
#include "openapi/validate.h"
#include "sandbox/script_errors.h"
#include "util/edit_distance.h"

namespace quivra::codemode {
namespace {

// The member that carries the request body of an HTTP operation.
constexpr const char* kBodyMember = "input";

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

using openapi::Schema;

// Member names a schema declares, its own and those of its composition members.
void CollectNames(const Schema* s, std::vector<std::string>& out, int depth = 0) {
  if (!s || depth > 4) return;
  for (const auto& [name, ref] : s->Properties)
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  for (const auto* list : {&s->AllOf, &s->AnyOf, &s->OneOf})
    for (const auto& r : *list) CollectNames(r.Value, out, depth + 1);
}

// Whether a schema says outright that members it does not declare are welcome.
bool OpenToOthers(const Schema* s) {
  return s && (s->AdditionalProperties.present() || s->AdditionalPropertiesAllowed.value_or(false));
}

bool Known(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

std::string Folded(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '_' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Close enough that the name can only have been meant (petID for petId, limt for limit): such a
// name fails the call even when the payload is otherwise valid, since the API would silently
// ignore it.
bool SurelyMeant(const std::string& given, const std::string& known) {
  std::string a = Folded(given), b = Folded(known);
  if (a == b) return true;
  size_t d = EditDistance(a, b);
  return (d == 1 && a.size() >= 4) || (d == 2 && a.size() >= 8);
}

std::string Listed(const std::vector<std::string>& names, size_t max) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < max; i++) out += (i ? ", `" : "`") + names[i] + "`";
  if (names.size() > max) out += " and " + std::to_string(names.size() - max) + " more";
  return out;
}

struct Hints {
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> paths;  // the members the lines are about
  bool fails = false;                           // a hint that fails an otherwise valid payload
};

// Members that are not where the function takes them: body fields at the top level of a function
// whose request body goes under `input`, and names that are not parameters at all.
Hints MisplacedMembers(const std::string& fullName, const Schema& schema, const boost::json::value& payload,
                       bool invalid) {
  Hints h;
  const auto* obj = payload.if_object();
  if (!obj) return h;
  std::vector<std::string> top;
  CollectNames(&schema, top);
  if (top.empty() || OpenToOthers(&schema)) return h;

  const Schema* body = nullptr;
  if (const auto* ref = schema.Property(kBodyMember)) body = ref->Value;
  std::vector<std::string> bodyNames;
  CollectNames(body, bodyNames);
  // Only an object body takes members (an `input` of another type is a plain parameter).
  if (body && !body->TypeIs("object") && bodyNames.empty()) body = nullptr;
  const auto* given = obj->if_contains(kBodyMember);
  const bool bodyMissing = body && !given && schema.IsRequired(kBodyMember);

  std::vector<std::string> misplaced, unknown;
  for (const auto& kv : *obj) {
    std::string k(kv.key());
    if (Known(top, k)) continue;
    // The body is where the name belongs, or the body is missing and takes any member.
    if (body && (Known(bodyNames, k) || (bodyMissing && bodyNames.empty()))) {
      misplaced.push_back(k);
    } else {
      unknown.push_back(k);
    }
  }
  if (!misplaced.empty() && (bodyMissing || given)) {
    std::string fix = "{ ";
    for (const auto& kv : *obj) {
      std::string k(kv.key());
      if (Known(top, k) && k != kBodyMember) fix += k + ": …, ";
    }
    fix += std::string(kBodyMember) + ": { ";
    for (size_t i = 0; i < misplaced.size(); i++) fix += (i ? ", " : "") + misplaced[i] + ": …";
    fix += " } }";
    std::string names = Listed(misplaced, misplaced.size());
    h.lines.push_back("  ↳ SDK ValidationError: " + std::string(misplaced.size() == 1 ? "Property " : "Properties ") +
                      names + (misplaced.size() == 1 ? " belongs" : " belong") + " in the request body, which goes under `" +
                      kBodyMember + "`: did you mean `" + fix + "`?\n");
    for (const auto& m : misplaced) h.paths.push_back({m});
    h.fails = true;
  }

  // Unknown names, at the top level and inside the body.
  auto report = [&](const std::vector<std::string>& names, const std::vector<std::string>& known,
                    const std::string& prefix, const std::string& where) {
    for (const auto& k : names) {
      auto closest = sandbox::ClosestNames(k, known, 1);
      bool meant = !closest.empty() && SurelyMeant(k, closest[0]);
      if (!meant && !invalid && !h.fails) continue;
      std::string line = "  ↳ SDK ValidationError: Property `" + prefix + k + "` is not " + where;
      if (!closest.empty()) line += ": did you mean `" + prefix + closest[0] + "`?\n";
      else line += "; the known ones are " + Listed(known, 12) + ".\n";
      h.lines.push_back(std::move(line));
      h.paths.push_back(prefix.empty() ? std::vector<std::string>{k} : std::vector<std::string>{kBodyMember, k});
      h.fails = h.fails || meant;
    }
  };
  report(unknown, top, "", "a parameter of `" + fullName + "()`");
  if (given && given->is_object() && !bodyNames.empty() && !OpenToOthers(body)) {
    std::vector<std::string> inner;
    for (const auto& kv : given->get_object())
      if (!Known(bodyNames, std::string(kv.key()))) inner.push_back(std::string(kv.key()));
    report(inner, bodyNames, std::string(kBodyMember) + ".", "a member of the request body");
  }
  return h;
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
  Hints hints = MisplacedMembers(fullName, *schema, payload, !errors.empty());
  if (errors.empty() && !hints.fails) return {true, ""};
  std::string msg = "Uncaught TypeError: Failed to execute `" + fullName + "()`\n";
  msg += "The runtime environment rejected the parameters payload due to type violations:\n\n";
  for (const auto& e : errors) {
    // A member the hints already place needs no second line saying it is not allowed here.
    if (std::find(hints.paths.begin(), hints.paths.end(), e.Path) != hints.paths.end()) continue;
    msg += formatSingleSchemaError({e.Path, e.Reason});
  }
  for (const auto& line : hints.lines) msg += line;
  msg += "\nPlease check the expected SDK configuration via `search_docs` for `" + fullName + "` and try again.";
  return {false, msg};
}

}  // namespace quivra::codemode
