/*
 * Turns command-line arguments into an Options value, driven by one static table that ties each
 * option name to its kind, help text and target member. ParseOptions resets the result, fills in
 * environment defaults and then walks the arguments, so an explicit flag beats the environment,
 * which beats the built-in default. Usage prints from the same table and reads the defaults from a
 * fresh Options, so the listing and the parser cannot drift apart. Adding an option means adding a
 * member and a table row.
 */
#include "app/options.h"

#include <cerrno>
#include <cstdlib>

namespace quivra::app {
namespace {

enum class Kind { kText, kBool, kInt, kVar, kList };

// One row of the option table. The member pointer that matches `kind` must be set, because the
// parser and the usage text dereference it without a check; the others stay null.
struct Spec {
  const char* name;
  Kind kind;
  const char* help;
  // A row with a variable here must be of kind kText, since the environment value is stored
  // through `text`.
  const char* env;  // default taken from this variable, or null
  // The table initialises these by position, so reordering them or inserting a new one shifts the
  // targets of the existing rows.
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
  int64_t Options::*number = nullptr;
  std::map<std::string, std::string> Options::*vars = nullptr;
  std::vector<std::string> Options::*list = nullptr;
  bool hidden = false;  // accepted but not listed in the usage
};

// Built on the first call and shared afterwards. The row order is the order of the usage listing.
const std::vector<Spec>& Specs() {
  static const std::vector<Spec> specs = {
      {"config", Kind::kText, "Path to Quivra config file", nullptr, &Options::config},
      {"structured-log", Kind::kBool, "Enable structured log (in JSON)", nullptr, nullptr, &Options::structuredLog},
      {"loglevel", Kind::kText, "Log level, one of: trace, debug, info, warn, error, fatal, panic", nullptr,
       &Options::loglevel},
      {"licenses", Kind::kBool, "Show open-source third-party licenses used in this tool", nullptr, nullptr,
       &Options::licenses},
      {"version", Kind::kBool, "Show the version and exit", nullptr, nullptr, &Options::version},
      {"config-check", Kind::kBool,
       "Load the configuration, import every OpenAPI document and upstream MCP server, report every problem and "
       "exit (0: no problem, 1: problems) without listening",
       nullptr, nullptr, &Options::configCheck},
      {"print-config-reference", Kind::kBool, "Print the reference of every configuration key (Markdown)", nullptr,
       nullptr, &Options::printConfigReference, nullptr, nullptr, nullptr, true},
      {"hostname", Kind::kText, "Hostname to use when connecting to MCP server", nullptr, &Options::hostname},
      {"addr", Kind::kText, "Address to use for MCP server listener", nullptr, &Options::addr},
      {"port", Kind::kInt, "Port to use for MCP server listener", nullptr, nullptr, nullptr, &Options::port},
      {"auth-token", Kind::kText, "MCP server authentication token (configure MCP-clients with it)",
       "QUIVRA_AUTH_TOKEN", &Options::authToken},
      {"allowed-origins", Kind::kText,
       "Comma separated list of allowed origins for MCP server connections CORS policy", nullptr,
       &Options::allowedOrigins},
      {"mem-limit-mb", Kind::kInt, "Memory limit in Megabytes (default 768Mb)", nullptr, nullptr, nullptr,
       &Options::memLimitMb},
      {"openapi-spec", Kind::kList,
       "Path to OpenAPI spec file, repeatable: each document gets its own namespace (the -openapi-namespace, "
       "then the same with _2, _3, ...)",
       nullptr, nullptr, nullptr, nullptr, nullptr, &Options::openapiSpecs},
      {"openapi-namespace", Kind::kText, "namespace for tools created from OpenAPI spec ('sdk' by default)",
       nullptr, &Options::openapiNamespace},
      {"openapi-server", Kind::kText,
       "Name of the server to overwrite OpenAPI spec value or specify if spec is not providing server name "
       "(must contain schema, e.g. https://api.example.com/v1)",
       nullptr, &Options::openapiServer},
      {"openapi-server-var", Kind::kVar,
       "OpenAPI server URL variable as NAME=VALUE, repeatable (like 'serverVars' in the config file); a variable "
       "without a value takes the default its document declares",
       nullptr, nullptr, nullptr, nullptr, &Options::openapiServerVars},
      {"openapi-auth-token", Kind::kText, "OpenAPI auth token", "QUIVRA_OPENAPI_AUTH_TOKEN",
       &Options::openapiAuthToken},
      {"openapi-server-index", Kind::kInt, "OpenAPI server index to use from spec file", nullptr, nullptr, nullptr,
       &Options::openapiServerIndex},
      {"openapi-auth-user", Kind::kText, "OpenAPI basic auth user", "QUIVRA_OPENAPI_AUTH_USER",
       &Options::openapiAuthUser},
      {"openapi-auth-pass", Kind::kText, "OpenAPI basic auth password", "QUIVRA_OPENAPI_AUTH_PASS",
       &Options::openapiAuthPass},
      {"openapi-auth-api-key", Kind::kText, "OpenAPI auth apiKey value", "QUIVRA_OPENAPI_AUTH_API_KEY",
       &Options::openapiAuthApiKey},
      {"openapi-allow-destructive", Kind::kBool,
       "Allow destructive tools for OpenAPI endpoints with PUT, DELETE, PATCH operations", nullptr, nullptr,
       &Options::openapiAllowDestructive},
      {"openapi-endpoints-include", Kind::kText,
       "Comma separated list of OpenAPI endpoints to include, in a format \"method:endpoint1,method:endpoint2\" "
       "(e.g. \"GET:/customers/{customerId},POST:/customers\")",
       nullptr, &Options::openapiEndpointsInclude},
      {"openapi-endpoints-exclude", Kind::kText,
       "Comma separated list of OpenAPI endpoints to exclude, in a format \"method:endpoint1,method:endpoint2\" "
       "(e.g. \"GET:/customers/{customerId},POST:/customers\")",
       nullptr, &Options::openapiEndpointsExclude},
      {"admin-port", Kind::kInt,
       "Port for the admin listener (/healthz, /readyz, /metrics), on 127.0.0.1 unless the config file's admin "
       "section names an address; off unless set",
       nullptr, nullptr, nullptr, &Options::adminPort},
  };
  return specs;
}

// Accepts just the spellings listed and leaves `*out` untouched for anything else, so "yes" or
// "tRUE" is an error rather than false.
bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return *out = true, true;
  for (const char* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

// Base 0 lets the prefix choose the radix: "8_080" and "0x1F90" both give 8080, while "010" is
// octal and gives 8. `*out` is written on success only.
bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;  // digit separators, as in source literals
  // strtoll reports overflow through errno and does not clear it on success, so a stale value
  // would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 0);
  // The `end` checks refuse text with no digits, such as "_", and trailing characters, such as
  // "80x".
  if (errno != 0 || end == digits.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// Zero values (empty text, false, 0) add nothing to the listing, so port shows " (default 8080)"
// and admin-port shows no default.
std::string DefaultText(const Spec& s, const Options& defaults) {
  switch (s.kind) {
    case Kind::kText: {
      const std::string& v = defaults.*(s.text);
      return v.empty() ? "" : " (default \"" + v + "\")";
    }
    case Kind::kBool: return defaults.*(s.flag) ? " (default true)" : "";
    case Kind::kInt: {
      int64_t v = defaults.*(s.number);
      return v == 0 ? "" : " (default " + std::to_string(v) + ")";
    }
    case Kind::kVar:
    case Kind::kList: return "";
  }
  return "";
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) {
    // An unset variable and an empty one both come out as "", so neither can be told apart later.
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

std::string Usage(const std::string& program) {
  Options defaults;
  std::string out = "Usage of " + program + ":\n";
  for (const auto& s : Specs()) {
    if (s.hidden) continue;
    out += "  -";
    out += s.name;
    // Booleans get no type word because they take no separate argument.
    if (s.kind == Kind::kText || s.kind == Kind::kList) out += " string";
    if (s.kind == Kind::kInt) out += " int";
    if (s.kind == Kind::kVar) out += " NAME=VALUE";
    out += "\n    \t";
    out += s.help;
    out += DefaultText(s, defaults);
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, const EnvLookup& env, Options* out) {
  *out = Options{};
  // Runs before the arguments so that flags overwrite these values. Names are not added to
  // `given`, so Given() stays false for a value that came from the environment.
  for (const auto& s : Specs()) {
    if (s.env) out->*(s.text) = env(s.env);
  }
  auto fail = [](std::string msg) { return ParseOutcome{ParseOutcome::kError, std::move(msg)}; };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as positional too. Whatever follows the first positional argument is not
    // looked at.
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // Refuses forms such as "---port" and "-=8080", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only, so "--openapi-server-var=REGION=eu" keeps "REGION=eu" as its
    // value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Spec* spec = nullptr;
    for (const auto& s : Specs())
      if (name == s.name) spec = &s;
    if (!spec) {
      // Help is recognised only after the table lookup fails, so it needs no row and does not
      // appear in the listing.
      if (name == "h" || name == "help") return ParseOutcome{ParseOutcome::kHelp, ""};
      return fail("flag provided but not defined: -" + name);
    }
    // A second value would silently replace the first: only collecting options may repeat.
    if (spec->kind != Kind::kVar && spec->kind != Kind::kList && out->Given(name))
      return fail("flag given more than once: -" + name);
    if (spec->kind == Kind::kBool) {
      // A boolean never consumes the next argument: in "-version false" the word "false" is
      // positional and ends the options. Only "-version=false" turns it off.
      bool b = true;
      if (hasValue && !ParseBool(value, &b)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      out->*(spec->flag) = b;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken as it is, even when it starts with a dash, so "-port -1"
        // yields the number -1 and its range is left to the caller.
        value = args[++i];
      }
      if (spec->kind == Kind::kText) {
        out->*(spec->text) = value;
      } else if (spec->kind == Kind::kList) {
        (out->*(spec->list)).push_back(value);
      } else if (spec->kind == Kind::kVar) {
        size_t eq = value.find('=');
        // The variable name must not be empty, but its value may be: "REGION=" stores an empty
        // string.
        if (eq == std::string::npos || eq == 0)
          return fail("invalid value \"" + value + "\" for flag -" + name + ": expected NAME=VALUE");
        (out->*(spec->vars))[value.substr(0, eq)] = value.substr(eq + 1);
      } else {
        int64_t n = 0;
        if (!ParseInt(value, &n)) return fail("invalid value \"" + value + "\" for flag -" + name + ": parse error");
        out->*(spec->number) = n;
      }
    }
    // Recorded after the value was accepted. The repeat check above relies on it, and so do
    // callers that must tell an explicit default from an absent flag.
    out->given.insert(name);
  }
  return {};
}

}  // namespace quivra::app
