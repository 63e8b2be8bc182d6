#pragma once
// The Levenshtein distance between two texts, for "did you mean" suggestions.
#include <cstddef>
#include <string_view>

namespace quivra {

// Insertions, deletions and substitutions that turn `a` into `b`; with `ignoreCase`, ASCII letters
// that differ only in case count as equal. Time is |a|·|b|: callers pass names, not documents.
size_t EditDistance(std::string_view a, std::string_view b, bool ignoreCase = false);

}  // namespace quivra
