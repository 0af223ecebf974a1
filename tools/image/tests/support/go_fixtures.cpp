/*
 * Builds test executables on demand and caches them on disk. FixturePath looks in a per-process
 * map first and then calls Build, which turns the fixture into a recipe, hashes the recipe's key
 * text into a directory name and takes the cache lock. Under that lock a "done" or "failed" marker
 * settles the matter at once; otherwise the sources are written, committed to Git if the recipe
 * asks for it, and compiled. The marker is written last, so a directory without one counts as
 * unfinished.
 */
#include "go_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/sha256.h"
#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

// The linker's -X flag can set note because it is a package-level string variable with a constant
// initial value.
constexpr char kGoMain[] = R"(package main

import "fmt"

var note = "none"

func main() { fmt.Println("fixture", note) }
)";

// The #include comment must stay directly above import "C": cgo reads it as the preamble, and a
// blank line between them would detach it.
constexpr char kCgoMain[] = R"(package main

// #include <stdlib.h>
import "C"

import "fmt"

func main() { fmt.Println("fixture", C.abs(-1)) }
)";

constexpr char kCMain[] = "#include <stdio.h>\nint main(void) { puts(\"fixture\"); return 0; }\n";

constexpr char kGoMod[] = "module example.com/fixture\n\ngo 1.19\n";

// The files of the released program, relative to the repository root.
constexpr const char* kReleasedProgramFiles[] = {"go.mod", "cmd/plinthcove/main.go",
                                                 "internal/buildinfo/buildinfo.go"};

struct Recipe {
  std::string key_text;  // everything the result depends on
  std::string source_name;
  std::string source;
  bool go_module = false;
  bool released_program = false;  // this repository's program instead of the source above
  bool git = false;
  std::vector<std::string> env;
  std::vector<std::string> command;  // run in the source directory; output "out"
  bool optional = false;             // a failure skips instead of failing
};

Recipe RecipeFor(Fixture f) {
  Recipe r;
  r.go_module = true;
  r.source_name = "main.go";
  r.source = kGoMain;
  // The cases below replace entries 0 and 2 by index, so CGO_ENABLED and GOARCH must keep their
  // places.
  r.env = {"CGO_ENABLED=0", "GOOS=linux", "GOARCH=amd64", "GOPROXY=off", "GOWORK=off",
           "GOFLAGS="};
  switch (f) {
    case Fixture::kStaticAmd64:
      // No shell is involved: the flags are one argument, and the go command itself honours the
      // quotes around the blank. -buildvcs=false keeps out the state of any repository that
      // encloses the cache directory.
      r.command = {"go", "build", "-buildvcs=false", std::string("-ldflags=") + kFixtureLdflags,
                   "-o", "OUT", "."};
      break;
    case Fixture::kStaticArm64:
      r.env[2] = "GOARCH=arm64";
      r.command = {"go", "build", "-buildvcs=false", "-o", "OUT", "."};
      break;
    case Fixture::kStaticAmd64Git:
      r.git = true;
      // Leaves out -buildvcs=false, so that go can record the commit made in Build.
      r.command = {"go", "build", "-o", "OUT", "."};
      break;
    case Fixture::kCgoAmd64:
      r.source = kCgoMain;
      r.env[0] = "CGO_ENABLED=1";
      r.command = {"go", "build", "-buildvcs=false", "-o", "OUT", "."};
      r.optional = true;
      break;
    case Fixture::kStaticC:
      r.go_module = false;
      r.source_name = "main.c";
      r.source = kCMain;
      r.env.clear();
      r.command = {"gcc", "-static", "-O1", "-o", "OUT", "main.c"};
      r.optional = true;
      break;
    case Fixture::kStampedAmd64:
      r.released_program = true;
      r.command = {"go", "build", "-buildvcs=false", "-tags=netgo,osusergo",
                   std::string("-ldflags=") + kStampLdflags, "-o", "OUT", "./cmd/plinthcove"};
      break;
  }
  // Each text added here selects the cache directory, so a changed source, flag or Go version
  // leads to a new build instead of a stale binary.
  r.key_text = r.source;
  if (r.released_program) {
    for (const char* file : kReleasedProgramFiles) r.key_text.append("\n").append(ReadFileOrDie(RepoRoot() + "/" + file));
  }
  for (const auto& e : r.env) r.key_text.append("\n").append(e);
  for (const auto& c : r.command) r.key_text.append("\n").append(c);
  r.key_text += r.git ? "\ngit" : "";
  if (r.go_module) r.key_text.append("\n").append(GoToolchainVersion());
  return r;
}

}  // namespace

std::string FixtureCacheRoot() {
  std::string root = std::string(IMAGE_TEST_WORK_DIR) + "/fixtures";
  fs::create_directories(root);
  return root;
}

// Blocks until the current holder lets go. Each object opens the file anew, and flock treats such
// descriptors as rivals even within one process, so a thread must not nest two of these. O_CLOEXEC
// keeps the programs run during a build from inheriting the lock.
FixtureCacheLock::FixtureCacheLock() {
  fd_ = ::open((FixtureCacheRoot() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

FixtureCacheLock::~FixtureCacheLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Sets why only on failure and out only on success.
bool Run(const std::vector<std::string>& argv, const std::string& dir,
         const std::vector<std::string>& env, std::string* why, std::string* out = nullptr) {
  RunOptions options;
  options.dir = dir;
  options.env = EnvWith(env);
  options.timeout_seconds = 600;
  RunResult r = RunProgram(argv, options);
  if (r.exit_code != 0) {
    *why = argv[0] + " failed (" + std::to_string(r.exit_code) + "): " + r.err;
    return false;
  }
  if (out != nullptr) *out = r.out;
  return true;
}

std::string Build(Fixture f, std::string* why) {
  Recipe r = RecipeFor(f);
  const std::string dir = FixtureCacheRoot() + "/" + Sha256Hex(r.key_text).substr(0, 16);
  const std::string binary = dir + "/out/binary";
  // Taken before the markers are checked, so a process that waited here finds the finished result
  // and does not build again.
  FixtureCacheLock lock;
  if (fs::exists(dir + "/done")) return binary;
  // Replays the recorded message; the command is not tried again while this marker exists.
  if (fs::exists(dir + "/failed")) {
    *why = ReadFileOrDie(dir + "/failed");
    return "";
  }
  std::error_code ec;
  // Clears what an interrupted build left behind. An old src/.git, for example, could make the
  // commit below fail with nothing to commit.
  fs::remove_all(dir, ec);
  const std::string src = dir + "/src";
  fs::create_directories(src);
  fs::create_directories(dir + "/out");
  if (r.released_program) {
    for (const char* file : kReleasedProgramFiles) {
      fs::create_directories(fs::path(src + "/" + file).parent_path());
      WriteFileOrDie(src + "/" + file, ReadFileOrDie(RepoRoot() + "/" + file));
    }
  } else {
    WriteFileOrDie(src + "/" + r.source_name, r.source);
    if (r.go_module) WriteFileOrDie(src + "/go.mod", kGoMod);
  }
  // Fixed names and dates make the commit hash depend on the content alone, and the GIT_CONFIG
  // entries shut out the user's and the system's settings.
  std::vector<std::string> git_env = {
      "GIT_AUTHOR_NAME=Fixture",          "GIT_AUTHOR_EMAIL=fixture@example.com",
      "GIT_COMMITTER_NAME=Fixture",       "GIT_COMMITTER_EMAIL=fixture@example.com",
      "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z", "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z",
      "GIT_CONFIG_GLOBAL=/dev/null",      "GIT_CONFIG_NOSYSTEM=1"};
  if (r.git) {
    std::string revision;
    if (!Run({"git", "init", "-q"}, src, git_env, why) ||
        !Run({"git", "add", "."}, src, git_env, why) ||
        !Run({"git", "commit", "-q", "-m", "fixture"}, src, git_env, why) ||
        !Run({"git", "rev-parse", "HEAD"}, src, git_env, why, &revision)) {
      return "";
    }
    while (!revision.empty() && revision.back() == '\n') revision.pop_back();
    // Written before the "done" marker, so FixtureRevision can rely on it once the fixture has a
    // path.
    WriteFileOrDie(dir + "/revision", revision);
  }
  std::vector<std::string> command = r.command;
  // The recipe carries a placeholder because the real path contains the hash of the recipe's own
  // key text.
  for (auto& c : command) {
    if (c == "OUT") c = binary;
  }
  std::vector<std::string> env = r.env;
  if (r.git) env.insert(env.end(), git_env.begin(), git_env.end());
  if (!Run(command, src, env, why)) {
    // Only optional recipes record a failure. The others leave no marker, so the next call builds
    // afresh.
    if (r.optional) WriteFileOrDie(dir + "/failed", *why);
    return "";
  }
  WriteFileOrDie(dir + "/done", "");
  return binary;
}

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The mutex is held during the build, so other threads wait for the result. Failures are not kept
// in the map, and a later call goes back to Build.
std::string FixturePath(Fixture fixture, std::string* why) {
  std::lock_guard<std::mutex> guard(CacheMutex());
  static std::map<Fixture, std::string> built;
  auto it = built.find(fixture);
  if (it != built.end()) return it->second;
  std::string path = Build(fixture, why);
  if (!path.empty()) built[fixture] = path;
  return path;
}

std::string FixtureRevision() {
  std::string why;
  if (FixturePath(Fixture::kStaticAmd64Git, &why).empty()) return "";
  // Derives the directory just as Build does; the two expressions must change together.
  Recipe r = RecipeFor(Fixture::kStaticAmd64Git);
  return ReadFileOrDie(FixtureCacheRoot() + "/" + Sha256Hex(r.key_text).substr(0, 16) + "/revision");
}

// Runs the go command once per process, on first use; RecipeFor needs the answer for each Go
// fixture's key.
std::string GoToolchainVersion() {
  static std::string version = [] {
    RunResult r = RunProgram({"go", "env", "GOVERSION"});
    std::string v = r.out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }();
  return version;
}

}  // namespace image::testing
