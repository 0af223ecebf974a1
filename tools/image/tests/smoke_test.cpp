/*
 * Runs the tool with no arguments and pins its exit status, its empty standard output and its
 * exact usage line.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace image::testing {
namespace {

TEST(Entry, NoArgumentsPrintsUsageAndFails) {
  RunResult r = RunImage({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "image: usage: image <build-all|verify-static|verify-artifact|verify-index|publish-oci|verify-release|copy-release>\n");
}

}  // namespace
}  // namespace image::testing
