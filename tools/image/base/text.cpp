/*
 * DecodeRune is the one place that decides what valid UTF-8 is; quoting, trimming and Unicode
 * folding step through text by the size it returns. An invalid byte counts as one step, so these
 * loops move on for as long as text remains. Character classes and case folding are looked up by
 * binary search in generated tables, with ASCII answered directly where possible. Escapes and
 * digests share AppendLowerHex.
 */
#include "base/text.h"

#include <algorithm>

#include "generated/casefold_table.h"
#include "generated/unicode_tables.h"

namespace image {
namespace {

// Finds the last range starting at or below r, then checks its upper end, which is inclusive. The
// ranges must be sorted by lo and must not overlap.
bool InRanges(std::span<const RuneRange> ranges, char32_t r) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r,
                             [](char32_t value, const RuneRange& range) { return value < range.lo; });
  if (it == ranges.begin()) return false;
  --it;
  return r <= it->hi;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the last rune of `s`, with the same validity rules as DecodeRune.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) {
    return {static_cast<char32_t>(s[start]), 1, true};
  }
  // A sequence has at most four bytes, so the search for its first byte goes back three at most.
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The sequence found must reach the end exactly. For C3 A9 80 decoding starts at C3 and covers
  // two of the three bytes, so the final 80 is reported as one invalid byte.
  if (!d.valid || start + d.size != end) return {0xFFFD, 1, false};
  return d;
}

// The binary search needs the pairs sorted by their from value; a character without a pair folds
// to itself.
char32_t FoldRune(char32_t r) {
  const CaseFoldPair* end = kCaseFoldPairs + kCaseFoldPairCount;
  const CaseFoldPair* it =
      std::lower_bound(kCaseFoldPairs, end, r, [](const CaseFoldPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == r ? it->to : r;
}

// Appends one valid rune in quoted form; `quote` is the delimiter that takes a backslash.
void AppendQuotedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    AppendLowerHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendLowerHex(out, r, 4);
  } else {
    out += "\\U";
    AppendLowerHex(out, r, 8);
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune invalid{0xFFFD, 1, false};
  size_t size;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes from F5 on would exceed U+10FFFF, so none
  // of them is accepted as a first byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() < size) return invalid;
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return invalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // The first byte alone doesn't rule out every bad value: E0 80 80 is overlong, ED A0 80 gives
  // the surrogate U+D800, and F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
  return {r, size, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InRanges(PrintableRanges(), r);
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == U' ' || (r >= U'\t' && r <= U'\r');
  return InRanges(WhiteSpaceRanges(), r);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += "\\x";
      // Writes the original byte, not the U+FFFD that the decoder returns for it; a properly
      // encoded U+FFFD takes the other branch.
      AppendLowerHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendQuotedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  AppendQuotedRune(out, c, '\'');
  out.push_back('\'');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!d.valid || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendLowerHex(std::string& out, uint32_t value, int digits) {
  // Starts at the highest digit wanted: two digits use shifts 4 and 0, so 0xE9 gives "e9". Digits
  // must not exceed 8, as a shift of 32 or more is undefined for this type.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHexDigits[(value >> shift) & 0xF]);
}

std::string LowerHex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) AppendLowerHex(out, b, 2);
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAsciiChar(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Lowering ASCII never changes the length, so texts of different sizes can't match. EqualFold
  // can't take this shortcut.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[i])) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own position because characters that fold alike can differ in length: "k"
  // takes one byte, the Kelvin sign U+212A three.
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    // The high bit is clear in the OR only when both bytes are ASCII; a mixed pair must go through
    // the decoder.
    if ((ca | cb) < 0x80) {
      if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    const DecodedRune ra = DecodeRune(a.substr(i));
    const DecodedRune rb = DecodeRune(b.substr(j));
    if (!ra.valid || !rb.valid) {
      // Invalid bytes compare as themselves.
      if (ra.valid || rb.valid || ca != cb) return false;
      ++i;
      ++j;
      continue;
    }
    if (ra.rune != rb.rune && FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up, or "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

std::string JoinStrings(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace image
