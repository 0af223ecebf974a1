#include "sys/file_hash.h"

#include <memory>
#include <span>

#include "base/sha256.h"
#include "base/text.h"

namespace image {
namespace {

// Small enough to stay in the CPU's cache between the read and the digest,
// large enough to keep the system-call count low.
constexpr size_t kFileChunkSize = 256 * 1024;

}  // namespace

Result<std::string> Sha256File(const File& file) {
  Sha256Hasher hasher;
  // Left uninitialised: every byte hashed was read first.
  std::unique_ptr<char[]> buffer(new char[kFileChunkSize]);
  for (uint64_t offset = 0;;) {
    auto n = file.ReadAt(offset, std::span<char>(buffer.get(), kFileChunkSize));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.get(), *n));
    offset += *n;
  }
  return LowerHex(hasher.Finish());
}

Result<std::string> Sha256File(const std::string& path) {
  auto file = File::Open(path);
  if (!file) return Fail(file.error());
  auto digest = Sha256File(*file);
  if (!digest) return Fail(digest.error());
  auto closed = file->Close();
  if (!closed) return Fail(closed.error());
  return digest;
}

}  // namespace image
