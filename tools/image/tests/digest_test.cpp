/*
 * Checks that text of the form algorithm:hex is split into its parts and printed back unchanged,
 * that malformed text is refused with an exact message, and that a computed SHA-256 digest prints
 * in the same form.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace image {
namespace {

TEST(ParseDigest, ChecksFormCharactersAlgorithmAndLength) {
  const std::string hex(64, 'a');
  Result<Digest> good = ParseDigest("sha256:" + hex);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->algorithm, "sha256");
  EXPECT_EQ(good->hex, hex);
  EXPECT_EQ(good->String(), "sha256:" + hex);

  // Characters are checked before the algorithm, and the algorithm before the length: md5:zz fails
  // on its z, and sha512 with 64 digits on its name. A non-ASCII character is reported whole, here
  // as two UTF-8 bytes.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "cannot parse hash: \"\""},
      {"sha256", "cannot parse hash: \"sha256\""},
      {"sha256:a:b", "cannot parse hash: \"sha256:a:b\""},
      {"sha256:" + std::string(63, 'a') + "G", "found non-hex character in hash: G"},
      {"sha256:ab\xc3\xa9", "found non-hex character in hash: \xc3\xa9"},
      {"md5:zz", "found non-hex character in hash: z"},
      {"sha512:" + std::string(128, 'a'), "unsupported hash: \"sha512\""},
      {"sha512:" + hex, "unsupported hash: \"sha512\""},  // a SHA-256's length under another name
      {"SHA256:" + hex, "unsupported hash: \"SHA256\""},
      {"sha256:abc", "wrong number of hex digits for sha256: abc"},
      {"sha256:", "wrong number of hex digits for sha256: "},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    Result<Digest> d = ParseDigest(text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, message);
  }
  // The published SHA-256 test vector for the three bytes abc.
  EXPECT_EQ(ComputeSha256Digest("abc").String(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace image
