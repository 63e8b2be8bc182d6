#pragma once
// The execute tool: transforms the client's TypeScript/JavaScript and runs it in the sandbox.
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/types.h"
#include "sandbox/sandbox.h"

namespace quivra::codemode {

// The context key under which a run carries the MCP session id (read by the MCP backend).
inline constexpr const char* kSessionIdKey = "session_d";

class ExecuteTool {
 public:
  ExecuteTool(std::shared_ptr<sandbox::SandboxPool> pool, std::vector<sandbox::SdkFunction> sdk, uint64_t codeLenLimit)
      : pool_(std::move(pool)), sdk_(sandbox::MakeSdkSet(std::move(sdk))), codeLenLimit_(codeLenLimit) {
    if (!sdk_->functions.empty()) exampleCall_ = sdk_->functions.front().fullName;
  }

  Result<mcp::CallToolResult> Handle(const Context& ctx, const mcp::CallToolRequest& req) const;

  static boost::json::object Definition();

 private:
  std::shared_ptr<sandbox::SandboxPool> pool_;
  std::shared_ptr<const sandbox::SdkSet> sdk_;  // stays bound in the pool's instances
  uint64_t codeLenLimit_;
  std::string exampleCall_;  // an SDK function that error hints name
};

// The JSON form of a script's result: members sorted, HTML-sensitive characters escaped;
// an error for non-finite numbers.
Result<std::string> ResultJson(const boost::json::value& v);

}  // namespace quivra::codemode
