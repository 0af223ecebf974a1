// Content digests as OCI documents and registries write them:
// "algorithm:hex", for example "sha256:" and 64 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace image {

/// "algorithm:hex". Empty algorithm and hex mean "no digest".
struct Digest {
  std::string algorithm;
  std::string hex;

  bool empty() const { return algorithm.empty() && hex.empty(); }
  /// "algorithm:hex".
  std::string String() const;
  friend bool operator==(const Digest&, const Digest&) = default;
};

/// Parses a digest text. Errors, checked in this order:
/// "cannot parse hash: %q", "found non-hex character in hash: %c",
/// "unsupported hash: %q", "wrong number of hex digits for %s: %s".
Result<Digest> ParseDigest(std::string_view text);

/// "sha256:" and the lower-case hex SHA-256 of `data`.
Digest ComputeSha256Digest(std::string_view data);

}  // namespace image
