#pragma once
// From a declared backend to its handler: tools, resources and the resource expansion at load time.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "backends/limits.h"
#include "config/config.h"
#include "config/loader.h"
#include "mcp/types.h"
#include "util/error.h"

namespace quivra::codemode {

// The reserved backend type of the built-in demonstration tool.
inline constexpr const char* kDemoBackendType = "demo/add";

// What the upstream-MCP module provides for backend type "mcp"; absent members make that type unknown.
struct UpstreamBackend {
  std::function<Result<mcp::ToolHandler>(const config::BackendInfo& backend, const backends::Limits& limits)> toolHandler;
  // Extracts the value an SDK call returns from an upstream result; the error, if any, is logged
  // and the value returned anyway.
  std::function<std::pair<boost::json::value, std::optional<Error>>(const mcp::CallToolResult& r)> processResponse;
};

// Shared, read-only after start-up.
class BackendDispatch : public config::DynamicResourceLister {
 public:
  BackendDispatch() = default;
  explicit BackendDispatch(UpstreamBackend upstream) : upstream_(std::move(upstream)) {}
  // The same dispatch with other limits for the backends it builds.
  BackendDispatch WithLimits(const backends::Limits& limits) const {
    BackendDispatch d(*this);
    d.limits_ = limits;
    return d;
  }
  const backends::Limits& limits() const { return limits_; }

  // A handler for a declared tool or SDK function; builds the backend anew on every call.
  Result<mcp::ToolHandler> GetToolHandler(const config::Tool& tool) const;
  Result<mcp::ResourceHandler> GetResourceHandler(const config::Resource& resource) const;
  Result<std::vector<config::Resource>> GetDynamicResources(const config::Resource& resource) const override;

  const UpstreamBackend& upstream() const { return upstream_; }

 private:
  UpstreamBackend upstream_;
  backends::Limits limits_;
};

// The limits the governance section asks for; members left at 0 keep their defaults.
backends::Limits LimitsFrom(const config::GovernanceConfig& gov);

}  // namespace quivra::codemode
