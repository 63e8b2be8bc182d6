#pragma once
// Whole files read into memory (configuration, documents, certificates, templates).
#include <cstddef>
#include <limits>
#include <string>

#include "util/error.h"

namespace quivra {

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// The bytes of a regular file; the error names the path and the reason. Directories, devices and
// pipes are refused (a read of /dev/zero would never end), and so is a file larger than maxBytes.
// A missing file is kNotFound; everything else refused is kInvalidInput.
Result<std::string> ReadFile(const std::string& path, size_t maxBytes = kNoSizeLimit);

}  // namespace quivra
