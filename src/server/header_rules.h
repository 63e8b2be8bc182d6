#pragma once
// Header checks of the MCP endpoint, as plain functions over header values.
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

// POST: one Accept line is split at commas (blanks trimmed); several lines count one value each.
// Both "application/json" and "text/event-stream" must be there exactly.
std::optional<Refusal> CheckPostAccept(const std::vector<std::string>& acceptLines);
// POST: one Content-Type value must be exactly "application/json".
std::optional<Refusal> CheckContentType(const std::vector<std::string>& contentTypeLines);
// GET: one Accept line must be exactly "text/event-stream" (lines are not split).
std::optional<Refusal> CheckGetAccept(const std::vector<std::string>& acceptLines);

}  // namespace quivra::server
