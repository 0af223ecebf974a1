// Helpers for the source-version and build tests: throw-away Git repositories
// holding a copy of the released program, a controlled environment for Git and
// the Go toolchain, and in-process scoping of the environment and directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace image::testing {

/// Environment changes ("NAME=value" sets, "NAME" unsets) that make Git and
/// Go independent of the machine: HOME in `home`, no system Git config, a
/// fixed author, no CI variables, no inherited GOOS/GOARCH/CGO_ENABLED/GOFLAGS,
/// the real GOCACHE and GOPATH, and repository discovery stopped at the test
/// work directory.
std::vector<std::string> ReleaseEnvChanges(const std::string& home);

/// A Git repository in a fresh TempDir holding go.mod, cmd/plinthcove and
/// internal/buildinfo of this repository, with one commit.
class GitRepo {
 public:
  GitRepo();
  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  TempDir& temp() { return temp_; }
  /// The environment for running the tool on this repository, with
  /// `changes` applied on top.
  std::vector<std::string> Env(const std::vector<std::string>& changes = {}) const;
  /// Runs git in the root; fails the test on a non-zero exit. Returns stdout.
  std::string Git(const std::vector<std::string>& args) const;
  /// Full commit of HEAD.
  std::string Head() const;

 private:
  TempDir temp_;
  std::string root_;
  std::string home_;
};

/// Sets environment variables ("NAME=value", or "NAME" to unset) and the
/// working directory for the lifetime of the object, restoring both after.
class ScopedProcessState {
 public:
  explicit ScopedProcessState(const std::vector<std::string>& changes, const std::string& dir = "",
                              const std::optional<std::string>& pwd = std::nullopt);
  ~ScopedProcessState();
  ScopedProcessState(const ScopedProcessState&) = delete;
  ScopedProcessState& operator=(const ScopedProcessState&) = delete;

 private:
  std::string saved_dir_;
  ScopedEnv env_;
};

/// Names in `dir` that start with ".plinthcove-" (left-over temporary files).
std::vector<std::string> TemporaryFiles(const std::string& dir);

/// Replaces the random number after each ".plinthcove-" in `text` with "*".
std::string MaskTemporaryNames(std::string text);

}  // namespace image::testing
