/*
 * Renders logged values as compact text and collects log lines in a bounded buffer, where a line
 * that does not fit becomes a marker, not repeated while it ends the buffer.
 */
#include "sandbox/console.h"


#include "util/format.h"

namespace quivra::sandbox {

std::string RenderConsoleValue(const boost::json::value& v) {
  return FormatValueV(v, 21, IntegerForm::kExact);
}

void AppendLogLine(std::string& buffer, std::string_view line) {
  if (buffer.size() + line.size() < kMaxLogBytes) {
    buffer.append(line);
    return;
  }
  if (buffer.size() < kLogsTruncatedMarker.size() ||
      buffer.compare(buffer.size() - kLogsTruncatedMarker.size(), kLogsTruncatedMarker.size(),
                     kLogsTruncatedMarker) != 0) {
    buffer.append(kLogsTruncatedMarker);
  }
}

}  // namespace quivra::sandbox
