// Unicode property tables generated from the Unicode character database
// (scripts/gen_unicode_tables.sh writes unicode_tables.cpp).
#pragma once

#include <span>

namespace image {

/// An inclusive range of code points.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

/// Sorted, disjoint, merged ranges of the code points in general categories
/// L, M, N, P and S, plus U+0020.
std::span<const RuneRange> PrintableRanges();

/// Sorted, disjoint, merged ranges of the White_Space property.
std::span<const RuneRange> WhiteSpaceRanges();

}  // namespace image
