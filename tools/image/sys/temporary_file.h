// Temporary files beside their final name: created exclusively as
// ".plinthcove-<n>" in the target's directory and removed on every way out,
// so that a file reaches its name only by one rename.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/errors.h"
#include "base/run_context.h"
#include "sys/file_system.h"

namespace image {

/// A temporary file in a directory, removed when the object is destroyed
/// (after a rename the removal finds nothing). It is work an interrupt of the
/// run waits for, so an interrupted run leaves no temporary file behind.
class TemporaryFile {
 public:
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  /// Creates ".plinthcove-<n>" in `dir`, n a random unsigned 32-bit number,
  /// exclusively with `perm` (before umask), and returns it open for writing.
  /// A name that exists is drawn again, 10000 names at most. Errors, all of
  /// kind kFileSystem: "createtemp <dir>/.plinthcove-*: file already exists"
  /// (EEXIST) after the last collision, "createtemp <dir>/.plinthcove-*:
  /// operation canceled" (ECANCELED) once the run is being interrupted, else
  /// the creation's "open <path>: ...".
  static Result<std::unique_ptr<TemporaryFile>> Create(const RunContext& ctx, const std::string& dir,
                                                       mode_t perm);

  File& file() { return file_; }
  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFile(const RunContext& ctx) : scope_(ctx) {}

  CleanupScope scope_;  // ended after the removal in the destructor
  File file_;
  std::string path_;
};

}  // namespace image
