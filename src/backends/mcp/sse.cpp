/*
 * Cuts a byte stream into lines and folds the lines into events, however the pieces are split.
 * Feed keeps an unfinished line in partial_; line() collects fields in current_ and hands it to
 * the callback at a blank line. This state carries over between calls, so pieces must arrive in
 * stream order.
 */
#include "backends/mcp/sse.h"

namespace quivra::backends::mcp {

Status SseParser::Feed(std::string_view piece, const std::function<bool(SseEvent&)>& onEvent) {
  if (stopped_) return Ok();
  size_t i = 0;
  // For "data: a\r" followed by "\ndata: b", reading this "\n" as a break of its own would make a
  // blank line and end the event early.
  if (afterCR_ && !piece.empty() && piece[0] == '\n') i = 1;
  afterCR_ = false;
  while (i < piece.size()) {
    size_t end = piece.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      partial_.append(piece.substr(i));
      if (partial_.size() + current_.data.size() > max_)
        return Error("an event of the upstream stream exceeds " + std::to_string(max_) + " bytes");
      return Ok();
    }
    std::string_view l = piece.substr(i, end - i);
    bool keep = true;
    if (partial_.empty()) {
      keep = line(l, onEvent);
    } else {
      partial_.append(l);
      std::string whole = std::move(partial_);
      partial_.clear();
      keep = line(whole, onEvent);
    }
    if (current_.data.size() > max_)
      return Error("an event of the upstream stream exceeds " + std::to_string(max_) + " bytes");
    if (!keep) {
      stopped_ = true;
      return Ok();
    }
    i = end + 1;
    if (piece[end] == '\r') {
      if (i < piece.size() && piece[i] == '\n') ++i;
      else if (i == piece.size()) afterCR_ = true;
    }
  }
  return Ok();
}

bool SseParser::line(std::string_view l, const std::function<bool(SseEvent&)>& onEvent) {
  if (l.empty()) {
    // A blank line ends the event; one without data is not dispatched.
    bool keep = true;
    if (hasData_) keep = onEvent(current_);
    // Runs without data too, so a lone "event:" line does not name the next event.
    current_ = SseEvent{};
    hasData_ = false;
    return keep;
  }
  if (l[0] == ':') return true;  // comment (keep-alive)
  std::string_view field = l, value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests hasData_, not the text: "data:" then "data: x" gives "\nx".
    if (hasData_) current_.data += '\n';
    current_.data.append(value);
    hasData_ = true;
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    current_.id = std::string(value);
  }
  return true;
}

}  // namespace quivra::backends::mcp
