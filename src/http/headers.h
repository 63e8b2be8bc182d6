#pragma once
// Multi-valued HTTP headers kept under canonical names ("content-type" -> "Content-Type").
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quivra::http {

// "mcp-session-id" -> "Mcp-Session-Id": first letter and every letter after '-' upper-cased.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  // Every value of `name`, one per header line, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value, or empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string value);
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // canonical name, value
};

}  // namespace quivra::http
