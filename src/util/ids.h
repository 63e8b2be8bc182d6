#pragma once
#include <string>
#include <string_view>

namespace quivra {

// A fresh random version-4 UUID as 32 lower-case hex characters, hyphens removed.
std::string NewId();

// MD5 digest of `text` as 32 lower-case hex characters (key hash of every Redis key).
std::string SecureKey(std::string_view text);

// Lower-case hex of raw bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace quivra
