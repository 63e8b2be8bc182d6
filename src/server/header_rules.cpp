#include "server/header_rules.h"

#include <algorithm>

#include "jsonrpc/message.h"

namespace quivra::server {

namespace {
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}
bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
}  // namespace

std::optional<Refusal> CheckPostAccept(const std::vector<std::string>& lines) {
  if (lines.empty()) return Refusal{406, jsonrpc::kServerError, "Accept header must be provided"};
  std::vector<std::string> values;
  if (lines.size() == 1) {
    std::string_view s = lines[0];
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      values.push_back(trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else {
    values = lines;
  }
  if (!contains(values, "application/json") || !contains(values, "text/event-stream"))
    return Refusal{406, jsonrpc::kServerError, "Accept header must contain application/json and text/event-stream"};
  return std::nullopt;
}

std::optional<Refusal> CheckContentType(const std::vector<std::string>& lines) {
  if (lines.empty()) return Refusal{406, jsonrpc::kServerError, "Content-Type header must be provided"};
  if (!contains(lines, "application/json"))
    return Refusal{415, jsonrpc::kServerError, "Content-Type must be application/json"};
  return std::nullopt;
}

std::optional<Refusal> CheckGetAccept(const std::vector<std::string>& lines) {
  if (lines.empty()) return Refusal{406, jsonrpc::kServerError, "Accept header must be provided"};
  if (!contains(lines, "text/event-stream"))
    return Refusal{406, jsonrpc::kServerError, "Accept header must contain text/event-stream"};
  return std::nullopt;
}

}  // namespace quivra::server
