#pragma once
// The execute tool: transforms the client's TypeScript/JavaScript and runs it in the sandbox.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "mcp/types.h"
#include "sandbox/sandbox.h"

namespace quivra::codemode {

// The context key under which a run carries the MCP session id (read by the MCP backend).
inline constexpr const char* kSessionIdKey = "session_d";

// The SDK of one run: the bound functions (the set keeps what they point into alive) and the
// namespaces a script may name but cannot use, each with the error it gets when it does.
struct RunSdk {
  std::shared_ptr<const sandbox::SdkSet> set;
  std::vector<std::pair<std::string, std::string>> unavailable;  // namespace, error message
};
// The SDK for the next run; called once per run.
using SdkSource = std::function<RunSdk()>;

class ExecuteTool {
 public:
  // Always the same functions.
  ExecuteTool(std::shared_ptr<sandbox::SandboxPool> pool, std::vector<sandbox::SdkFunction> sdk, uint64_t codeLenLimit)
      : pool_(std::move(pool)),
        sdk_([set = sandbox::MakeSdkSet(std::move(sdk))] { return RunSdk{set, {}}; }),
        codeLenLimit_(codeLenLimit) {}
  // The functions of the catalogue in service when a run starts.
  ExecuteTool(std::shared_ptr<sandbox::SandboxPool> pool, SdkSource sdk, uint64_t codeLenLimit)
      : pool_(std::move(pool)), sdk_(std::move(sdk)), codeLenLimit_(codeLenLimit) {}

  Result<mcp::CallToolResult> Handle(const Context& ctx, const mcp::CallToolRequest& req) const;

  static boost::json::object Definition();

 private:
  std::shared_ptr<sandbox::SandboxPool> pool_;
  SdkSource sdk_;  // a set stays bound in the pool's instances until a run brings another
  uint64_t codeLenLimit_;
};

// The script wrapped into the `__runner` function the sandbox calls, the script's first line on
// the wrapper's second. Each unavailable namespace is a constant of the wrapper whose every member
// throws its error; the script runs in a function of its own, so it may still declare the name.
std::string WrapScript(const std::string& code, const std::vector<std::pair<std::string, std::string>>& unavailable);

// The JSON form of a script's result: members sorted, HTML-sensitive characters escaped;
// an error for non-finite numbers.
Result<std::string> ResultJson(const boost::json::value& v);

}  // namespace quivra::codemode
