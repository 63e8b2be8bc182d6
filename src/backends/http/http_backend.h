#pragma once
// The "web/http" backend: answers a tool call or a resource read with one HTTP request to a
// remote API. Built anew for every call (cheap: templates are parsed once per build and clients
// share their connections); immutable afterwards and safe to use from many calls at once.
#include <boost/json/fwd.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/backend.h"
#include "backends/limits.h"
#include "backends/http/client.h"
#include "backends/http/config.h"
#include "mcp/types.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::texttemplate {
class Template;
}

namespace quivra::backends::http {

// Build options: the process's limits, and retry waits that callers other than tests leave alone.
struct Options {
  std::chrono::milliseconds retryWaitMin{1000};
  std::chrono::milliseconds retryWaitMax{5000};
  Limits limits;
};

// The largest image or audio answer passed on as media content (base64 in the result); a larger
// one is a failure.
inline constexpr uint64_t kMaxMediaBytes = 8ull << 20;

// A tool call's outcome: the result for the client and, for a failure, the underlying error.
struct ToolCallOutcome {
  mcp::CallToolResult result;
  std::optional<Error> error;
};

class HttpBackend : public ResourceBackend {
 public:
  struct State;
  explicit HttpBackend(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  // The tool handler: a failure gives an error whose text is the failure's fixed text, a line
  // break and the cause (the cause stays attached). Results flagged as errors (statuses of 400 and
  // above) are results, not errors: their structured content holds "output" (the body as JSON, or
  // as text when it is not JSON), "status", "statusText" and "request" (method and path, e.g.
  // "GET /v1/pets/7"). An image/* or audio/* answer becomes one image or audio
  // content item (base64, with its media type); its structured output is {mimeType, data}.
  Result<mcp::CallToolResult> HandleToolCall(const Context& ctx, const mcp::CallToolRequest& req) const;
  // The same call with the failure result and its cause side by side.
  ToolCallOutcome CallTool(const Context& ctx, const mcp::CallToolRequest& req) const;

  // An HTTP resource never expands into several resources: always empty.
  Result<std::vector<DynamicResource>> GetDynamicResources(const std::string& uri,
                                                           const std::string& mimeType) override;
  // The handler keeps the backend's state alive on its own.
  mcp::ResourceHandler GetResourceHandler(std::shared_ptr<const uritemplate::Template> tmpl,
                                          const std::string& mimeType) override;

  // Builds the request for the call arguments (name -> JSON value). Errors read "<step's text>\n<cause>".
  // Values placed by a URL template are escaped (in the path as one segment, or as a sub-path when
  // "rawPathParams" names them); the rendered URL must keep the template's scheme, host and port
  // and may hold no "." or ".." path segment.
  Result<Request> prepareRequest(const Context& ctx, const boost::json::object& args) const;

  const Config& conf() const;
  const std::shared_ptr<RetryingClient>& client() const;

 private:
  std::shared_ptr<const State> state_;
};

// Decodes and checks the configuration, parses its templates and chooses the client. `allowedMethods`
// lists the methods the caller accepts (compared exactly).
Result<std::unique_ptr<HttpBackend>> New(const boost::json::value& config,
                                         const std::vector<std::string>& allowedMethods,
                                         const Options& options = {});

}  // namespace quivra::backends::http
