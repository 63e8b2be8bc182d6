/*
 * Sorts pointers to the embedded licence files, so the caller's vector keeps its order, and builds
 * the whole listing in memory before a single write, so a path outside the tree is refused before
 * anything is printed.
 */
#include "app/licenses.h"

#include <algorithm>

namespace quivra::app {

Status PrintLicenses(std::FILE* out, const std::vector<EmbeddedFile>& tree) {
  const std::string rule(80, '=');
  std::string text = rule + "\n                  QUIVRA THIRD-PARTY OPEN SOURCE LICENSES\n" + rule + "\n";
  std::vector<const EmbeddedFile*> files;
  for (const auto& f : tree) files.push_back(&f);
  std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->path < b->path; });
  static constexpr std::string_view kRoot = "third_party_licenses/";
  for (const auto* f : files) {
    std::string_view path = f->path;
    // The slice is clamped to the path's length, so a path shorter than the root simply compares
    // unequal.
    if (path.substr(0, kRoot.size()) != kRoot) {
      return Error("failed to read " + std::string(path) + ": not inside the licence tree",
                   Error("not inside the licence tree"));
    }
    std::string_view rel = path.substr(kRoot.size());
    // The last slash splits the rest: "a/b/LICENSE" gives package "a/b" and file "LICENSE";
    // without a slash the package is empty.
    size_t slash = rel.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? "" : rel.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    text += "\n" + rule + "\n";
    text += "📦 Package: " + std::string(dir) + "\n";
    text += "📄 File: " + std::string(name) + "\n";
    text += rule + "\n";
    text.append(f->content);
    text += "\n";
  }
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    return Error("failed to write the licence listing");
  }
  std::fflush(out);
  return Ok();
}

}  // namespace quivra::app
