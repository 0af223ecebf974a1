// SHA-256 of bytes and of a stream of pieces.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace image {

inline constexpr size_t kSha256Size = 32;
using Sha256Sum = std::array<unsigned char, kSha256Size>;

/// Incremental SHA-256: Update with the data in any number of pieces, then
/// Finish once. A hasher moved from may only be destroyed or assigned to.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  /// The digest of everything passed to Update. Nothing may follow it.
  Sha256Sum Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// SHA-256 of `data`.
Sha256Sum Sha256(std::string_view data);

/// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace image
