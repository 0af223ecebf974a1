// Temporary files beside their final name: created exclusively as
// ".plinthcove-<n>" in the target's directory and removed on every way out,
// so that a file reaches its name only by one rename. And unnamed temporary
// files, for data that is only read back: they never have a name in the file
// system, and the system frees them when they are closed.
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

/// The directory for unnamed temporary files: TMPDIR when it is set and not
/// empty, else "/tmp".
std::string TemporaryDirectory();

/// Creates a temporary file without a name in TemporaryDirectory(), open for
/// reading and writing, with mode 0600 (before umask). It is made with
/// O_TMPFILE and O_EXCL, so it can never be linked into the file system;
/// where the file system or the kernel does not support O_TMPFILE (EOPNOTSUPP,
/// EISDIR) it is created by mkstemp as "<dir>/.plinthcove-XXXXXX" and removed
/// at once, a step that an interrupt of the run waits for. The system frees
/// the file when it is closed. Its path() is the directory, which names it in
/// error texts; nothing must be opened or removed by that path. Errors, all of
/// kind kFileSystem: "createtemp <dir>: operation canceled" (ECANCELED) once
/// the run is being interrupted, "open <dir>: ..." (O_TMPFILE), "createtemp
/// <dir>/.plinthcove-*: ..." and "remove <dir>/.plinthcove-XXXXXX: ..." (the
/// fallback).
Result<File> CreateUnnamedTemporaryFile(const RunContext& ctx);

}  // namespace image
