#pragma once
// The release version, from the build's project version.

namespace quivra {

const char* Version();

}  // namespace quivra
