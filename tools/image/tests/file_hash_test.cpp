/*
 * Hashes files with Sha256File, by path and through an open File with a chosen reading, and
 * compares each digest with what Sha256SumOf gives for the same path. File lengths are derived
 * from the chunk size and the number of chunks read ahead, so the ends of chunks and the reuse of
 * buffers are covered. The readings must agree on digests, and the failing ones on the exact error
 * text.
 */
#include "sys/file_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace image::testing {
namespace {

TEST(Sha256File, DigestsWholeFilesAndReportsFailures) {
  TempDir dir;
  // The length is odd, 3145739 bytes, so no even buffer size divides it and the last read comes up
  // short.
  std::string data(3 * 1024 * 1024 + 11, 'x');
  WriteFileOrDie(dir.Sub("data"), data);
  WriteFileOrDie(dir.Sub("empty"), "");
  for (const char* name : {"data", "empty"}) {
    SCOPED_TRACE(name);
    auto got = Sha256File(dir.Sub(name));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, Sha256SumOf(dir.Sub(name)));
  }
  const std::pair<std::string, std::string> failures[] = {
      {dir.Sub("none"), "open " + dir.Sub("none") + ": no such file or directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
  };
  for (const auto& [path, want] : failures) {
    auto got = Sha256File(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, want);
  }
}

// Bytes that differ from one chunk to the next, so that a chunk hashed twice,
// skipped, cut short or overwritten before it was hashed changes the digest.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 0x9e3779b9;
  for (char& c : data) {
    // Unsigned arithmetic wraps at 2^32, and the fixed start gives the same bytes in each run. The
    // top byte is taken because the low byte of such a sequence repeats within 256 steps, which
    // would make whole chunks alike.
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

TEST(Sha256File, DigestsEveryChunkInEitherReading) {
  constexpr size_t kChunk = kFileHashChunkSize;
  constexpr size_t kAhead = kFileHashChunksAhead;
  // With 4 chunks ahead, the size that reuses them would span nine chunks, the ninth holding half
  // a chunk and 11 bytes.
  const std::pair<const char*, size_t> sizes[] = {
      {"empty", 0},
      {"one byte", 1},
      {"a byte short of a chunk", kChunk - 1},
      {"exactly one chunk", kChunk},
      {"a byte more than a chunk", kChunk + 1},
      {"every chunk read ahead, once", kAhead * kChunk},
      {"the chunks read ahead, reused twice and a part", 2 * kAhead * kChunk + kChunk / 2 + 11},
      {"large enough for kAuto to read on a second thread", kFileHashPipelinedSize + kChunk / 3},
  };
  const std::pair<const char*, FileHashReading> readings[] = {
      {"sequential", FileHashReading::kSequential},
      {"pipelined", FileHashReading::kPipelined},
      {"auto", FileHashReading::kAuto},
  };
  TempDir dir;
  const std::string path = dir.Sub("data");
  for (const auto& [size_name, size] : sizes) {
    SCOPED_TRACE(size_name);
    WriteFileOrDie(path, Pattern(size));
    const std::string want = Sha256SumOf(path);
    for (const auto& [reading_name, reading] : readings) {
      SCOPED_TRACE(reading_name);
      // Each reading opens the file anew, so none starts at the offset an earlier one left.
      auto file = File::Open(path);
      ASSERT_TRUE(file.has_value()) << file.error().message;
      auto got = Sha256File(*file, reading);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(Sha256File, ReportsAFailedReadInEitherReading) {
  TempDir dir;
  for (FileHashReading reading : {FileHashReading::kSequential, FileHashReading::kPipelined}) {
    SCOPED_TRACE(reading == FileHashReading::kSequential ? "sequential" : "pipelined");
    // Linux opens a directory for reading without complaint; the read is what fails, so the error
    // has to come out of the hashing itself.
    auto file = File::Open(dir.path());
    ASSERT_TRUE(file.has_value()) << file.error().message;
    auto got = Sha256File(*file, reading);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "read " + dir.path() + ": is a directory");
  }
}

TEST(Sha256File, ReadsFilesWhoseSizeSaysNothing) {
  // A sysfs attribute states 4096 bytes and holds fewer; a /proc file states
  // 0 bytes and holds some.
  const std::string paths[] = {"/sys/devices/system/cpu/online", "/proc/" + std::to_string(::getpid()) + "/cmdline"};
  // The process is named by number, not as /proc/self, so the path means the same file whichever
  // process opens it.
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    if (::access(path.c_str(), R_OK) != 0) continue;  // no sysfs in this container
    for (FileHashReading reading : {FileHashReading::kAuto, FileHashReading::kPipelined}) {
      auto file = File::Open(path);
      ASSERT_TRUE(file.has_value()) << file.error().message;
      auto got = Sha256File(*file, reading);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, Sha256SumOf(path));
    }
  }
}

}  // namespace
}  // namespace image::testing
