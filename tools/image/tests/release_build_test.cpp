#include "release_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "release_support.h"
#include "binary_verification.h"

namespace image {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::ReadFileOrDie;
using testing::RunImage;
using testing::RunOptions;
using testing::RunProgram;
using testing::RunResult;
using testing::ScopedProcessState;
using testing::TempDir;
using testing::WriteFileOrDie;

mode_t PermissionBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's file-creation mask for the lifetime of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// The receipt file that must stand beside `binary`: what VerifyStatic finds
// in it, with the name, commit and version of the release.
std::string WantReceiptFile(const std::string& binary, const std::string& arch, const std::string& commit,
                            const std::string& version) {
  auto receipt = VerifyStatic(binary, arch);
  EXPECT_TRUE(receipt.has_value()) << receipt.error().message;
  if (!receipt) return "";
  receipt->Path = fs::path(binary).filename().string();
  receipt->GitCommit = commit;
  receipt->Version = version;
  return EncodeReceiptFile(*receipt);
}

TEST(Build, RejectsBadRequestsBeforeAnythingElse) {
  const RunContext ctx;
  struct Case {
    std::string name;
    const RunContext* ctx;
    BuildTarget target;
    std::string want;
  } cases[] = {
      {"no context", nullptr, {"linux", "amd64", "/x/out"}, "image: nil context"},
      {"386", &ctx, {"linux", "386", "/x/out"}, "image: unsupported target linux/386"},
      {"capitalised OS", &ctx, {"Linux", "amd64", "/x/out"}, "image: unsupported target Linux/amd64"},
      {"wrong target and no output", &ctx, {"darwin", "arm64", ""}, "image: unsupported target darwin/arm64"},
      {"no output", &ctx, {"linux", "arm64", ""}, "image: output path is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Build(tc.ctx, tc.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, tc.want);
  }
}

// One amd64 build serves several checks: a relative Output taken from the
// current directory (not the root), a dirty tree stamped into the binary,
// inherited GOOS/GOARCH/CGO_ENABLED kept from the toolchain, and the
// permission bits under a restrictive file-creation mask.
TEST(Build, StoresVerifiedBinaryFromDirtyTreeAtRelativeOutput) {
  GitRepo repo;
  repo.Git({"tag", "v0.9.0"});
  const std::string head = repo.Head();
  WriteFileOrDie(repo.root() + "/notes.txt", "untracked\n");
  const std::string cwd = repo.root() + "/cmd";
  std::vector<std::string> env = testing::ReleaseEnvChanges(repo.home());
  for (const char* leak : {"CGO_ENABLED=1", "GOOS=darwin", "GOARCH=386"}) env.push_back(leak);
  ScopedProcessState state(env, cwd, cwd);
  ScopedUmask mask(077);

  const RunContext ctx;
  auto receipt = Build(&ctx, {"linux", "amd64", "rel/plinthcove-test"});
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message;
  const std::string output = cwd + "/rel/plinthcove-test";
  EXPECT_FALSE(fs::exists(repo.root() + "/rel"));
  EXPECT_EQ(receipt->Path, "plinthcove-test");
  EXPECT_EQ(receipt->GOOS, "linux");
  EXPECT_EQ(receipt->GOARCH, "amd64");
  EXPECT_EQ(receipt->Version, "v0.9.0.dirty");
  EXPECT_EQ(receipt->GitCommit, head);
  EXPECT_FALSE(receipt->CGOEnabled);
  EXPECT_EQ(ReadFileOrDie(output + ".receipt.json"), EncodeReceiptFile(*receipt));
  EXPECT_EQ(ReadFileOrDie(output + ".receipt.json"), WantReceiptFile(output, "amd64", head, "v0.9.0.dirty"));
  EXPECT_EQ(PermissionBits(output), 0755u);
  EXPECT_EQ(PermissionBits(output + ".receipt.json"), 0600u);
  EXPECT_EQ(PermissionBits(cwd + "/rel"), 0700u);
  EXPECT_EQ(testing::TemporaryFiles(cwd + "/rel"), std::vector<std::string>{});

  RunResult run = RunProgram({output});
  EXPECT_EQ(run.out, "plinthcove v0.9.0.dirty commit=" + head + " dirty=true\n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(Build, OutputThatIsADirectoryFailsAtTheRename) {
  GitRepo repo;
  const std::string out_dir = repo.temp().Sub("out");
  fs::create_directories(out_dir + "/plinthcove-linux-arm64");
  ScopedProcessState state(testing::ReleaseEnvChanges(repo.home()), repo.root(), repo.root());
  const RunContext ctx;
  auto receipt = Build(&ctx, {"linux", "arm64", out_dir + "/plinthcove-linux-arm64"});
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(testing::MaskTemporaryNames(receipt.error().message),
            "image: publish artifact: rename " + out_dir + "/.plinthcove-* " + out_dir +
                "/plinthcove-linux-arm64: file exists");
  EXPECT_EQ(testing::TemporaryFiles(out_dir), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(out_dir + "/plinthcove-linux-arm64.receipt.json"));
}

// The real toolchain cannot be made to emit a dynamically linked binary under
// CGO_ENABLED=0, so a stand-in `go` on PATH writes one (a copy of /bin/sh) to
// the path after -o: the verification must reject it before it reaches Output.
TEST(Build, RejectedBinaryNeverReachesOutput) {
  GitRepo repo;
  const std::string bin = repo.temp().Sub("bin");
  fs::create_directories(bin);
  WriteFileOrDie(bin + "/go",
                 "#!/bin/sh\n"
                 "while [ $# -gt 0 ]; do\n"
                 "  if [ \"$1\" = -o ]; then cp /bin/sh \"$2\"; exit 0; fi\n"
                 "  shift\n"
                 "done\n"
                 "exit 1\n",
                 0755);
  const std::string out_dir = repo.temp().Sub("out");
  fs::create_directories(out_dir);
  const std::string output = out_dir + "/plinthcove-linux-amd64";
  WriteFileOrDie(output, "old binary", 0755);
  WriteFileOrDie(output + ".receipt.json", "old receipt", 0644);
  std::vector<std::string> env = testing::ReleaseEnvChanges(repo.home());
  env.push_back("PATH=" + bin + ":" + std::string(std::getenv("PATH")));
  ScopedProcessState state(env, repo.root(), repo.root());

  const RunContext ctx;
  auto receipt = Build(&ctx, {"linux", "amd64", output});
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().message, "image: PT_INTERP is forbidden in a scratch binary");
  EXPECT_EQ(ReadFileOrDie(output), "old binary");
  EXPECT_EQ(ReadFileOrDie(output + ".receipt.json"), "old receipt");
  EXPECT_EQ(testing::TemporaryFiles(out_dir), std::vector<std::string>{});
}

TEST(BuildAll, ReleasesTagFromSymlinkedSubdirectory) {
  GitRepo repo;
  WriteFileOrDie(repo.root() + "/.gitignore", "/dist/\n");
  repo.Git({"add", ".gitignore"});
  repo.Git({"commit", "-q", "-m", "ignore dist"});
  repo.Git({"tag", "v1.0.0"});
  const std::string head = repo.Head();
  const std::string dist = repo.root() + "/dist";
  // An earlier release in place: the binary is replaced, the receipt keeps its mode.
  fs::create_directories(dist);
  WriteFileOrDie(dist + "/plinthcove-linux-amd64", "old binary", 0755);
  WriteFileOrDie(dist + "/plinthcove-linux-amd64.receipt.json", "{}", 0640);
  const std::string link = repo.temp().Sub("link");
  fs::create_directory_symlink(repo.root(), link);

  ScopedUmask mask(022);
  RunOptions options;
  options.dir = link + "/cmd/plinthcove";
  options.env = repo.Env({"PWD=" + link + "/cmd/plinthcove"});
  RunResult r = RunImage({"build-all"}, options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "plinthcove-linux-amd64 linux/amd64 v1.0.0\n"
            "plinthcove-linux-arm64 linux/arm64 v1.0.0\n");
  ASSERT_EQ(r.exit_code, 0);
  for (const std::string arch : {"amd64", "arm64"}) {
    SCOPED_TRACE(arch);
    const std::string binary = dist + "/plinthcove-linux-" + arch;
    EXPECT_EQ(ReadFileOrDie(binary + ".receipt.json"), WantReceiptFile(binary, arch, head, "v1.0.0"));
    EXPECT_EQ(PermissionBits(binary), 0755u);
    EXPECT_EQ(PermissionBits(binary + ".receipt.json"), arch == "amd64" ? 0640u : 0644u);
  }
  EXPECT_EQ(testing::TemporaryFiles(dist), std::vector<std::string>{});
  RunResult run = RunProgram({dist + "/plinthcove-linux-amd64"});
  EXPECT_EQ(run.out, "plinthcove v1.0.0 commit=" + head + " dirty=false\n");
}

// A stray word stops option parsing, so the --require-clean after it is
// ignored and the dirty tree builds.
TEST(BuildAll, DirtyTreeToAbsoluteOutputIgnoringStrayArguments) {
  GitRepo repo;
  const std::string short_head = repo.Head().substr(0, 12);
  WriteFileOrDie(repo.root() + "/go.mod", ReadFileOrDie(repo.root() + "/go.mod") + "\n");
  const std::string out = repo.temp().Sub("abs/out");
  RunOptions options;
  options.dir = repo.root();
  options.env = repo.Env();
  RunResult r = RunImage({"build-all", "--output", out, "stray", "--require-clean"}, options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "plinthcove-linux-amd64 linux/amd64 " + short_head + ".dirty\nplinthcove-linux-arm64 linux/arm64 " +
                       short_head + ".dirty\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(fs::exists(out + "/plinthcove-linux-arm64.receipt.json"));
  EXPECT_FALSE(fs::exists(repo.root() + "/dist"));
}

TEST(BuildAll, RequireCleanRefusesDirtySourceBeforeBuilding) {
  GitRepo repo;
  repo.Git({"tag", "v1.0.0"});
  WriteFileOrDie(repo.root() + "/untracked.txt", "x");
  RunOptions options;
  options.dir = repo.root();
  options.env = repo.Env();
  RunResult r = RunImage({"build-all", "--require-clean"}, options);
  EXPECT_EQ(r.err, "image: publication requires a clean source revision; derived version ends in .dirty\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(repo.root() + "/dist"));
}

// A tag named like a dirty version passes the first check; the receipt check
// then stops the release after amd64. The empty --output puts it in the root.
TEST(BuildAll, RequireCleanRejectsDirtyLookingReceipt) {
  GitRepo repo;
  repo.Git({"tag", "v3.dirty"});
  RunOptions options;
  options.dir = repo.root() + "/internal";
  options.env = repo.Env();
  RunResult r = RunImage({"build-all", "--output=", "--require-clean"}, options);
  EXPECT_EQ(r.err, "image: publication rejected dirty receipt for amd64\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_TRUE(fs::exists(repo.root() + "/plinthcove-linux-amd64.receipt.json"));
  EXPECT_EQ(ReadFileOrDie(repo.root() + "/plinthcove-linux-amd64.receipt.json"),
            WantReceiptFile(repo.root() + "/plinthcove-linux-amd64", "amd64", repo.Head(), "v3.dirty"));
  EXPECT_FALSE(fs::exists(repo.root() + "/plinthcove-linux-arm64"));
  EXPECT_EQ(testing::TemporaryFiles(repo.root()), std::vector<std::string>{});
}

TEST(BuildAll, FailuresStopTheReleaseAndLeaveNoTemporaryFiles) {
  GitRepo repo;
  TempDir bin;
  auto git = LookPath("git");
  ASSERT_TRUE(git.has_value());
  fs::create_symlink(*git, bin.Sub("git"));

  // Without go on PATH, a relative --output is taken from the root.
  RunOptions options;
  options.dir = repo.root() + "/cmd/plinthcove";
  options.env = repo.Env({"PATH=" + bin.path()});
  RunResult r = RunImage({"build-all", "--output", "../out"}, options);
  EXPECT_EQ(r.err, "image: image: go build linux/amd64: exec: \"go\": executable file not found in $PATH: \n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(fs::is_directory(repo.temp().Sub("out")));
  EXPECT_EQ(testing::TemporaryFiles(repo.temp().Sub("out")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(repo.root() + "/cmd/out"));

  // A file in the way of the output directory.
  WriteFileOrDie(repo.temp().Sub("file"), "x");
  options.env = repo.Env();
  r = RunImage({"build-all", "--output", repo.temp().Sub("file/sub")}, options);
  EXPECT_EQ(r.err, "image: image: create output directory: mkdir " + repo.temp().Sub("file") + ": not a directory\n");
  EXPECT_EQ(r.exit_code, 1);

  // A compilation error for arm64 only: the message ends with the
  // toolchain's output, and the amd64 pair stays, its line already printed.
  WriteFileOrDie(repo.root() + "/cmd/plinthcove/broken_arm64.go",
                 "package main\n\nfunc init() {\n\tundefinedCall()\n\tx := 1\n}\n");
  r = RunImage({"build-all"}, options);
  EXPECT_EQ(r.out, "plinthcove-linux-amd64 linux/amd64 " + repo.Head().substr(0, 12) + ".dirty\n");
  EXPECT_EQ(r.err,
            "image: image: go build linux/arm64: exit status 2: # example.com/plinthcove/cmd/plinthcove\n"
            "cmd/plinthcove/broken_arm64.go:4:2: undefined: undefinedCall\n"
            "cmd/plinthcove/broken_arm64.go:5:2: x declared but not used\n");
  EXPECT_EQ(r.exit_code, 1);
  const std::string dist = repo.root() + "/dist";
  EXPECT_TRUE(fs::exists(dist + "/plinthcove-linux-amd64"));
  EXPECT_TRUE(fs::exists(dist + "/plinthcove-linux-amd64.receipt.json"));
  EXPECT_FALSE(fs::exists(dist + "/plinthcove-linux-arm64"));
  EXPECT_FALSE(fs::exists(dist + "/plinthcove-linux-arm64.receipt.json"));
  EXPECT_EQ(testing::TemporaryFiles(dist), std::vector<std::string>{});
}

}  // namespace
}  // namespace image
