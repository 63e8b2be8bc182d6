#pragma once
// TypeScript → JavaScript (target esnext): type syntax is removed, enums and parameter
// properties become plain JavaScript; everything else is kept byte for byte, and every line stays
// on its line so that runtime errors point at the client's source.
#include <string>
#include <string_view>
#include <vector>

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

TransformResult TransformTypeScript(std::string_view source);

// Plain-text report of one message (no colours, fits 80 columns), e.g.
//   ERROR: Unexpected "}"
//
//       <stdin>:3:10:
//         3 | let a = b }
//           |           ^
//
std::string FormatTransformMessage(const TransformMessage& m);

}  // namespace quivra::sandbox
