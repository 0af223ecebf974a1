#include "sys/file_hash.h"

#include <sched.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/sha256.h"
#include "base/text.h"

// Reading a chunk copies it out of the page cache. Read and hashed in turn,
// a 512 MiB file was hashed at 82-88 % of OpenSSL's speed on a buffer in
// memory (bench/verify_static.sh, on a 15-processor machine); read on a
// second thread, so that the chunks are there when the hashing needs them,
// at 94-99 %. Hashing mapped windows of the file instead saves the copy but
// not the page-table work of the mapping, which cost about as much (85-93 %),
// and a file that shrinks under a mapping raises SIGBUS.

namespace image {
namespace {

// Chunk i goes to slot i % kFileHashChunksAhead. The reader fills it once
// the hasher is done with the chunk before it in that slot (i - hashed <
// kFileHashChunksAhead); the hasher hashes it once it is read (i < read).
struct Pipeline {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::unique_ptr<char[]>, kFileHashChunksAhead> buffers;
  std::array<size_t, kFileHashChunksAhead> sizes{};
  uint64_t read = 0;    // chunks read; the last one read is empty at the end
  uint64_t hashed = 0;  // chunks hashed
  std::optional<Error> error;  // the read that failed; nothing is read after it
};

void ReadChunks(const File& file, Pipeline& pipeline) {
  uint64_t offset = 0;
  for (uint64_t i = 0;; ++i) {
    const size_t slot = i % kFileHashChunksAhead;
    {
      std::unique_lock lock(pipeline.mutex);
      pipeline.changed.wait(lock, [&] { return i - pipeline.hashed < kFileHashChunksAhead; });
    }
    auto n = file.ReadAt(offset, std::span<char>(pipeline.buffers[slot].get(), kFileHashChunkSize));
    {
      std::lock_guard lock(pipeline.mutex);
      if (n) {
        pipeline.sizes[slot] = *n;
        pipeline.read = i + 1;
      } else {
        pipeline.error = n.error();
      }
    }
    pipeline.changed.notify_all();
    if (!n || *n == 0) return;
    offset += *n;
  }
}

Result<void> HashSequentially(const File& file, Sha256Hasher& hasher) {
  // Small enough to stay in the CPU's cache between the read and the digest,
  // large enough to keep the system-call count low. Left uninitialised:
  // every byte hashed was read first.
  std::unique_ptr<char[]> buffer(new char[kFileHashReadSize]);
  for (uint64_t offset = 0;;) {
    auto n = file.ReadAt(offset, std::span<char>(buffer.get(), kFileHashReadSize));
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    hasher.Update(std::string_view(buffer.get(), *n));
    offset += *n;
  }
}

Result<void> HashPipelined(const File& file, Sha256Hasher& hasher) {
  Pipeline pipeline;
  for (auto& buffer : pipeline.buffers) buffer.reset(new char[kFileHashChunkSize]);
  std::thread reader;
  try {
    reader = std::thread(ReadChunks, std::cref(file), std::ref(pipeline));
  } catch (const std::system_error&) {
    return HashSequentially(file, hasher);
  }
  for (uint64_t i = 0;; ++i) {
    const size_t slot = i % kFileHashChunksAhead;
    size_t size = 0;
    {
      std::unique_lock lock(pipeline.mutex);
      pipeline.changed.wait(lock, [&] { return i < pipeline.read || pipeline.error.has_value(); });
      if (i >= pipeline.read) break;  // the read of chunk i failed
      size = pipeline.sizes[slot];
    }
    if (size == 0) break;
    hasher.Update(std::string_view(pipeline.buffers[slot].get(), size));
    {
      std::lock_guard lock(pipeline.mutex);
      pipeline.hashed = i + 1;
    }
    pipeline.changed.notify_all();
  }
  reader.join();
  if (pipeline.error) return Fail(*pipeline.error);
  return Ok();
}

// Whether this process may run on more than one processor.
bool SeveralProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

bool WorthPipelining(const File& file) {
  auto info = file.Stat();
  return info && info->IsRegular() && info->size >= kFileHashPipelinedSize && SeveralProcessors();
}

}  // namespace

Result<std::string> Sha256File(const File& file, FileHashReading reading) {
  const bool pipelined = reading == FileHashReading::kPipelined ||
                         (reading == FileHashReading::kAuto && WorthPipelining(file));
  Sha256Hasher hasher;
  auto hashed = pipelined ? HashPipelined(file, hasher) : HashSequentially(file, hasher);
  if (!hashed) return Fail(hashed.error());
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
