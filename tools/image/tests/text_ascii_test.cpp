/*
 * Pins down byte-level text helpers by comparing their output with fixed expected strings and
 * numbers. The table tests loop over rows of input and wanted output, and SCOPED_TRACE puts the
 * current row into a failure message. Since the checks are EXPECT ones, a failing row does not
 * stop the rows after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace image {
namespace {

TEST(LowerAscii, LowersOnlyAsciiLetters) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"Bearer REALM=X", "bearer realm=x"},
      {"HTTPS", "https"},
      {"@[`{az09", "@[`{az09"},
      {"\xc3\x89t\xc3\xa9 \xc4\xb0", "\xc3\x89t\xc3\xa9 \xc4\xb0"},  // non-ASCII bytes stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(LowerAscii(c.input), c.want);
  }
}

TEST(TrimBlanks, BlanksInFrontBlanksAndLineEndsBehind) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Blanks in front and blanks or line ends behind are separate sets: for " \t\r\n" the front can
  // lose only the space and tab, and the end removes the rest.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" \tvalue \t\r\n", "value"},
      {"a b", "a b"},
      {"\r\nvalue", "\r\nvalue"},   // line ends in front stay
      {"value\v\f", "value\v\f"},  // other white space stays
      {"\xc2\xa0value\xc2\xa0", "\xc2\xa0value\xc2\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(TrimBlanks(c.input), c.want);
  }
}

TEST(HexValue, DigitsOfEitherCaseAndNothingElse) {
  const std::string_view digits = "0123456789abcdef";
  for (size_t i = 0; i < digits.size(); ++i) {
    SCOPED_TRACE(std::string(1, digits[i]));
    EXPECT_EQ(HexValue(digits[i]), static_cast<int>(i));
    if (i >= 10) {
      // Shifts the letter into upper case: at index 11, 'b' becomes 'B' and must also yield 11.
      EXPECT_EQ(HexValue(static_cast<char>(digits[i] - 'a' + 'A')), static_cast<int>(i));
    }
  }
  // These are the neighbours of the three digit ranges, plus 0xff, which is negative where char is
  // signed.
  for (char c : std::string_view("/:@G`gx \xff", 9)) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_EQ(HexValue(c), -1);
  }
}

TEST(LowerHex, TwoLowercaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(LowerHex(bytes), "00090a7f80abff");
  EXPECT_EQ(LowerHex({}), "");
}

TEST(AppendLowerHex, LowDigitsMostSignificantFirst) {
  struct Case {
    uint32_t value;
    int digits;
    std::string_view want;
  };
  // Short values are padded with zeros (0xe9 in 4 digits), and digits above the requested count
  // are dropped (0x1f600 in 4 gives f600).
  const Case cases[] = {
      {0x7, 1, "7"}, {0x1f, 2, "1f"}, {0xe9, 4, "00e9"}, {0x2028, 4, "2028"},
      {0xabcdef12, 8, "abcdef12"}, {0x1f600, 4, "f600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    AppendLowerHex(out, c.value, c.digits);
    std::string want = "x";
    want += c.want;
    EXPECT_EQ(out, want);
  }
}

TEST(JoinStrings, SeparatorBetweenEachTwoParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string_view want;
  };
  // Empty parts still count, so three parts give two separators even when the outer ones are
  // empty.
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"libc.so.6", "libm.so.6"}, "libc.so.6, libm.so.6"},
      {{"", "x", ""}, ", x, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinStrings(c.parts, ", "), c.want);
  }
}

}  // namespace
}  // namespace image
