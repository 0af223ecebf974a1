#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace image::testing {
namespace {

struct DispatchCase {
  std::string name;
  std::vector<std::string> args;
  std::string want_err;
};

TEST(Dispatcher, RejectsMissingAndUnknownCommands) {
  const DispatchCase cases[] = {
      {"no arguments", {},
       "image: usage: image <build-all|verify-static|verify-artifact|verify-index|publish-oci>\n"},
      {"short help option", {"-h"}, "image: unknown command \"-h\"\n"},
      {"long help option", {"--help"}, "image: unknown command \"--help\"\n"},
      {"option before command", {"-h", "verify-static"}, "image: unknown command \"-h\"\n"},
      {"case differs", {"Verify-Static"}, "image: unknown command \"Verify-Static\"\n"},
      {"empty", {""}, "image: unknown command \"\"\n"},
      {"abbreviation", {"verify"}, "image: unknown command \"verify\"\n"},
      {"trailing blank", {"build-all "}, "image: unknown command \"build-all \"\n"},
      {"control and invalid bytes", {"a\nb\xff"}, "image: unknown command \"a\\nb\\xff\"\n"},
  };
  RunOptions options;
  options.timeout_seconds = 30;
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunImage(c.args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want_err);
  }
}

}  // namespace
}  // namespace image::testing
