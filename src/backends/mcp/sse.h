#pragma once
// Incremental reader of a text/event-stream body: pieces in, whole events out.
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quivra::backends::mcp {

struct SseEvent {
  std::string event;  // empty means "message"
  std::string data;   // data lines joined by "\n"
  std::string id;
};

class SseParser {
 public:
  // An event (or a line) longer than `maxEventBytes` is an error: the stream is not trusted further.
  explicit SseParser(size_t maxEventBytes) : max_(maxEventBytes) {}

  // Feeds the next piece of the stream. `onEvent` is called for every event the piece completes;
  // it returns false to stop reading (Feed then returns at once, and later input is ignored).
  Status Feed(std::string_view piece, const std::function<bool(SseEvent&)>& onEvent);
  bool stopped() const { return stopped_; }

 private:
  bool line(std::string_view l, const std::function<bool(SseEvent&)>& onEvent);

  size_t max_;
  std::string partial_;  // the unfinished line
  bool afterCR_ = false;  // the previous piece ended with "\r": a "\n" first is part of that break
  bool hasData_ = false;
  SseEvent current_;
  bool stopped_ = false;
};

}  // namespace quivra::backends::mcp
