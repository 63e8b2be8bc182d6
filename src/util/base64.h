#pragma once
// Base64, standard (with padding) and URL-safe (without padding).
#include <optional>
#include <string>
#include <string_view>

namespace quivra {

std::string Base64Encode(std::string_view bytes);
// "-" and "_" for "+" and "/", no "=" padding (PKCE challenges, JWT-style texts).
std::string Base64UrlEncode(std::string_view bytes);
// Standard alphabet with padding; nothing on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quivra
