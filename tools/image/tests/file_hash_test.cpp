#include "sys/file_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace image::testing {
namespace {

TEST(Sha256File, DigestsWholeFilesAndReportsFailures) {
  TempDir dir;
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

// Bytes that differ from one window to the next and inside each page, so
// that a window hashed twice, skipped or cut short changes the digest.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 0x9e3779b9;
  for (char& c : data) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

constexpr size_t kSmallWindow = 64 * 1024;

// The digest of `file` with the given window, and the offsets of the windows
// it mapped.
struct MappedDigest {
  std::string digest;
  std::vector<uint64_t> windows;
};
MappedDigest HashInWindows(const std::string& path, size_t window_size,
                           const std::function<void(uint64_t)>& change = {}) {
  MappedDigest got;
  auto file = File::Open(path);
  EXPECT_TRUE(file.has_value()) << file.error().message;
  if (!file) return got;
  FileHashOptions options;
  options.window_size = window_size;
  options.window_mapped = [&](uint64_t offset) {
    got.windows.push_back(offset);
    if (change) change(offset);
  };
  auto digest = Sha256File(*file, options);
  EXPECT_TRUE(digest.has_value()) << digest.error().message;
  if (digest) got.digest = *digest;
  return got;
}

TEST(Sha256File, HashesEveryWindowOfAMappedFile) {
  struct Case {
    const char* name;
    size_t size;
    size_t window_size;
  };
  const Case cases[] = {
      {"one byte", 1, kSmallWindow},
      {"a byte short of a window", kSmallWindow - 1, kSmallWindow},
      {"exactly one window", kSmallWindow, kSmallWindow},
      {"a byte more than a window", kSmallWindow + 1, kSmallWindow},
      {"several windows and a part", 3 * kSmallWindow + 17, kSmallWindow},
      {"a window that is no page multiple", 3 * kSmallWindow + 17, kSmallWindow - 100},
      {"the default window, twice and a part", 2 * kFileHashWindowSize + 11, kFileHashWindowSize},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub("data");
    WriteFileOrDie(path, Pattern(c.size));
    const MappedDigest got = HashInWindows(path, c.window_size);
    EXPECT_EQ(got.digest, Sha256SumOf(path));
    // Windows are page multiples: a 64 KiB window on pages up to 64 KiB.
    const size_t window = (c.window_size + kSmallWindow - 1) / kSmallWindow * kSmallWindow;
    std::vector<uint64_t> want;
    for (uint64_t offset = 0; offset < c.size; offset += window) want.push_back(offset);
    EXPECT_EQ(got.windows, want);
  }
}

TEST(Sha256File, FollowsAFileChangedWhileItIsMapped) {
  const size_t size = 3 * kSmallWindow + 17;
  const std::string data = Pattern(size);
  struct Case {
    const char* name;
    uint64_t at_window;          // offset of the window at whose mapping the file changes
    size_t new_size;             // the file is cut to this size (or grown to it)
  };
  const Case cases[] = {
      // The windows after the cut are past the end: their pages raise SIGBUS.
      {"cut before the window being hashed", kSmallWindow, kSmallWindow / 2},
      {"cut inside the window being hashed", kSmallWindow, kSmallWindow + 5000},
      {"emptied", 0, 0},
      // Cut inside the last page: the mapping reads zeros there, no SIGBUS.
      {"cut inside the last page", 3 * kSmallWindow, size - 12},
      {"grown", 2 * kSmallWindow, size + 1000},
  };
  TempDir dir;
  const std::string path = dir.Sub("data");
  const std::string want_path = dir.Sub("want");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(path, data);
    const std::string after = c.new_size <= size ? data.substr(0, c.new_size) : data + Pattern(c.new_size - size);
    WriteFileOrDie(want_path, after);
    const MappedDigest got = HashInWindows(path, kSmallWindow, [&](uint64_t offset) {
      if (offset != c.at_window) return;
      if (c.new_size <= size) {
        std::filesystem::resize_file(path, c.new_size);
      } else {
        std::ofstream(path, std::ios::binary | std::ios::app) << after.substr(size);
      }
    });
    EXPECT_EQ(got.digest, Sha256SumOf(want_path));
  }
}

TEST(Sha256File, ReadsFilesThatCannotBeMapped) {
  // A sysfs attribute states 4096 bytes, holds fewer and refuses mmap; a
  // /proc file states 0 bytes and holds some.
  const std::string paths[] = {"/sys/devices/system/cpu/online", "/proc/" + std::to_string(::getpid()) + "/cmdline"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    if (::access(path.c_str(), R_OK) != 0) continue;  // no sysfs in this container
    const MappedDigest got = HashInWindows(path, kSmallWindow);
    EXPECT_EQ(got.digest, Sha256SumOf(path));
    EXPECT_TRUE(got.windows.empty());
  }
}

}  // namespace
}  // namespace image::testing
