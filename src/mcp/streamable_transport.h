#pragma once
// Serves one delegated MCP request over SSE: the engine's answer and every notification sent while
// it runs are numbered events of a new stream, each recorded in the event storage so that a client
// can resume with Last-Event-ID.
#include <functional>
#include <string>

#include "http/request.h"
#include "mcp/engine.h"
#include "storage/events/storage.h"

namespace quivra::mcp {

struct StreamBinding {
  std::string sessionId;
  std::string logLevel = "info";  // the session's stored level
  storage::Storage* events = nullptr;
  // Persists a new level chosen with logging/setLevel.
  std::function<Status(const std::string& level)> setLogLevel;
};

// POST: runs the JSON-RPC request in `r.body` (already validated as a request) and writes the answer.
void ServeRequest(Engine& engine, http::ResponseWriter& w, http::Request& r, const StreamBinding& binding);

// GET with Last-Event-ID: replays the stored events after the named one and ends the answer once
// the stream's response is sent. While the call is still running it follows the stream (for up
// to five minutes, until the client leaves or the server stops).
void ServeResume(http::ResponseWriter& w, http::Request& r, const StreamBinding& binding);

// 26 characters of the RFC 4648 base32 alphabet.
std::string NewStreamId();

// "event: message\n" ["id: <id>\n"] "data: <data>\n\n"
std::string FormatSseEvent(std::string_view data, std::string_view id);

}  // namespace quivra::mcp
