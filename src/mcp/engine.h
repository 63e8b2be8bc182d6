#pragma once
// The MCP protocol engine: the registry of tools, resources, resource templates and prompts, and
// the dispatch of every MCP request the front server delegates (tools/list, tools/call, ...).
// Registration happens before serving; Handle is thread-safe once serving starts (the registry is
// then only read).
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/types.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::uritemplate {
class Template;
}

namespace quivra::mcp {

// A JSON-RPC error produced by the engine.
struct RpcError {
  int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;
};

// A result the engine keeps and hands out unchanged (list pages), with its wire form.
struct SharedResult {
  boost::json::value value;
  std::string json;   // compact JSON as sent
  std::string plain;  // compact JSON without the HTML-safe escapes, as logged
};

struct MethodResult {
  boost::json::value result;     // set when `error` is empty and `shared` is not
  std::optional<RpcError> error;
  std::shared_ptr<const SharedResult> shared;  // instead of `result`

  const boost::json::value& value() const { return shared ? shared->value : result; }
};

// The calling session during one delegated request.
class EngineSession : public SessionHandle {
 public:
  // The level chosen with logging/setLevel ("info" until then).
  virtual std::string LogLevel() const = 0;
  virtual Status SetLogLevel(const std::string& level) = 0;
  // Sends a server notification on the request's stream.
  void Notify(std::string_view method, boost::json::object params) override = 0;
};

// One method the engine is asked to run.
struct MethodCall {
  std::string_view method;
  const boost::json::value& params;  // null when absent
  EngineSession& session;
};

// Receiving middleware: wraps every method call; call `next` to run the engine's own handling.
using Middleware =
    std::function<MethodResult(const Context&, const MethodCall&, const std::function<MethodResult()>& next)>;

// The severity order of MCP logging levels ("debug" lowest ... "emergency" highest); -1 if unknown.
int LogLevelRank(std::string_view level);

class Engine {
 public:
  Engine(std::string name, std::string version);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }

  // Registers (or replaces, by name) a tool. `tool` is the MCP Tool object; its "inputSchema" must
  // be an object schema of type "object", and so must "outputSchema" when present.
  // `neverBlocks`: the handler only computes (no network, disk or waiting), so the server may run
  // its calls on an io thread.
  Status AddTool(boost::json::object tool, ToolHandler handler, bool neverBlocks = false);
  // True when `name` is a registered tool whose handler never blocks.
  bool ToolNeverBlocks(std::string_view name) const;
  // Registers (or replaces, by URI) a resource; "uri" must be an absolute URI.
  Status AddResource(boost::json::object resource, ResourceHandler handler);
  // Registers (or replaces) a resource template; "uriTemplate" must parse as an RFC 6570 template.
  Status AddResourceTemplate(boost::json::object resourceTemplate, ResourceHandler handler);
  // Registers (or replaces, by name) a prompt ("name", "title", "description", "arguments", ...).
  Status AddPrompt(boost::json::object prompt, PromptHandler handler);

  // Items per page of the list methods (default 1000).
  void SetPageSize(size_t n);
  // Installs receiving middleware; the last installed runs outermost.
  void Use(Middleware m);

  size_t ToolCount() const;
  size_t ResourceCount() const;
  size_t ResourceTemplateCount() const;
  size_t PromptCount() const;
  // The registered tool objects in registration order.
  std::vector<boost::json::object> Tools() const;

  // Runs one MCP request for `session`. Handler failures of tools become tool results with isError.
  MethodResult Handle(const Context& ctx, EngineSession& session, std::string_view method,
                      const boost::json::value& params);

 private:
  struct Registry;
  MethodResult dispatch(const Context& ctx, EngineSession& session, std::string_view method,
                        const boost::json::value& params);

  std::string name_;
  std::string version_;
  size_t pageSize_ = 1000;
  std::unique_ptr<Registry> reg_;
  // First pages of the list methods, built on first use; registering anything drops them.
  struct ListCache;
  std::unique_ptr<ListCache> lists_;
  std::vector<Middleware> middleware_;
};

}  // namespace quivra::mcp
