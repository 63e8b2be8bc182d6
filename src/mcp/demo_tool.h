#pragma once
// The built-in demonstration tool: adds the numbers "a" and "b".
#include "mcp/types.h"

namespace quivra::mcp {

// Backend type text that selects the demonstration tool in a configuration.
inline constexpr const char* kDemoBackendType = "demo/add";

// Logs "Adding two numbers" (info) to the calling session, then answers
// "The sum of %f and %f is %f.". Arguments that are not both numbers fail with
// "invalid number arguments"; undecodable arguments give an isError result "failed to parse parameters".
Result<CallToolResult> HandleAddTool(const Context& ctx, const CallToolRequest& req);

}  // namespace quivra::mcp
