#pragma once
// Base64, standard (with padding) and URL-safe (without padding).
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quivra {

std::string Base64Encode(std::string_view bytes);
// "-" and "_" for "+" and "/", no "=" padding (PKCE challenges, JWT-style texts).
std::string Base64UrlEncode(std::string_view bytes);
// Standard alphabet with padding; nothing on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);
// Standard alphabet; padding required, line breaks ignored. Errors name the first bad byte:
// "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);
// URL-safe alphabet; padding may be left out, as many encoders do.
Result<std::string> DecodeBase64Url(std::string_view text);

}  // namespace quivra
