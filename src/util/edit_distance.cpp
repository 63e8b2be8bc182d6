/*
 * Fills the edit-distance table row by row while keeping a single row, so memory grows with `b`
 * alone.
 */
#include "util/edit_distance.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace quivra {

size_t EditDistance(std::string_view a, std::string_view b, bool ignoreCase) {
  auto same = [ignoreCase](char x, char y) {
    if (!ignoreCase) return x == y;
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diag` holds the previous row's value at j - 1, which the update of `row` has already
    // overwritten. An empty `a` skips the loop and gives b.size().
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace quivra
