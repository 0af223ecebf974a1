// File-system seam. Failures read like "open x: no such file or directory":
// the operation, the path as the caller formed it (getwd has none), ": " and
// the system's description in lower case. Every failure here is of kind
// kFileSystem and carries an errno, also where the seam refuses an operation
// itself ("open x: is a named pipe" with ESPIPE, "read x: file larger than N
// bytes" with EFBIG). SystemError builds them, and the errors of the other OS
// seams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace image {

/// The system's description of `err`, in lower case ("no such file or directory").
std::string SystemErrorText(int err);

/// The error of a failed system call: "op path: description" ("op:
/// description" when `path` is empty), of `kind` (kFileSystem or kSystem),
/// with `err` in sys_errno. The description is SystemErrorText(err) unless
/// one is given, for a refusal of the tool's own that `err` stands for
/// ("file larger than N bytes", EFBIG).
Error SystemError(ErrorKind kind, std::string_view op, std::string_view path, int err,
                  std::string_view description = {});

/// SystemError of kind kFileSystem: "op path: description", sys_errno `err`.
Error FsError(std::string_view op, std::string_view path, int err);

/// FsError of a rename: "rename old new: description", sys_errno `err`.
Error RenameError(std::string_view old_path, std::string_view new_path, int err);

struct FileInfo {
  uint64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  dev_t dev = 0;
  ino_t ino = 0;
  bool IsDir() const;
  bool IsRegular() const;
};

/// Owns one file descriptor (or none, -1) and closes it on destruction;
/// errors of that close are ignored.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  /// Closes the held descriptor, if any, and holds `fd` instead.
  void Reset(int fd = -1);
  /// Gives up the descriptor without closing it and returns it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

/// An open file: its descriptor and the path it was opened by, which names
/// it in error texts.
class File {
 public:
  File() = default;
  File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  /// Opens `path` read-only. A named pipe is refused at once, since opening
  /// one would wait for a writer: "open path: is a named pipe", errno ESPIPE
  /// (what reading it at an offset would meet). Other errors: "open path:
  /// ...", "stat path: ...".
  static Result<File> Open(const std::string& path);
  /// Opens `path` read-only like Open, but accepts a named pipe, for reading
  /// from start to end (as `<(command)` hands one over); opening a named pipe
  /// waits for its writer. Error: "open path: ...".
  static Result<File> OpenStream(const std::string& path);
  /// Creates `path` exclusively (O_CREAT|O_EXCL) for writing with `perm`
  /// (before umask). Error: "open path: ...".
  static Result<File> CreateExclusive(const std::string& path, mode_t perm);
  /// Opens `path` for writing, creating it with `perm` (before umask) or
  /// truncating it. Error: "open path: ...".
  static Result<File> Create(const std::string& path, mode_t perm);

  /// Reads up to buf.size() bytes at `offset`, retrying short reads until the
  /// buffer is full or the end of the file. Returns the byte count.
  /// Error: "read path: ...".
  Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) const;
  /// Sequential read of up to buf.size() bytes (fewer only at end of file).
  /// Error: "read path: ...".
  Result<size_t> Read(std::span<char> buf);
  /// Writes all of `data`. Error: "write path: ...".
  Result<void> WriteAll(std::string_view data);
  /// Error: "stat path: ...".
  Result<FileInfo> Stat() const;
  /// Sets the permission bits to exactly `perm`. Error: "chmod path: ...".
  Result<void> Chmod(mode_t perm);
  /// Closes the descriptor. Error: "close path: ...".
  Result<void> Close();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool IsOpen() const { return fd_.Valid(); }
  /// A second File over the same open file (a duplicated descriptor: the two
  /// share the read and write position), under the same path, closed on its
  /// own. Error: "dup path: ...".
  Result<File> Duplicate() const;
  /// Gives up the descriptor without closing it and returns it; the File is
  /// closed afterwards. `File(f.ReleaseFd(), name)` holds the same open file
  /// under another name.
  UniqueFd ReleaseFd() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  std::string path_;
};

/// How ReadFile reads a whole file.
struct ReadFileOptions {
  /// The most bytes accepted; a longer content fails with "read path: file
  /// larger than N bytes" (errno EFBIG) once N + 1 bytes have arrived. 0: no
  /// limit.
  uint64_t max_size = 0;
  /// Whether a named pipe is read (File::OpenStream) or refused (File::Open).
  bool accept_pipe = false;
};

/// Reads a whole file. Errors: those of File::Open (File::OpenStream with
/// `accept_pipe`), "read path: ..." (a directory fails with "read path: is a
/// directory"), and the size limit's.
Result<std::string> ReadFile(const std::string& path, const ReadFileOptions& options = {});

/// Reads a descriptor to its end; errors name `name` ("read /dev/stdin: ...").
/// With `max_size` above 0, more than `max_size` bytes fail with "read name:
/// file larger than N bytes" (errno EFBIG).
Result<std::string> ReadAllFd(int fd, std::string_view name, uint64_t max_size = 0);

/// Status following symbolic links. Error: "stat path: ...".
Result<FileInfo> Stat(const std::string& path);
/// Status of the link itself. Error: "lstat path: ...".
Result<FileInfo> Lstat(const std::string& path);

/// Creates `path` and missing parents with `perm`. Error: "mkdir path: ...".
Result<void> MkdirAll(const std::string& path, mode_t perm);
/// Error: "chmod path: ...".
Result<void> Chmod(const std::string& path, mode_t perm);
/// Error: "rename old new: ...".
Result<void> Rename(const std::string& old_path, const std::string& new_path);
/// Error: "remove path: ...".
Result<void> Remove(const std::string& path);

/// Removes `path` and, when it is a directory, everything below it, without
/// following symbolic links; a path that does not exist is no error. Error:
/// "remove path: ..." for the first entry that cannot be removed.
Result<void> RemoveAll(const std::string& path);

/// Creates a new directory "<parent>/<prefix>XXXXXX" with mode 0700 and
/// returns its path. Error: "mkdir <parent>/<prefix>*: ...".
Result<std::string> MakeTemporaryDirectory(const std::string& parent, std::string_view prefix);

/// Makes `path` the current directory of the whole process. Error: "chdir
/// path: ...".
Result<void> ChangeDirectory(const std::string& path);

/// The current directory as the system reports it. Error: "getwd: ...".
Result<std::string> Getwd();

/// The value of an environment variable, or nullopt when unset.
std::optional<std::string> Getenv(const char* name);

/// The whole environment list, in order ("NAME=value" entries).
std::vector<std::string> Environ();

/// The home directory of the running user in the system's account database,
/// or "" when it has none. Looked up once; later calls return the first answer.
const std::string& AccountHomeDirectory();

}  // namespace image
