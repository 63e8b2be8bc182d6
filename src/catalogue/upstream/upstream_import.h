#pragma once
// Every tool of every configured upstream MCP server becomes an SDK function.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "config/config.h"
#include "openapi/schema.h"
#include "util/error.h"

namespace quivra::catalogue {

// What the import needs from an upstream server (the MCP backend provides it).
struct UpstreamServer {
  // Every tool the server lists (MCP tool objects).
  std::function<Result<std::vector<boost::json::object>>()> getTools;
  // Calls the tool once with the arguments and infers a schema from what it returns.
  std::function<Result<std::shared_ptr<const openapi::Schema>>(const boost::json::object& tool,
                                                               const boost::json::object& arguments)>
      introspectOutputSchema;
};

// Reaches the upstream server of a backend configuration {"endPoint", "authToken"}.
using UpstreamConnector = std::function<Result<UpstreamServer>(const boost::json::value& backendConfig)>;

// Imports the servers of conf.McpApiConf in order; the first error stops the import and is
// returned. Nothing happens without an "mcpApi" section.
Status LoadMcpApiSpec(config::Config& conf, const UpstreamConnector& connect);

}  // namespace quivra::catalogue
