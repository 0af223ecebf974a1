// Unicode simple case folding table (generated into generated/casefold_table.cpp by
// scripts/gen_casefold.sh).
#pragma once

#include <cstddef>

namespace image {

struct CaseFoldPair {
  char32_t from;
  char32_t to;
};

/// Every code point that folds to another one, sorted by `from`.
extern const CaseFoldPair kCaseFoldPairs[];
extern const size_t kCaseFoldPairCount;

}  // namespace image
