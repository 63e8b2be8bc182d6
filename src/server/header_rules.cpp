/*
 * Decides from header values alone whether a request to the MCP endpoint can go on. Each Check
 * function returns nothing when the header passes, or a Refusal with the HTTP status and the
 * JSON-RPC code and message to answer with. The Accept checks turn the header lines into media
 * ranges and then look up the types they need in that list. No state is kept between calls, so the
 * checks can run in any order.
 */
#include "server/header_rules.h"

#include <algorithm>
#include <string_view>

#include "jsonrpc/message.h"

namespace quivra::server {

namespace {

// The result is a view into the caller's text, so it must not outlive the string behind s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct MediaRange {
  std::string type;  // "application/json", "text/*", "*/*" (lower case)
  double q = 1;
};

// The media ranges of Accept lines: comma-separated, parameters after ';', "q" read.
std::vector<MediaRange> mediaRanges(const std::vector<std::string>& lines) {
  std::vector<MediaRange> out;
  for (const auto& line : lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t semi = item.find(';');
      MediaRange r{lower(trim(item.substr(0, semi))), 1};
      // rest has already moved past the comma, so an empty element, as in "a/b,,c/d", is skipped
      // without stalling the loop.
      if (r.type.empty()) continue;
      while (semi != std::string_view::npos) {
        item = item.substr(semi + 1);
        semi = item.find(';');
        std::string_view param = trim(item.substr(0, semi));
        size_t eq = param.find('=');
        // semi already points at the next ';' here, so the loop goes on with the next parameter:
        // "text/html;level=1;q=0.5" passes over level and sets q to 0.5.
        if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "q") continue;
        std::string v(trim(param.substr(eq + 1)));
        try {
          r.q = std::stod(v);
        } catch (...) {
          // A q that stod cannot read makes the range accept nothing, rather than count as fully
          // accepted.
          r.q = 0;
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

bool accepts(const std::vector<MediaRange>& ranges, std::string_view type) {
  std::string_view major = type.substr(0, type.find('/'));
  for (const auto& r : ranges) {
    if (r.q <= 0) continue;
    if (r.type == type || r.type == "*/*") return true;
    if (r.type.size() == major.size() + 2 && r.type.compare(0, major.size(), major) == 0 &&
        r.type.compare(major.size(), 2, "/*") == 0)
      return true;
  }
  return false;
}

}  // namespace

std::optional<Refusal> CheckPostAccept(const std::vector<std::string>& lines) {
  if (lines.empty()) return Refusal{406, jsonrpc::kServerError, "Accept header must be provided"};
  auto ranges = mediaRanges(lines);
  if (!accepts(ranges, "application/json") || !accepts(ranges, "text/event-stream"))
    return Refusal{406, jsonrpc::kServerError, "Accept header must contain application/json and text/event-stream"};
  return std::nullopt;
}

std::optional<Refusal> CheckContentType(const std::vector<std::string>& lines) {
  if (lines.empty()) return Refusal{406, jsonrpc::kServerError, "Content-Type header must be provided"};
  std::string_view v = lines[0];
  // A second Content-Type line is refused even if it repeats the first.
  if (lines.size() != 1 || lower(trim(v.substr(0, v.find(';')))) != "application/json")
    return Refusal{415, jsonrpc::kServerError, "Content-Type must be application/json"};
  return std::nullopt;
}

std::optional<Refusal> CheckGetAccept(const std::vector<std::string>& lines) {
  if (lines.empty()) return Refusal{406, jsonrpc::kServerError, "Accept header must be provided"};
  if (!accepts(mediaRanges(lines), "text/event-stream"))
    return Refusal{406, jsonrpc::kServerError, "Accept header must contain text/event-stream"};
  return std::nullopt;
}

bool KnownProtocolVersion(const std::string& v) {
  return v == "2024-11-05" || v == "2025-03-26" || v == "2025-06-18" || v == "2025-11-25";
}

std::optional<Refusal> CheckProtocolVersion(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  if (lines.size() == 1 && KnownProtocolVersion(std::string(trim(lines[0])))) return std::nullopt;
  std::string named;
  // A repeated header is refused even if both values are known; the message then lists them, as in
  // "2025-03-26, 2025-06-18".
  for (const auto& l : lines) named += (named.empty() ? "" : ", ") + l;
  return Refusal{400, jsonrpc::kServerError,
                 "Unsupported MCP-Protocol-Version: " + named +
                     " (supported: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25)"};
}

}  // namespace quivra::server
