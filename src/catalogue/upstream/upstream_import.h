#pragma once
// Every tool of every configured upstream MCP server becomes an SDK function.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/catalogue_holder.h"
#include "config/config.h"
#include "openapi/schema.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::catalogue {

// The tools a server listed. A listing cut short (by its byte budget, its page cap, its deadline
// or a failing page) keeps the tools of the pages before and says why it stopped.
struct ToolListing {
  std::vector<boost::json::object> tools;
  std::optional<Error> cut;
};

// What the import needs from an upstream server (the MCP backend provides it). Both end when the
// context does.
struct UpstreamServer {
  // The tools the server lists (MCP tool objects); an error when not even a first page came.
  std::function<Result<ToolListing>(const Context& ctx)> listTools;
  // Calls the tool once with the arguments and infers a schema from what it returns.
  std::function<Result<std::shared_ptr<const openapi::Schema>>(const Context& ctx, const boost::json::object& tool,
                                                               const boost::json::object& arguments)>
      introspectOutputSchema;
};

// Reaches the upstream server of a backend configuration {"endPoint", "authToken"}.
using UpstreamConnector = std::function<Result<UpstreamServer>(const boost::json::value& backendConfig)>;

// Time the upstream import may take; the defaults are stated in the README.
struct UpstreamImportOptions {
  std::chrono::milliseconds perServer{10000};  // connecting, listing and introspecting one server
  std::chrono::milliseconds overall{20000};    // every server together
};

// Imports the servers of conf.McpApiConf into `cat` in order. One upstream never stops the others
// or the start: a server that cannot be reached or listed in its time is logged, left out and
// recorded in cat.Unavailable (UpstreamRetrier tries it again), and a tool that cannot be
// translated is skipped with a warning naming it. Nothing happens without an "mcpApi" section.
Status LoadMcpApiSpec(const config::Config& conf, Catalogue& cat, const UpstreamConnector& connect,
                      const UpstreamImportOptions& options = {});

// What a later import of one server added.
struct ImportedUpstream {
  std::string ns;
  size_t functions = 0;
};

// Imports server number `server` of conf.McpApiConf into the held catalogue and publishes the
// result (its functions, a rebuilt index, the server no longer unavailable). The server is
// reached and listed before the catalogue is locked; everything ends when `ctx` does. An error
// (nothing published) when it cannot be reached or listed.
Result<ImportedUpstream> ImportUpstreamServer(const config::Config& conf, size_t server, CatalogueHolder& holder,
                                              const UpstreamConnector& connect, const Context& ctx);

}  // namespace quivra::catalogue
