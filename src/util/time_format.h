#pragma once
// RFC 3339 times as JSON documents carry them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quivra {

// UTC with the fraction's trailing zeros dropped: "2026-12-15T14:03:07.123Z", "...:07Z".
std::string FormatRfc3339(std::chrono::system_clock::time_point t);
// Accepts a fraction of any length and "Z" or a "+hh:mm"/"-hh:mm" offset; nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace quivra
