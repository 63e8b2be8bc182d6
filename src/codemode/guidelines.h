#pragma once
#include <string_view>

namespace quivra::codemode {

// The instructions text sent in every initialize answer: how to write scripts for `execute`.
std::string_view RuntimeGuidelines();

}  // namespace quivra::codemode
