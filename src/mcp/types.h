#pragma once
// The MCP records that handlers exchange with the protocol engine (wire forms of revision 2025-11-25).
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace quivra::mcp {

// The engine's view of the calling session, handed to handlers.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual const std::string& Id() const = 0;
  // Sends a "notifications/message" to the session when `level` passes its logging level.
  virtual void LogMessage(std::string_view level, const boost::json::value& data,
                          std::string_view logger = "") = 0;
  // Sends a server notification (e.g. "notifications/progress") on the request's stream; may be
  // called from any thread while the handler runs. Sessions without a stream drop it.
  virtual void Notify(std::string_view /*method*/, boost::json::object /*params*/) {}
};

// A content item in wire form: {"type":"text","text":...}, image, audio, resource, resource_link.
using Content = boost::json::object;
Content TextContent(std::string text);

struct CallToolRequest {
  std::string name;
  std::string arguments;  // raw JSON text of "arguments" ("{}" when absent)
  SessionHandle* session = nullptr;  // set when the engine calls the handler
  boost::json::value meta;           // "_meta" of the request (progress token), null when absent
};

struct CallToolResult {
  std::vector<Content> content;
  std::optional<boost::json::value> structuredContent;
  bool isError = false;
  boost::json::value meta;  // "_meta", null when absent
};

// A tool result with isError true and one text item.
CallToolResult ToolError(std::string text);

struct ReadResourceRequest {
  std::string uri;
};

struct ResourceContents {
  std::string uri;
  std::string mimeType;
  std::optional<std::string> text;
  std::optional<std::string> blob;  // base64
  boost::json::value meta;
};

struct ReadResourceResult {
  std::vector<ResourceContents> contents;
};

struct GetPromptRequest {
  std::map<std::string, std::string> arguments;
};

struct PromptMessageOut {
  std::string role;
  Content content;
};

struct GetPromptResult {
  std::string description;
  std::vector<PromptMessageOut> messages;
};

// A handler's error is reported to the client as a tool result with isError and the error text.
using ToolHandler = std::function<Result<CallToolResult>(const Context&, const CallToolRequest&)>;
using ResourceHandler = std::function<Result<ReadResourceResult>(const Context&, const ReadResourceRequest&)>;
using PromptHandler = std::function<Result<GetPromptResult>(const Context&, const GetPromptRequest&)>;

// Wire form helpers.
boost::json::object ToJson(const CallToolResult& r);
boost::json::object ToJson(const ResourceContents& c);

}  // namespace quivra::mcp
