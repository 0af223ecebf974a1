#include "release/release_build.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "release/binary_verification.h"
#include "release_support.h"
#include "sys/process.h"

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

// The receipt goes to a temporary file beside its path and is renamed into
// place: never written through what stands there, never seen half-written,
// and no temporary file left on any way out.
TEST(StoreReceiptFile, ReplacesWhatStandsThereInOneStep) {
  TempDir tmp;
  const std::string dir = tmp.Sub("out");
  fs::create_directories(dir);
  const std::string path = dir + "/r.json";
  const std::string elsewhere = tmp.Sub("elsewhere");
  struct Case {
    std::string name;
    std::function<void()> prepare;  // puts something at `path`
    mode_t umask;
    mode_t want_mode;
  } cases[] = {
      {"nothing there", [] {}, 022, 0644},
      {"nothing there, restrictive mask", [] {}, 077, 0600},
      {"a file keeps its mode", [&] { WriteFileOrDie(path, "old and longer than the new one", 0640); }, 022, 0640},
      {"a symbolic link is replaced",
       [&] {
         WriteFileOrDie(elsewhere, "elsewhere", 0600);
         fs::create_symlink(elsewhere, path);
       },
       022, 0644},
      {"a dangling symbolic link is replaced", [&] { fs::create_symlink(tmp.Sub("nothing"), path); }, 077, 0600},
  };
  const RunContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(elsewhere);
    c.prepare();
    ScopedUmask mask(c.umask);
    auto stored = StoreReceiptFile(ctx, path, "new");
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadFileOrDie(path), "new");
    EXPECT_EQ(PermissionBits(path), c.want_mode);
    EXPECT_EQ(testing::TemporaryFiles(dir), std::vector<std::string>{});
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(ReadFileOrDie(elsewhere), "elsewhere");
    }
  }
  EXPECT_FALSE(fs::exists(tmp.Sub("nothing")));
}

TEST(StoreReceiptFile, FailuresLeaveNoTemporaryFile) {
  TempDir tmp;
  const std::string dir = tmp.Sub("out");
  fs::create_directories(dir + "/r.json");
  const RunContext ctx;
  auto stored = StoreReceiptFile(ctx, dir + "/r.json", "new");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "open " + dir + "/r.json: is a directory");
  EXPECT_EQ(testing::TemporaryFiles(dir), std::vector<std::string>{});

  // A write that fails midway, in a child process with a file-size limit.
  const std::string path = dir + "/w.json";
  WriteFileOrDie(path, "old", 0640);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = StoreReceiptFile(RunContext(), path, std::string(100, 'x'));
    std::string text = r ? "stored" : r.error().message;
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(testing::MaskTemporaryNames(text), "write " + dir + "/.plinthcove-*: file too large");
  EXPECT_EQ(ReadFileOrDie(path), "old");
  EXPECT_EQ(testing::TemporaryFiles(dir), std::vector<std::string>{});

  // Once the run is interrupted nothing is created.
  const RunContext interrupted;
  EXPECT_TRUE(interrupted.Interrupt(std::chrono::milliseconds(0)));
  stored = StoreReceiptFile(interrupted, path, "new");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "createtemp " + dir + "/.plinthcove-*: operation canceled");
  EXPECT_EQ(stored.error().kind, ErrorKind::kFileSystem);
  EXPECT_EQ(FindErrno(stored.error()), ECANCELED);
  EXPECT_EQ(ReadFileOrDie(path), "old");
  EXPECT_EQ(testing::TemporaryFiles(dir), std::vector<std::string>{});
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
  // A receipt path that is a symbolic link to a file elsewhere: the link is
  // replaced, the file it names stays as it is.
  const std::string elsewhere = repo.temp().Sub("elsewhere.json");
  WriteFileOrDie(elsewhere, "not the receipt", 0600);
  fs::create_symlink(elsewhere, dist + "/plinthcove-linux-arm64.receipt.json");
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
  EXPECT_FALSE(fs::is_symlink(dist + "/plinthcove-linux-arm64.receipt.json"));
  EXPECT_EQ(ReadFileOrDie(elsewhere), "not the receipt");
  EXPECT_EQ(PermissionBits(elsewhere), 0600u);
  RunResult run = RunProgram({dist + "/plinthcove-linux-amd64"});
  EXPECT_EQ(run.out, "plinthcove v1.0.0 commit=" + head + " dirty=false\n");
}

// One run stores one version: when the first binary stored makes the work
// tree dirty (an output directory inside it that Git does not ignore), the
// second target's version differs from the run's and the release stops
// before anything of that target is built or written. An ignored or outside
// output directory leaves the tree as it was. The toolchain runs behind a
// wrapper on PATH that notes the architecture of each build.
TEST(BuildAll, StopsWhenTheOutputChangesTheSourceVersion) {
  auto go = LookPath("go");
  ASSERT_TRUE(go.has_value()) << go.error().message;
  struct Case {
    std::string name;
    std::string gitignore{};  // committed before the run; empty: none
    bool outside = false;   // the output directory outside the work tree
    bool refused = false;   // arm64 refused
  };
  const Case cases[] = {
      {.name = "inside the tree, not ignored", .refused = true},
      {.name = "ignored by .gitignore", .gitignore = "/out/\n"},
      {.name = "outside the work tree", .outside = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    if (!c.gitignore.empty()) {
      WriteFileOrDie(repo.root() + "/.gitignore", c.gitignore);
      repo.Git({"add", ".gitignore"});
      repo.Git({"commit", "-q", "-m", "ignore out"});
    }
    const std::string version = repo.Head().substr(0, 12);
    const std::string out = c.outside ? repo.temp().Sub("out") : repo.root() + "/out";
    const std::string bin = repo.temp().Sub("bin");
    const std::string log = repo.temp().Sub("go.log");
    fs::create_directories(bin);
    WriteFileOrDie(bin + "/go", "#!/bin/sh\necho \"$GOARCH\" >> \"$GO_LOG\"\nexec \"$REAL_GO\" \"$@\"\n", 0755);
    RunOptions options;
    options.dir = repo.root();
    options.env = repo.Env({"PATH=" + bin + ":" + std::string(std::getenv("PATH")), "GO_LOG=" + log, "REAL_GO=" + *go});
    RunResult r = RunImage({"build-all", "--output", c.outside ? out : "out"}, options);
    EXPECT_EQ(ReadFileOrDie(log), c.refused ? "amd64\n" : "amd64\narm64\n");
    const std::string amd64_line = "plinthcove-linux-amd64 linux/amd64 " + version + "\n";
    if (c.refused) {
      EXPECT_EQ(r.out, amd64_line);
      EXPECT_EQ(r.err, "image: source version changed during the release: " + version + " at the start, " + version +
                           ".dirty for linux/arm64; the output directory changes the source state and must be ignored "
                           "by Git or lie outside the work tree\n");
      EXPECT_EQ(r.exit_code, 1);
    } else {
      EXPECT_EQ(r.out, amd64_line + "plinthcove-linux-arm64 linux/arm64 " + version + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exit_code, 0);
    }
    std::vector<std::string> want_entries = {"plinthcove-linux-amd64", "plinthcove-linux-amd64.receipt.json"};
    if (!c.refused) {
      want_entries.push_back("plinthcove-linux-arm64");
      want_entries.push_back("plinthcove-linux-arm64.receipt.json");
    }
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(out)) entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, want_entries);
    for (const std::string arch : {"amd64", "arm64"}) {
      const std::string binary = out + "/plinthcove-linux-" + arch;
      if (!fs::exists(binary)) continue;
      EXPECT_EQ(ReadFileOrDie(binary + ".receipt.json"), WantReceiptFile(binary, arch, repo.Head(), version));
    }
  }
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

// A `go` stand-in that records its process id in $GO_STANDIN_PID and then
// keeps writing to the path after -o, a line every 20 ms, until it is killed.
std::string SlowGoOnPath(const std::string& bin) {
  fs::create_directories(bin);
  WriteFileOrDie(bin + "/go",
                 "#!/bin/sh\n"
                 "while [ $# -gt 0 ]; do\n"
                 "  if [ \"$1\" = -o ]; then out=$2; fi\n"
                 "  shift\n"
                 "done\n"
                 "echo $$ > \"$GO_STANDIN_PID.new\" && mv \"$GO_STANDIN_PID.new\" \"$GO_STANDIN_PID\"\n"
                 "while :; do echo building >> \"$out\"; sleep 0.02; done\n",
                 0755);
  return "PATH=" + bin + ":" + std::string(std::getenv("PATH"));
}

// Waits for the stand-in to record its process id; -1 after 60 seconds.
pid_t StandInPid(const std::string& pid_file) {
  if (!testing::WaitUntil([&] { return fs::exists(pid_file); }, 60)) return -1;
  return static_cast<pid_t>(std::stol(ReadFileOrDie(pid_file)));
}

// SIGINT, SIGTERM or SIGHUP during a build: the tool kills the toolchain,
// removes its temporary file and ends by the same signal, printing nothing.
TEST(BuildAll, InterruptKillsTheBuildRemovesItsFileAndEndsByTheSignal) {
  GitRepo repo;
  const std::string path_entry = SlowGoOnPath(repo.temp().Sub("bin"));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    const std::string out = repo.temp().Sub(std::string("out-") + ::sigabbrev_np(sig));
    const std::string pid_file = repo.temp().Sub(std::string("go-") + ::sigabbrev_np(sig));
    RunOptions options;
    options.dir = repo.root();
    options.env = repo.Env({path_entry, "GO_STANDIN_PID=" + pid_file});
    testing::BackgroundProgram tool({testing::ImageBinary(), "build-all", "--output", out}, options);
    ASSERT_GT(tool.pid(), 0);
    const pid_t go = StandInPid(pid_file);
    ASSERT_GT(go, 0) << tool.Stderr();
    // The stand-in has begun writing into the temporary file.
    EXPECT_TRUE(testing::WaitUntil([&] { return !testing::TemporaryFiles(out).empty(); }, 10));
    ASSERT_EQ(::kill(tool.pid(), sig), 0);
    std::optional<int> status = tool.Wait(20);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << "wait status " << *status;
    EXPECT_EQ(tool.Stderr(), "");
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(go); }, 5));
    // Past the stand-in's next write, had it lived.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(testing::TemporaryFiles(out), std::vector<std::string>{});
    ::kill(go, SIGKILL);
  }
}

// A tool killed outright cannot clean up, but its child dies with it.
TEST(BuildAll, KillingTheToolKillsTheBuild) {
  GitRepo repo;
  const std::string pid_file = repo.temp().Sub("go-pid");
  RunOptions options;
  options.dir = repo.root();
  options.env = repo.Env({SlowGoOnPath(repo.temp().Sub("bin")), "GO_STANDIN_PID=" + pid_file});
  testing::BackgroundProgram tool({testing::ImageBinary(), "build-all"}, options);
  ASSERT_GT(tool.pid(), 0);
  const pid_t go = StandInPid(pid_file);
  ASSERT_GT(go, 0) << tool.Stderr();
  ASSERT_EQ(::kill(tool.pid(), SIGKILL), 0);
  ASSERT_TRUE(tool.Wait(20).has_value());
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(go); }, 5));
  ::kill(go, SIGKILL);
}

}  // namespace
}  // namespace image
