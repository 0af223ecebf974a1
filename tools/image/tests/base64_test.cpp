/*
 * Checks the Base64 encoder and decoder against fixed pairs in both directions, then checks that
 * the decoder refuses malformed text and reports the exact byte offset at which it failed.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace image {
namespace {

TEST(Base64, EncodesAndDecodesStrictly) {
  const std::vector<std::pair<std::string, std::string>> round_trips = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"u:p\xff", "dTpw/w=="}, {"\xfb\xef", "++8="}};
  for (const auto& [plain, encoded] : round_trips) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value_or("failed"), plain);
  }
  // Offsets count from zero. A missing pad is reported at the text's length, and unused low bits
  // must be zero, so the h of Zh== (33, binary 100001) fails at 1.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Zg", "illegal base64 data at input byte 2"},  {"Zg=", "illegal base64 data at input byte 3"},
      {"Zh==", "illegal base64 data at input byte 1"}, {"Zm9=", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"}, {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"}, {"Zm-v", "illegal base64 data at input byte 2"},
      {"=", "illegal base64 data at input byte 0"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    Result<std::string> r = Base64Decode(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, message);
  }
}

}  // namespace
}  // namespace image
