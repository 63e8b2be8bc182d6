#pragma once
// The licence texts of the libraries linked into the program, compiled in as a read-only tree
// rooted at "third_party_licenses".
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quivra::app {

struct EmbeddedFile {
  std::string_view path;  // "third_party_licenses/<package path>/<file name>"
  std::string_view content;
};

const std::vector<EmbeddedFile>& LicenseTree();

// Writes the listing (banner, then every file in lexical path order) to `out`.
Status PrintLicenses(std::FILE* out, const std::vector<EmbeddedFile>& tree = LicenseTree());

}  // namespace quivra::app
