/*
 * Runs LowerAscii over a table and compares whole results, so the neighbours of the letter ranges,
 * such as @ and [, and multi-byte UTF-8 sequences must come back unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text.h"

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

}  // namespace
}  // namespace image
