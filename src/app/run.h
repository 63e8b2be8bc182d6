#pragma once
// The process entry: options, logging, configuration, imports, server, signal wait, graceful stop.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/loader.h"
#include "util/error.h"

namespace quivra::app {

// Stops the running HTTP server within `grace`; an error when the deadline passes.
using ShutdownFn = std::function<Status(std::chrono::milliseconds grace)>;
// Starts the built server; returns how to stop it.
using StartFn = std::function<Result<ShutdownFn>()>;

// The subsystems the entry drives, wired by main. Absent members are skipped.
struct Subsystems {
  const config::DynamicResourceLister* resources = nullptr;  // resource expansion at load
  std::function<Status(config::Config&)> loadOpenApi;        // the OpenAPI import (into a draft catalogue)
  std::function<Status(config::Config&)> loadMcpApi;         // the upstream MCP import (into the draft)
  std::function<void(config::Config&)> publishCatalogue;     // indexes the draft and publishes it
  std::function<void(const config::Config&)> showSdkInfo;    // the catalogue summary
  std::function<Result<StartFn>(config::Config&)> newServer; // builds the front server
  // Reaches one upstream MCP server and lists its tools (for -config-check, where an unreachable
  // server is a problem rather than a warning).
  std::function<Status(const config::McpServer&)> probeMcpServer;
  // The SDK functions the imports have drafted so far (for -config-check's summary).
  std::function<size_t()> functionCount;
  // Starts the admin listener (health, readiness, metrics) before the imports; run only when the
  // configuration has an admin section.
  std::function<Result<ShutdownFn>(const config::Config&)> startAdmin;
};

struct Options;

int Run(int argc, char** argv, const Subsystems& subsystems);

// The configuration used when no file is given.
config::Config ConfigFromOptions(const std::string& hostname, const std::string& addr, uint64_t port);

// The OpenAPI entries of the -openapi-* options, one per -openapi-spec. The first document takes
// the -openapi-namespace; later ones the same with "_2", "_3", ... skipping namespaces in
// `taken`. Options that name one API's server or credentials are refused with several documents.
Result<std::vector<config::OpenApi>> OpenApisFromOptions(const Options& opt, const std::set<std::string>& taken);

// Parses "method:endpoint,..." into a filter (items without exactly one colon are skipped).
config::EndpointsFilter ParseEndpointsFilter(const std::string& list, bool exclude);

// Splits at every `sep`, keeping empty items.
std::vector<std::string> SplitAll(const std::string& text, char sep);

}  // namespace quivra::app
