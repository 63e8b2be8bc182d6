#pragma once
// Base64 in the standard and the URL-safe alphabets.
#include <string>
#include <string_view>

#include "util/error.h"

namespace quivra {

// Standard alphabet with padding.
std::string EncodeBase64(std::string_view bytes);
// Standard alphabet; padding required, line breaks ignored. Errors name the first bad byte:
// "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);
// URL-safe alphabet ("-" and "_"); padding may be left out, as many encoders do.
Result<std::string> DecodeBase64Url(std::string_view text);

}  // namespace quivra
