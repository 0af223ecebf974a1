// The repository root and the source version (tag or commit, and whether the
// work tree has changes) that a release build stamps into its binaries.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/run_context.h"

namespace image {

struct sourceVersion {
  /// Exact tag of HEAD (of several, the one a CI tag build names), the CI
  /// tag name, or the first 12 characters of the commit; in the Git case
  /// followed by ".dirty" when the tree has changes.
  std::string version;
  /// The full commit identifier.
  std::string commit;
  /// True only when Git reports changes (never in the CI fallback).
  bool dirty = false;

  bool operator==(const sourceVersion&) const = default;
};

/// The current directory: PWD when it is absolute and names the same
/// directory as "." (same device and inode), else the system's answer.
/// Error: the system's ("getwd: ...").
Result<std::string> CurrentDirectory();

/// The nearest directory, walking lexically upwards from the current
/// directory, that holds a "go.mod" entry. Error: "image: cannot find
/// repository go.mod", or the system's when the current directory is unknown.
Result<std::string> repositoryRoot();

/// Runs `git -C root args...` with standard error discarded and returns its
/// standard output trimmed. Error: "image: git <args>: <process failure>".
Result<std::string> gitOutput(const RunContext& ctx, const std::string& root,
                              const std::vector<std::string>& args);

/// The source version of the repository at `root`, from Git or, when Git
/// yields no commit, from GITHUB_SHA, GITHUB_REF_TYPE and GITHUB_REF_NAME.
/// From Git: rev-parse HEAD, describe --tags --exact-match HEAD, status.
/// When describe names a tag and GITHUB_REF_TYPE is "tag" with a
/// GITHUB_REF_NAME other than that tag (and free of what Git refuses in a
/// reference name), one more command (rev-parse --verify --quiet
/// refs/tags/<name>^{commit}, before status) asks whether the CI's tag
/// names HEAD too; if so, the CI's tag is the version.
/// Errors: "image: source has no Git metadata and GITHUB_SHA is unavailable",
/// "image: invalid Git commit %q", "image: git status ...: ...".
Result<sourceVersion> deriveVersion(const RunContext& ctx, const std::string& root);

}  // namespace image
