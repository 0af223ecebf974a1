/*
 * Wraps the POSIX calls for files, directories, the environment and the user database, so that
 * most failures come back as a Result whose message reads "operation path: reason" and whose error
 * keeps the errno. An open file is a File, which owns its descriptor and remembers its path only
 * to name it in errors. Reads through File and its writes repeat after short transfers and
 * interrupted calls, so a short read count means end of file. The path-based functions take their
 * paths afresh on each call.
 */
#include "sys/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

extern char** environ;

namespace image {

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = LowerAsciiChar(text[0]);
  return text;
}

// Joins the parts as in "open /a: no such file or directory"; an empty path drops out with its
// space. A description replaces only the wording, while sys_errno still carries err for callers
// that branch on it.
Error SystemError(ErrorKind kind, std::string_view op, std::string_view path, int err,
                  std::string_view description) {
  std::string message(op);
  if (!path.empty()) message.append(" ").append(path);
  message.append(": ");
  if (description.empty()) {
    message.append(SystemErrorText(err));
  } else {
    message.append(description);
  }
  Error e = MakeError(kind, std::move(message));
  e.sys_errno = err;
  return e;
}

Error FsError(std::string_view op, std::string_view path, int err) {
  return SystemError(ErrorKind::kFileSystem, op, path, err);
}

Error RenameError(std::string_view old_path, std::string_view new_path, int err) {
  return FsError("rename", std::string(old_path) + " " + std::string(new_path), err);
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }

// Closes the held descriptor before taking the new one, so fd must not be the one already held. A
// negative fd leaves the object empty.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Opens `path` with `flags` (O_CLOEXEC added), retrying on EINTR.
Result<File> OpenFile(const std::string& path, int flags, mode_t perm = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(FsError("open", path, errno));
  return File(UniqueFd(fd), path);
}

}  // namespace

Result<File> File::Open(const std::string& path) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the
  // descriptor's type is checked before anything waits on it.
  auto file = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!file) return file;
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return Fail(FsError("stat", path, errno));
  if (S_ISFIFO(st.st_mode)) {
    // ESPIPE is only the code callers see; the text comes from the description.
    return Fail(SystemError(ErrorKind::kFileSystem, "open", path, ESPIPE, "is a named pipe"));
  }
  // The flag was needed for the open alone; with it left set, a later read could fail with EAGAIN
  // instead of waiting.
  const int flags = ::fcntl(file->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(FsError("open", path, errno));
  }
  return file;
}

// Without O_NONBLOCK, opening a named pipe waits here until a writer opens the other end.
Result<File> File::OpenStream(const std::string& path) { return OpenFile(path, O_RDONLY); }

// O_EXCL makes the open fail when anything stands at the path, even a dangling symbolic link, so
// an existing file is never written to.
Result<File> File::CreateExclusive(const std::string& path, mode_t perm) {
  return OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, perm);
}

// perm applies only to a newly created file; an existing one is emptied and keeps its mode.
Result<File> File::Create(const std::string& path, mode_t perm) {
  return OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
}

// Both descriptors share one read position, so Read on either moves the other, while ReadAt is
// unaffected.
Result<File> File::Duplicate() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError(ErrorKind::kFileSystem, "dup", path_, errno));
  return File(UniqueFd(fd), path_);
}

// Fills `buf` with repeated calls of `read_some(done)`, a read(2)-like call
// for the bytes after the first `done`; retries on EINTR and stops early at
// end of file. Returns the byte count read.
template <class ReadSome>
static Result<size_t> ReadFull(std::span<char> buf, const std::string& path, ReadSome read_some) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = read_some(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FsError("read", path, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// pread leaves the descriptor's position alone, so reads at separate offsets do not disturb each
// other.
Result<size_t> File::ReadAt(uint64_t offset, std::span<char> buf) const {
  return ReadFull(buf, path_, [&](size_t done) {
    return ::pread(fd_.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<size_t> File::Read(std::span<char> buf) {
  return ReadFull(buf, path_, [&](size_t done) { return ::read(fd_.get(), buf.data() + done, buf.size() - done); });
}

// After an error, an unknown leading part of the data may already be in the file.
Result<void> File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FsError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

static FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  info.mode = st.st_mode;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Fail(FsError("stat", path_, errno));
  return InfoOf(st);
}

Result<void> File::Chmod(mode_t perm) {
  if (::fchmod(fd_.get(), perm) != 0) return Fail(FsError("chmod", path_, errno));
  return Ok();
}

Result<void> File::Close() {
  if (!fd_.Valid()) return Ok();
  // Ownership is given up before the close, so the destructor cannot close the same number again
  // after another open has reused it.
  const int fd = fd_.Release();
  if (::close(fd) != 0 && errno != EINTR) return Fail(FsError("close", path_, errno));
  return Ok();
}

Result<std::string> ReadAllFd(int fd, std::string_view name, uint64_t max_size) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FsError("read", name, errno));
    }
    if (n == 0) break;
    // Compares with the room left, which cannot wrap because out never exceeds max_size. With a
    // limit of 100000 and 65536 bytes held, a read of 34464 passes and 34465 fails. A max_size of
    // 0 means no limit.
    if (max_size > 0 && static_cast<uint64_t>(n) > max_size - out.size()) {
      return Fail(SystemError(ErrorKind::kFileSystem, "read", name, EFBIG,
                              "file larger than " + std::to_string(max_size) + " bytes"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, const ReadFileOptions& options) {
  auto file = options.accept_pipe ? File::OpenStream(path) : File::Open(path);
  if (!file) return Fail(file.error());
  return ReadAllFd(file->fd(), path, options.max_size);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(FsError("stat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(FsError("lstat", path, errno));
  return InfoOf(st);
}

Result<void> MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(FsError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped so that the parent is a real one: "/a/b//" gives end 4, slash 2
  // and parent "/a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(path.substr(0, slash), perm);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Another process may have created the directory since the first check, which counts as
    // success. err was saved because lstat can overwrite errno.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(FsError("mkdir", path, err));
  }
  return Ok();
}

Result<void> Chmod(const std::string& path, mode_t perm) {
  if (::chmod(path.c_str(), perm) != 0) return Fail(FsError("chmod", path, errno));
  return Ok();
}

Result<void> Rename(const std::string& old_path, const std::string& new_path) {
  if (::rename(old_path.c_str(), new_path.c_str()) != 0)
    return Fail(RenameError(old_path, new_path, errno));
  return Ok();
}

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  // unlink refuses a directory with one of these codes, so rmdir gets a try and removes it if
  // empty. If that fails too, unlink's error is reported.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return Ok();
  }
  return Fail(FsError("remove", path, err));
}

// lstat makes a symbolic link be removed itself, never what it points to. A path that is absent,
// or vanishes meanwhile, counts as removed.
Result<void> RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(FsError("remove", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(FsError("remove", path, errno));
    // Names are collected first, so the directory is closed before the recursion and deep trees do
    // not pile up open descriptors.
    std::vector<std::string> entries;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.emplace_back(name);
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return Fail(FsError("remove", path, read_errno));
    for (const std::string& name : entries) {
      if (auto removed = RemoveAll(path + "/" + name); !removed) return removed;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(FsError("remove", path, errno));
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(FsError("remove", path, errno));
  return Ok();
}

Result<std::string> MakeTemporaryDirectory(const std::string& parent, std::string_view prefix) {
  std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the X's in place, so pattern then holds the created directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(FsError("mkdir", parent + "/" + std::string(prefix) + "*", errno));
  }
  return pattern;
}

Result<void> ChangeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return Fail(FsError("chdir", path, errno));
  return Ok();
}

Result<std::string> Getwd() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Cuts the zero padding off, leaving the path's own length.
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(FsError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// Asks the user database for the real user ID's entry, not HOME. The answer, including an empty
// string when none is found, is kept for the life of the process.
const std::string& AccountHomeDirectory() {
  static const std::string home = [] {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
      int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
      // Doubling stops once the buffer reaches 1 MiB, so a persistent ERANGE ends in the empty
      // result.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::string();
      return std::string(found->pw_dir);
    }
  }();
  return home;
}

}  // namespace image
