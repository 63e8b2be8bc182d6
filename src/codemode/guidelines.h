#pragma once
#include <string_view>

namespace quivra::codemode {

// The instructions text sent in every initialize answer: how to write scripts for `execute`.
// `hostGlobals`: the scripts also have the web-style globals, which the text then describes.
std::string_view RuntimeGuidelines(bool hostGlobals = false);

}  // namespace quivra::codemode
