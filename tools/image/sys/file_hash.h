// SHA-256 of whole files, read in fixed-size chunks so that memory does not
// grow with the file. A large file is read by a second thread while this one
// hashes the chunks already read, so that the hashing never waits for the
// copy out of the page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "sys/file_system.h"

namespace image {

/// The bytes Sha256File reads at a time in the calling thread.
inline constexpr size_t kFileHashReadSize = 256 * 1024;
/// The bytes it reads at a time on a second thread, and the chunks read
/// ahead of the hashing there.
inline constexpr size_t kFileHashChunkSize = 1024 * 1024;
inline constexpr size_t kFileHashChunksAhead = 4;
/// The smallest file that kAuto reads on a second thread: below it, touching
/// the chunks' memory for the first time costs more than the copy it hides.
inline constexpr uint64_t kFileHashPipelinedSize = 32 * 1024 * 1024;

/// How Sha256File reads a file.
enum class FileHashReading {
  /// Pipelined for a regular file of kFileHashPipelinedSize bytes or more
  /// when more than one processor is there to run the threads; sequential
  /// otherwise.
  kAuto,
  /// One chunk after the other, in the calling thread.
  kSequential,
  /// On a second thread while the calling thread hashes; sequential when no
  /// thread can be started.
  kPipelined,
};

/// Streams the whole file at `path` through SHA-256 and returns the digest as
/// 64 lower-case hexadecimal digits. Errors are the file system's ("open
/// path: ...", "read path: ...", "close path: ...").
Result<std::string> Sha256File(const std::string& path);

/// Streams the open `file` through SHA-256 from its first byte to its end,
/// whatever its read position, and returns the digest as 64 lower-case
/// hexadecimal digits. The end is where a read first returns no byte.
/// Error: "read path: ...".
Result<std::string> Sha256File(const File& file, FileHashReading reading = FileHashReading::kAuto);

}  // namespace image
