#pragma once
// Percent-encoding with a chosen set of bytes left as they are.
#include <string>
#include <string_view>

namespace quivra {

// Letters, digits and the bytes of `keep` stay; a space becomes "+" when `spaceAsPlus`; every other
// byte becomes "%XX" (upper-case hex).
std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus = false);

}  // namespace quivra
