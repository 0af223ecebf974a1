#include "sys/file_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

}  // namespace
}  // namespace image::testing
