#pragma once
// Whole files read into memory (configuration, documents, certificates, templates).
#include <string>

#include "util/error.h"

namespace quivra {

// The file's bytes; the error names the path and the system's reason.
Result<std::string> ReadFile(const std::string& path);

}  // namespace quivra
