#pragma once
// Header checks of the MCP endpoint, as plain functions over header values. Media types are read
// as HTTP defines them: any case, with parameters, Accept as a list with q-values.
#include <optional>
#include <string>
#include <vector>

namespace quivra::server {

// A JSON-RPC error reply to send: HTTP status, JSON-RPC code, message.
struct Refusal {
  int status;
  int code;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// POST: the Accept lines, read as one list, must accept both "application/json" and
// "text/event-stream" (a media range with q=0 accepts nothing; wildcards count).
std::optional<Refusal> CheckPostAccept(const std::vector<std::string>& acceptLines);
// POST: exactly one Content-Type whose media type is "application/json" (parameters allowed).
std::optional<Refusal> CheckContentType(const std::vector<std::string>& contentTypeLines);
// GET: the Accept lines must accept "text/event-stream".
std::optional<Refusal> CheckGetAccept(const std::vector<std::string>& acceptLines);
// "Mcp-Protocol-Version": absent, or one of the published revisions.
std::optional<Refusal> CheckProtocolVersion(const std::vector<std::string>& versionLines);

// The revisions a client may name in "Mcp-Protocol-Version".
bool KnownProtocolVersion(const std::string& version);

}  // namespace quivra::server
