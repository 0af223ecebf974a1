/*
 * Builds throw-away Git repositories and the environment that Git and Go run in, so that results
 * do not depend on the machine's settings. The GitRepo constructor copies sources out of the
 * repository under test and commits them through Git(), which takes its environment from Env().
 * Env() layers the caller's changes over ReleaseEnvChanges() and passes the list to EnvWith(),
 * where a later change to a name replaces an earlier one. ScopedProcessState instead changes the
 * test process itself and puts it back.
 */
#include "release_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

namespace image::testing {
namespace {

namespace fs = std::filesystem;

// GOCACHE and GOPATH as the toolchain sees them with the inherited
// environment, so tests share the machine's warm build cache.
const std::vector<std::string>& GoLocations() {
  // The static runs the lambda on the first call only, so `go env` is spawned once per process.
  // When it fails the list is empty and no location is added.
  static const std::vector<std::string> kLocations = [] {
    std::vector<std::string> out;
    RunResult r = RunProgram({"go", "env", "GOCACHE", "GOPATH"});
    if (r.exit_code != 0) return out;
    size_t nl = r.out.find('\n');
    out.push_back("GOCACHE=" + r.out.substr(0, nl));
    // One value comes per line, in the order asked: for "/c\n/p\n" nl is 2, so the first entry
    // takes "/c" and rest is "/p\n" before its newline is dropped.
    std::string rest = r.out.substr(nl + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    out.push_back("GOPATH=" + rest);
    return out;
  }();
  return kLocations;
}

}  // namespace

std::vector<std::string> ReleaseEnvChanges(const std::string& home) {
  // The ceiling is two levels above `home`: for /w/t.abc/home it is /w, so Git does not walk up
  // into /w when it looks for a repository.
  std::vector<std::string> changes = {
      "HOME=" + home,
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_AUTHOR_NAME=Release Test",
      "GIT_AUTHOR_EMAIL=release@example.com",
      "GIT_COMMITTER_NAME=Release Test",
      "GIT_COMMITTER_EMAIL=release@example.com",
      "GIT_CEILING_DIRECTORIES=" + fs::path(home).parent_path().parent_path().string(),
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_INDEX_FILE",
      "GITHUB_SHA",
      "GITHUB_REF_TYPE",
      "GITHUB_REF_NAME",
      "GOFLAGS",
      "GOOS",
      "GOARCH",
      "CGO_ENABLED",
      "GOENV=off",
  };
  // Go derives its default locations from HOME, which is moved above, so the real ones have to be
  // named.
  for (const std::string& loc : GoLocations()) changes.push_back(loc);
  return changes;
}

// temp_ is declared before root_ and home_, so it exists when they call Sub().
GitRepo::GitRepo() : root_(temp_.Sub("repo")), home_(temp_.Sub("home")) {
  fs::create_directories(home_);
  fs::create_directories(root_ + "/cmd");
  fs::create_directories(root_ + "/internal");
  const std::string src = RepoRoot();
  fs::copy_file(src + "/go.mod", root_ + "/go.mod");
  fs::copy(src + "/cmd/plinthcove", root_ + "/cmd/plinthcove", fs::copy_options::recursive);
  fs::copy(src + "/internal/buildinfo", root_ + "/internal/buildinfo", fs::copy_options::recursive);
  Git({"init", "-q", "-b", "main"});
  Git({"add", "."});
  Git({"commit", "-q", "-m", "initial"});
}

std::vector<std::string> GitRepo::Env(const std::vector<std::string>& changes) const {
  std::vector<std::string> all = ReleaseEnvChanges(home_);
  all.insert(all.end(), changes.begin(), changes.end());
  return EnvWith(all);
}

std::string GitRepo::Git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"git", "-C", root_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = Env();
  RunResult r = RunProgram(argv, options);
  EXPECT_EQ(r.exit_code, 0) << "git failed: " << r.err;
  return r.out;
}

std::string GitRepo::Head() const {
  std::string out = Git({"rev-parse", "HEAD"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ScopedProcessState::ScopedProcessState(const std::vector<std::string>& changes, const std::string& dir,
                                       const std::optional<std::string>& pwd)
    : saved_dir_(fs::current_path().string()), env_(changes) {
  if (!dir.empty()) fs::current_path(dir);
  env_.Set("PWD", pwd);
}

// The body runs before the members are destroyed: the directory goes back first, then env_
// restores the variables, PWD included.
ScopedProcessState::~ScopedProcessState() { fs::current_path(saved_dir_); }

std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec` a directory that cannot be opened gives an empty range instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".plinthcove-")) out.push_back(name);
  }
  return out;
}

std::string MaskTemporaryNames(std::string text) {
  const std::string marker = ".plinthcove-";
  for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos)) {
    // Moving past the marker keeps the next search from finding it again. ".plinthcove-12x"
    // becomes ".plinthcove-*x", and a marker without digits still gets a "*".
    pos += marker.size();
    size_t end = pos;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(pos, end - pos, 1, '*');
  }
  return text;
}

}  // namespace image::testing
