#pragma once
// Times written in JSON records: RFC 3339 with fractional seconds (trailing zeros dropped) and
// the zone, always UTC ("Z") when we write them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quivra {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-15T14:00:15.123456789Z"; whole seconds have no fraction.
std::string FormatRfc3339Nano(SysTime t);
// Reads the forms above, any fraction (up to nanoseconds) and a "Z" or "+hh:mm"/"-hh:mm" offset.
std::optional<SysTime> ParseRfc3339(std::string_view text);

}  // namespace quivra
