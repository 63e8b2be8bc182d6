#pragma once
// TypeScript → JavaScript (target esnext): type syntax is removed, enums and parameter
// properties become plain JavaScript; everything else is kept byte for byte, and every line stays
// on its line so that runtime errors point at the client's source.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"

namespace quivra::sandbox {

// One error found in the source. `line` is 1-based, `column` is 0-based (bytes).
struct TransformMessage {
  std::string text;
  int line = 0;
  int column = 0;
  std::string lineText;
};

struct TransformResult {
  std::string code;                     // valid only when errors is empty
  std::vector<TransformMessage> errors;
};

// Parsing some malformed sources takes the parser very long; it gives up after `timeLimit`, or
// when `ctx` (if given) is cancelled, with an error.
inline constexpr std::chrono::milliseconds kDefaultParseTimeLimit{10000};
TransformResult TransformTypeScript(std::string_view source,
                                    std::chrono::milliseconds timeLimit = kDefaultParseTimeLimit,
                                    const Context* ctx = nullptr);

// Plain-text report of one message (no colours, fits 80 columns), e.g.
//   ERROR: Unexpected "}"
//
//       <stdin>:3:10:
//         3 | let a = b }
//           |           ^
//
std::string FormatTransformMessage(const TransformMessage& m);

}  // namespace quivra::sandbox
