// SHA-256 of whole files, streamed in fixed-size chunks so that memory does
// not grow with the file.
#pragma once

#include <string>

#include "base/errors.h"
#include "sys/file_system.h"

namespace image {

/// Streams the whole file at `path` through SHA-256 and returns the digest as
/// 64 lower-case hexadecimal digits. Errors are the file system's ("open
/// path: ...", "read path: ...", "close path: ...").
Result<std::string> Sha256File(const std::string& path);

/// Streams the open `file` through SHA-256 from its first byte to its end,
/// whatever its read position, and returns the digest as 64 lower-case
/// hexadecimal digits. Error: "read path: ...".
Result<std::string> Sha256File(const File& file);

}  // namespace image
