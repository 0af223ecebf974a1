/*
 * Turns digest texts into their two parts and back, and computes SHA-256 digests. The order of the
 * checks in ParseDigest decides which fault is reported when a text has several: "md5:xyz" fails
 * for its "x", not for its algorithm.
 */
#include "base/digest.h"

#include "base/sha256.h"
#include "base/text.h"

namespace image {

std::string Digest::String() const { return algorithm + ":" + hex; }

Result<Digest> ParseDigest(std::string_view text) {
  size_t colon = text.find(':');
  // A second colon is refused as well, so the split has one reading. "sha256:" passes here with an
  // empty hex part and fails at the length check.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return Fail("cannot parse hash: " + Quote(text));
  }
  std::string_view algorithm = text.substr(0, colon);
  std::string_view hex = text.substr(colon + 1);
  size_t bad = hex.find_first_not_of(kLowerHexDigits);
  if (bad != std::string_view::npos) {
    // %c of the first other character (a whole UTF-8 sequence when it starts one).
    DecodedRune r = DecodeRune(hex.substr(bad));
    std::string c;
    AppendRune(c, r.rune);
    return Fail("found non-hex character in hash: " + c);
  }
  if (algorithm != "sha256") return Fail("unsupported hash: " + Quote(algorithm));
  if (hex.size() != 64) {
    return Fail("wrong number of hex digits for " + std::string(algorithm) + ": " + std::string(hex));
  }
  return Digest{std::string(algorithm), std::string(hex)};
}

Digest ComputeSha256Digest(std::string_view data) { return Digest{"sha256", Sha256Hex(data)}; }

}  // namespace image
