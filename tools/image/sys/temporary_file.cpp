#include "sys/temporary_file.h"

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
    if (FindErrno(file.error()) != EEXIST) return Fail(file.error());
  }
  return Fail(SystemError(ErrorKind::kFileSystem, "createtemp", prefix + "*", EEXIST, "file already exists"));
}

}  // namespace image
