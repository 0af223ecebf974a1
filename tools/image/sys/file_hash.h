// SHA-256 of whole files. A regular file is hashed through read-only
// mappings of a few MiB at a time, each unmapped once hashed, so that no byte
// is copied and memory does not grow with the file; everything else, and
// whatever cannot be mapped, is read in fixed-size chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/errors.h"
#include "sys/file_system.h"

namespace image {

/// The bytes of a file mapped at a time by Sha256File.
inline constexpr size_t kFileHashWindowSize = 4 * 1024 * 1024;

/// How Sha256File maps a file.
struct FileHashOptions {
  /// Bytes mapped at a time, rounded up to a multiple of the page size.
  size_t window_size = kFileHashWindowSize;
  /// Called with the file offset of each window once it is mapped and before
  /// it is hashed (the tests change the file there, as another process could).
  std::function<void(uint64_t offset)> window_mapped;
};

/// Streams the whole file at `path` through SHA-256 and returns the digest as
/// 64 lower-case hexadecimal digits. Errors are the file system's ("open
/// path: ...", "read path: ...", "close path: ...").
Result<std::string> Sha256File(const std::string& path);

/// Streams the open `file` through SHA-256 from its first byte to its end,
/// whatever its read position, and returns the digest as 64 lower-case
/// hexadecimal digits. The end is where reading stops: bytes appended while
/// the file is hashed are included, and a file that shrinks while it is
/// hashed is hashed again by reading, up to its new end. Error: "read path:
/// ...".
Result<std::string> Sha256File(const File& file, const FileHashOptions& options = {});

}  // namespace image
