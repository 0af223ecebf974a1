/*
 * Makes two kinds of temporary file, both under a CleanupScope taken before anything exists on
 * disk, so a scope that is not held ends in ECANCELED with nothing to remove. The named kind draws
 * random numbers until an exclusive create succeeds, then keeps path and open file in an object
 * whose destructor removes the path. The unnamed kind tries O_TMPFILE first and creates and
 * unlinks a named file when that is not supported.
 */
#include "sys/temporary_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string_view>

namespace image {
namespace {

constexpr int kMaxTemporaryNames = 10000;
constexpr std::string_view kTemporaryPrefix = ".plinthcove-";

}  // namespace

TemporaryFile::~TemporaryFile() {
  // The path stays empty until Create has made a file, so an object dropped on an error path
  // removes nothing.
  if (!path_.empty()) (void)Remove(path_);
}

Result<std::unique_ptr<TemporaryFile>> TemporaryFile::Create(const RunContext& ctx, const std::string& dir,
                                                             mode_t perm) {
  const std::string prefix = (dir.ends_with('/') ? dir : dir + "/") + std::string(kTemporaryPrefix);
  std::unique_ptr<TemporaryFile> temporary(new TemporaryFile(ctx));
  if (!temporary->scope_.held()) {
    return Fail(FsError("createtemp", prefix + "*", ECANCELED));
  }
  std::random_device random;
  for (int attempt = 0; attempt < kMaxTemporaryNames; ++attempt) {
    const uint32_t n = static_cast<uint32_t>(random());
    auto file = File::CreateExclusive(prefix + std::to_string(n), perm);
    if (file) {
      temporary->path_ = file->path();
      temporary->file_ = std::move(*file);
      return temporary;
    }
    // A taken name is worth another draw; an error such as EACCES would come back for the next
    // name too, so it ends the loop.
    if (FindErrno(file.error()) != EEXIST) return Fail(file.error());
  }
  return Fail(SystemError(ErrorKind::kFileSystem, "createtemp", prefix + "*", EEXIST, "file already exists"));
}

std::string TemporaryDirectory() {
  std::optional<std::string> dir = Getenv("TMPDIR");
  if (!dir || dir->empty()) return "/tmp";
  return *dir;
}

namespace {

// Opens an unnamed file in `dir` with O_TMPFILE. Fails with the open's errno.
Result<File> OpenUnnamed(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(FsError("open", dir, errno));
  return File(UniqueFd(fd), dir);
}

// Creates a named file in `dir` with mkstemp and removes its name at once.
Result<File> CreateAndUnlink(const std::string& dir) {
  const std::string prefix = (dir.ends_with('/') ? dir : dir + "/") + std::string(kTemporaryPrefix);
  std::string name = prefix + "XXXXXX";
  // mkostemp writes the drawn characters over the six X in place, so name must be mutable and
  // afterwards holds the real name for the unlink.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.Valid()) return Fail(FsError("createtemp", prefix + "*", errno));
  if (::unlink(name.c_str()) != 0) return Fail(FsError("remove", name, errno));
  return File(std::move(fd), dir);
}

}  // namespace

Result<File> CreateUnnamedTemporaryFile(const RunContext& ctx) {
  const std::string dir = TemporaryDirectory();
  // Held until the fallback's name is removed: an interrupt waits for that.
  const CleanupScope scope(ctx);
  if (!scope.held()) return Fail(FsError("createtemp", dir, ECANCELED));
  auto file = OpenUnnamed(dir);
  if (file) return file;
  const int err = FindErrno(file.error());
  if (err != EOPNOTSUPP && err != EISDIR) return file;
  return CreateAndUnlink(dir);
}

}  // namespace image
