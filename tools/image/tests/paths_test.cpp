/*
 * Checks the path helpers against tables of input and expected text. The tests create no files, so
 * the results have to follow from the text alone.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string_view>

namespace image {
namespace {

struct PathCase {
  std::string_view input;
  std::string_view want;
};

TEST(JoinPath, CleansByTheLexicalRules) {
  // A .. cancels the name before it, vanishes at the root and is otherwise kept: a/../../b/../c
  // loses a and b and becomes ../c, while /../a becomes /a. Names such as ... and ..a are
  // ordinary.
  const PathCase cases[] = {
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/../../b", "/b"},
      {"..", ".."},
      {"../a/..", ".."},
      {"../../a", "../../a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/../../b/../c", "../c"},
      {"a//b/./c/..", "a/b"},
      {"abc/./../def", "def"},
      {"x/", "x"},
      {"a/b///", "a/b"},
      {"//a//b//", "/a/b"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
      {"a/./.b", "a/.b"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(JoinPath({c.input}), c.want);
  }
}

TEST(JoinPath, SkipsLeadingEmptyTextsAndCleans) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string_view want;
  };
  // If all parts are empty, the result is empty and not a dot. A later part with a leading slash
  // does not start over from the root: a and /b give a/b.
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"a", "b"}, "a/b"},
      {{"", "a"}, "a"},
      {{"", "/a"}, "/a"},
      {{"", "", "x/"}, "x"},
      {{"a", ""}, "a"},
      {{"a/", ""}, "a"},
      {{"/", ""}, "/"},
      {{"/", "a"}, "/a"},
      {{"a", "", "b"}, "a/b"},
      {{"a", "/b"}, "a/b"},
      {{"a", "../b"}, "b"},
      {{"a", "..", ".."}, ".."},
      {{"/a", "b/", "./c/"}, "/a/b/c"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (std::string_view p : c.parts) trace.append("[").append(p).append("]");
    SCOPED_TRACE(trace);
    EXPECT_EQ(JoinPath(c.parts), c.want);
  }
}

TEST(DirPart, TakesTheTextBeforeTheLastSlashCleaned) {
  // The text is cut first and cleaned afterwards: /a/../b/c becomes /a/../b and then /b. Without a
  // slash nothing is left, which gives a dot, even for .. itself.
  const PathCase cases[] = {
      {"", "."},
      {"x", "."},
      {"..", "."},
      {"/", "/"},
      {"/x", "/"},
      {"//x", "/"},
      {"x/", "x"},
      {"a/b", "a"},
      {"a/b/", "a/b"},
      {"a//b", "a"},
      {"/a/../b/c", "/b"},
      {"../x", ".."},
      {"./x", "."},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DirPart(c.input), c.want);
  }
}

TEST(BaseName, TakesTheLastElement) {
  // Trailing slashes are dropped but .. is not resolved, so a/../ gives .. and not a dot.
  const PathCase cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"x", "x"},
      {"x/", "x"},
      {"a/b", "b"},
      {"a/b//", "b"},
      {"/x", "x"},
      {".", "."},
      {"..", ".."},
      {"a/.", "."},
      {"a/../", ".."},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(BaseName(c.input), c.want);
  }
}

}  // namespace
}  // namespace image
