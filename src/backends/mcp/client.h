#pragma once
// An MCP client over the Streamable HTTP transport: the initialize handshake, tools/list and
// tools/call, and the session's end (DELETE). Answers may come as JSON or as an event stream,
// read as they arrive; requests the server sends on such a stream are answered (ping) or refused.
//
// A ClientSession is safe for concurrent use: it is immutable once connected (ids are atomic).
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backends/http/client.h"
#include "mcp/types.h"
#include "util/context.h"
#include "util/error.h"

namespace quivra::backends::mcp {

inline constexpr const char* kClientName = "Quivra-client";
inline constexpr const char* kClientVersion = "1.0.0";
inline constexpr const char* kLatestProtocolVersion = "2025-11-25";

// True for the protocol revisions this client speaks (the one it offers and the older ones an
// upstream may answer with).
bool SupportedProtocolVersion(const std::string& v);

struct ClientOptions {
  std::string endpoint;
  std::string authToken;  // sent as "Authorization: Bearer ..." when not empty
  // Bytes of one answer (JSON body or one event of a stream).
  uint64_t maxMessageBytes = 16ull << 20;
  // Nesting of one answer. Tool listings carry schemas, which nest deeper than call results.
  size_t maxJsonDepth = 512;
};

class ClientSession {
 public:
  // Sends initialize and notifications/initialized within the context's deadline.
  static Result<std::shared_ptr<ClientSession>> Connect(std::shared_ptr<http::RetryingClient> transport,
                                                       ClientOptions options, const Context& ctx);

  struct ToolsPage {
    std::vector<boost::json::object> tools;
    std::string nextCursor;
  };
  Result<ToolsPage> ListTools(const Context& ctx, const std::string& cursor);
  // An upstream that no longer knows the session (404) gives an error of kind kNotFound.
  Result<quivra::mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name,
                                               const boost::json::value& arguments);
  // DELETE of the session; errors are only logged (an upstream may not support it).
  void Close(const Context& ctx);

  const std::string& SessionId() const { return sessionId_; }
  const std::string& ProtocolVersion() const { return protocolVersion_; }

 private:
  ClientSession(std::shared_ptr<http::RetryingClient> transport, ClientOptions options)
      : transport_(std::move(transport)), options_(std::move(options)) {}
  http::Request baseRequest(const Context& ctx, const std::string& method) const;
  // Sends a request and returns its "result"; JSON-RPC errors become errors.
  // `toolName` (a tools/call) names the span of the call.
  Result<boost::json::value> call(const Context& ctx, const std::string& method, boost::json::value params,
                                  std::string_view toolName = {});
  Status notify(const Context& ctx, const std::string& method);
  // Answers a request the server sent on a stream.
  void answerServerRequest(const Context& ctx, const boost::json::value& id, const std::string& method);

  std::shared_ptr<http::RetryingClient> transport_;
  ClientOptions options_;
  std::string sessionId_;
  std::string protocolVersion_;
  std::atomic<int64_t> nextId_{0};
};

}  // namespace quivra::backends::mcp
