/*
 * Holds SHA-256 to known digests, computed in one call and by feeding the hasher the same data in
 * pieces of several sizes.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"

namespace image::testing {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  // The 56-byte message leaves no room in its 64-byte block for the padding and length, so a
  // second block is needed; the million bytes fill exactly 15625 blocks.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [data, want] : cases) {
    SCOPED_TRACE(data.substr(0, 16));
    EXPECT_EQ(Sha256Hex(data), want);
    EXPECT_EQ(LowerHex(Sha256(data)), want);
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}}) {
      SCOPED_TRACE(piece);
      Sha256Hasher hasher;
      // Empty data skips the loop, so Finish runs without an Update. With pieces of 63, the
      // million bytes end in a piece of 1.
      for (size_t at = 0; at < data.size(); at += piece) {
        hasher.Update(std::string_view(data).substr(at, std::min(piece, data.size() - at)));
      }
      EXPECT_EQ(LowerHex(hasher.Finish()), want);
    }
  }
}

}  // namespace
}  // namespace image::testing
