#pragma once
// From a declared backend to its handler: tools, resources and the resource expansion at load time.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/loader.h"
#include "mcp/types.h"
#include "util/error.h"

namespace quivra::codemode {

// The reserved backend type of the built-in demonstration tool.
inline constexpr const char* kDemoBackendType = "demo/add";

// What the upstream-MCP module provides for backend type "mcp"; absent members make that type unknown.
struct UpstreamBackend {
  std::function<Result<mcp::ToolHandler>(const config::BackendInfo& backend)> toolHandler;
  // Extracts the value an SDK call returns from an upstream result; the error, if any, is logged
  // and the value returned anyway.
  std::function<std::pair<boost::json::value, std::optional<Error>>(const mcp::CallToolResult& r)> processResponse;
};

// Shared, read-only after start-up.
class BackendDispatch : public config::DynamicResourceLister {
 public:
  BackendDispatch() = default;
  explicit BackendDispatch(UpstreamBackend upstream) : upstream_(std::move(upstream)) {}

  // A handler for a declared tool or SDK function; builds the backend anew on every call.
  Result<mcp::ToolHandler> GetToolHandler(const config::Tool& tool) const;
  Result<mcp::ResourceHandler> GetResourceHandler(const config::Resource& resource) const;
  Result<std::vector<config::Resource>> GetDynamicResources(const config::Resource& resource) const override;

  const UpstreamBackend& upstream() const { return upstream_; }

 private:
  UpstreamBackend upstream_;
};

}  // namespace quivra::codemode
