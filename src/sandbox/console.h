#pragma once
// Console capture: the compact rendering of logged values and the bounded log buffer.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quivra::sandbox {

// Largest log buffer; a line that would reach it is replaced by kLogsTruncatedMarker.
inline constexpr size_t kMaxLogBytes = 4096;
inline constexpr std::string_view kLogsTruncatedMarker = "... [Logs truncated] ...\n";

// Text as is; numbers in their shortest form (exponent from 1e21 and below 1e-4); true/false;
// null as "<nil>"; arrays as "[a b]"; objects as "map[k:v ...]" sorted by key.
std::string RenderConsoleValue(const boost::json::value& v);

// Appends `line` (already ending in "\n") unless the buffer would reach kMaxLogBytes, in which
// case the marker is appended once.
void AppendLogLine(std::string& buffer, std::string_view line);

}  // namespace quivra::sandbox
