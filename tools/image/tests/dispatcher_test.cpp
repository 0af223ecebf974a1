/*
 * Runs the image tool with chosen argument lists and compares exit code, standard output and
 * standard error with exact texts, so a change of wording in a message fails here. Runs that are
 * meant to fail share one shape: exit code 1, nothing on standard output and one line on standard
 * error that starts with "image: ". The build-all test calls the command's function inside the
 * test process instead, because it needs an output stream that fails on purpose. The network tests
 * add an environment variable and, where an exchange must take place, a scripted loopback
 * registry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attest_fixtures.h"
#include "cli/cli.h"
#include "http_test_server.h"
#include "publish_support.h"
#include "release_support.h"
#include "test_support.h"

namespace image::testing {
namespace {

// One failing run. `want_err` is the whole of standard error with its final newline, and the loops
// assert exit code 1 and an empty standard output for each case, so a run that succeeds cannot be
// a row here.
struct DispatchCase {
  std::string name;
  std::vector<std::string> args;
  std::string want_err;
};

// The first argument must equal a command name byte for byte: case, a trailing blank or a
// shortened name make it unknown, and -h is looked up like any other word. Only an empty argument
// list gets the usage line; an empty string counts as an unknown command. The quoted name is
// escaped, so the bytes a, newline, b, 0xff come back as "a\nb\xff" on a single line.
TEST(Dispatcher, RejectsMissingAndUnknownCommands) {
  const DispatchCase cases[] = {
      {"no arguments", {},
       "image: usage: image <build-all|verify-static|verify-artifact|verify-index|publish-oci|verify-release|copy-release>\n"},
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

// One "image: " is put before whatever the command returned, even when that text already starts
// with it, hence the doubled prefix in two of the rows. Option errors name the option with a
// single dash however it was typed: --nosuch=1 is reported as -nosuch. Bad syntax is echoed as
// given.
TEST(Dispatcher, HandsOptionErrorsAndFailuresThroughUnchanged) {
  TempDir tmp;
  // Well-formed JSON, so the failure comes from the command's own check of schemaVersion and not
  // from parsing.
  const std::string old_schema = tmp.Sub("old.json");
  WriteFileOrDie(old_schema, R"({"schemaVersion": 1, "manifests": []})");
  // Parsing goes from left to right: in "--arch amd64 --commit" the first option has taken its
  // value, so the missing one is -commit's. After "--" a word with a dash is a file name, which is
  // why "-file" reaches the ELF reader.
  const DispatchCase cases[] = {
      {"short help", {"verify-index", "-h"}, "image: flag: help requested\n"},
      {"long help", {"verify-index", "--help"}, "image: flag: help requested\n"},
      {"help with a value", {"verify-index", "-help=x"}, "image: flag: help requested\n"},
      {"help before a positional", {"verify-index", "-h", "index.json"}, "image: flag: help requested\n"},
      {"undefined option", {"verify-index", "--nosuch=1", "index.json"},
       "image: flag provided but not defined: -nosuch\n"},
      {"bad syntax", {"verify-index", "---x"}, "image: bad flag syntax: ---x\n"},
      {"handler's own prefix kept", {"verify-index", old_schema},
       "image: image: OCI schemaVersion is 1, want 2\n"},
      {"help in another command", {"verify-static", "-h=x", "file"}, "image: flag: help requested\n"},
      {"help in a command with options", {"verify-artifact", "--help"}, "image: flag: help requested\n"},
      {"string option last", {"verify-static", "--arch"}, "image: flag needs an argument: -arch\n"},
      {"string option last after others", {"verify-artifact", "--arch", "amd64", "--commit"},
       "image: flag needs an argument: -commit\n"},
      {"three dashes", {"verify-static", "---arch", "amd64"}, "image: bad flag syntax: ---arch\n"},
      {"undefined option with value", {"verify-static", "--nosuch=1", "file"},
       "image: flag provided but not defined: -nosuch\n"},
      {"dash file after the terminator", {"verify-static", "--arch", "amd64", "--", "-file"},
       "image: image: open ELF -file: open -file: no such file or directory\n"},
  };
  RunOptions options;
  options.timeout_seconds = 30;
  // The relative name "-file" must not exist where the command runs; this directory holds old.json
  // alone.
  options.dir = tmp.path();
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunImage(c.args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want_err);
  }
}

TEST(Dispatcher, SuccessExitsZeroWithNothingOnStandardError) {
  const std::string index = std::string(IMAGE_SOURCE_DIR) + "/testdata/index.json";
  RunOptions options;
  options.timeout_seconds = 30;
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces of the second could not supply one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"verify-index", index},
                                               {"verify-index", "--", index}}) {
    SCOPED_TRACE(args.back());
    RunResult r = RunImage(args, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "OCI index contains linux/amd64 and linux/arm64\n");
    EXPECT_EQ(r.err, "");
  }
}

// build-all shows each stored binary as it goes, but a line that cannot be
// written does not stop the release: every line is attempted and both
// targets are stored.
TEST(BuildAllCommand, LineWriteFailureDoesNotStopTheRelease) {
  GitRepo repo;
  repo.Git({"tag", "v2.0.0"});
  // The command runs in this process, so its environment and directories are set on the process
  // itself and not through RunOptions.
  ScopedProcessState state(ReleaseEnvChanges(repo.home()), repo.root(), repo.root());
  class Broken : public OutputStream {
   public:
    Result<void> Write(std::string_view data) override {
      // Recorded before failing, so `attempted` shows each line the command tried to write, in
      // order.
      attempted += data;
      return Fail("write /dev/stdout: broken pipe");
    }
    std::string attempted;
  } out;
  // Reading standard input would give the command an error, as build-all has no use for it here.
  class NoInput : public InputStream {
   public:
    Result<std::string> ReadAll() override { return Fail("unexpected read"); }
  } in;
  const RunContext ctx;
  const std::string dir = repo.temp().Sub("out");
  const std::vector<std::string> args = {"--output", dir};
  auto r = RunBuildAll(ctx, args, out, in);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(out.attempted,
            "plinthcove-linux-amd64 linux/amd64 v2.0.0\n"
            "plinthcove-linux-arm64 linux/arm64 v2.0.0\n");
  for (const char* arch : {"amd64", "arm64"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/plinthcove-linux-" + arch + ".receipt.json")) << arch;
  }
}

// The commands that reach a registry take IMAGE_HTTP_TIMEOUT before they
// read anything else (a key, a layout), and a value that is no bound ends
// them at once; the other commands do not read it.
TEST(NetworkCommands, RefuseAnHttpTimeoutThatIsNoBoundFirst) {
  TempDir work;
  RunOptions run;
  run.dir = work.path();
  run.env = PublishEnv(work, {"IMAGE_HTTP_TIMEOUT=soon"});
  run.timeout_seconds = 30;
  // Never created: had a command read its key or layout first, the error would name this path and
  // not the variable.
  const std::string missing = work.Sub("missing");
  const std::vector<std::vector<std::string>> commands = {
      {"verify-release", "--key", missing, "127.0.0.1:1/team/app:v1"},
      {"verify-release", "--commit", "0123456789abcdef0123456789abcdef01234567", "127.0.0.1:1/team/app:v1"},
      {"publish-oci", missing, "127.0.0.1:1/team/app:v1"},
      {"publish-oci", "--all-platforms", missing, "127.0.0.1:1/team/app:v1"},
      {"publish-oci", "--all-platforms", "--sign-key", missing, missing, "127.0.0.1:1/team/app:v1"},
  };
  for (const std::vector<std::string>& args : commands) {
    // Each row needs at least two arguments for this label.
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = RunImage(args, run);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "image: IMAGE_HTTP_TIMEOUT \"soon\" is not a number of seconds from 0.001 to 86400\n");
  }
  // The same bad value is still set in `run`, so this success shows that the variable is not
  // checked for every command at start.
  RunResult index = RunImage({"verify-index", std::string(IMAGE_SOURCE_DIR) + "/testdata/index.json"}, run);
  EXPECT_EQ(index.exit_code, 0) << index.err;
}

// IMAGE_HTTP_TIMEOUT sets the stall bound of the command's exchanges: a
// registry whose answers stop after their head fails verify-release with
// that bound, after the request-level retry's three sends.
TEST(NetworkCommands, HttpTimeoutSetsTheStallBound) {
  TempDir work;
  // The key has to be readable for the run to get as far as the registry.
  ASSERT_TRUE(GeneratePrivateKey(work.Sub("release.key"), TestKeyKind::kEd25519));
  ASSERT_TRUE(WritePublicKey(work.Sub("release.key"), work.Sub("release.pub")));
  HttpTestServer registry;
  registry.SetHandler([](const RecordedRequest& r) {
    // The first probe succeeds, so the stall hits the manifest request alone; that is why the
    // request list ends with one GET /v2/ and three manifest GETs.
    if (r.target == "/v2/") return Respond(200);
    ScriptedResponse stalled = Respond(200, "{}", {{"Content-Type", "application/vnd.oci.image.index.v1+json"}});
    // The head goes out but no byte of the body, which makes this a stalled response and not a
    // missing one.
    stalled.stall_after = 0;
    return stalled;
  });
  RunOptions run;
  run.dir = work.path();
  // Half a second appears in the message as 500 ms, and three stalls of that length stay far below
  // the 30 seconds allowed for the run.
  run.env = PublishEnv(work, {"IMAGE_HTTP_TIMEOUT=0.5"});
  run.timeout_seconds = 30;
  const std::string reference = registry.Authority() + "/team/slow:v1";
  RunResult r = RunImage({"verify-release", "--key", work.Sub("release.pub"), reference}, run);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "image: verify release: index v1: GET \"http://" + registry.Authority() +
                       "/v2/team/slow/manifests/v1\": response stalled: nothing sent or received for 500 ms\n");
  EXPECT_EQ(registry.RequestLines(), (std::vector<std::string>{"GET /v2/", "GET /v2/team/slow/manifests/v1",
                                                                "GET /v2/team/slow/manifests/v1",
                                                                "GET /v2/team/slow/manifests/v1"}));
}

}  // namespace
}  // namespace image::testing
