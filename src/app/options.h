#pragma once
// Command-line options: `-name value`, `--name=value`, booleans by name alone or `=false`.
// An option given twice is refused unless it is one that collects values.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quivra::app {

struct Options {
  std::string config;
  bool structuredLog = false;
  std::string loglevel = "info";
  bool licenses = false;
  bool version = false;
  bool configCheck = false;           // load and import everything, report, exit
  bool printConfigReference = false;  // hidden: prints docs/configuration.md
  std::string hostname = "localhost";
  std::string addr = "localhost";
  int64_t port = 8080;
  std::string authToken;
  std::string allowedOrigins;
  int64_t memLimitMb = 768;
  // -openapi-spec, repeatable: every document is imported.
  std::vector<std::string> openapiSpecs;
  std::string openapiNamespace = "sdk";
  std::string openapiServer;
  // -openapi-server-var NAME=VALUE, repeatable; a later value for the same name wins.
  std::map<std::string, std::string> openapiServerVars;
  std::string openapiAuthToken;
  int64_t openapiServerIndex = 0;
  std::string openapiAuthUser;
  std::string openapiAuthPass;
  std::string openapiAuthApiKey;
  bool openapiAllowDestructive = false;
  std::string openapiEndpointsInclude;
  std::string openapiEndpointsExclude;
  int64_t adminPort = 0;

  std::set<std::string> given;  // names of the options set explicitly on the command line
  bool Given(const std::string& name) const { return given.count(name) > 0; }
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string message;  // the parser's message for kError
};

// Reads the environment once for the five options that take their default from it.
using EnvLookup = std::function<std::string(const std::string& name)>;
EnvLookup ProcessEnv();

ParseOutcome ParseOptions(const std::vector<std::string>& args, const EnvLookup& env, Options* out);

// The usage listing: options in registration order with their help texts and defaults.
std::string Usage(const std::string& program);

}  // namespace quivra::app
