// Helpers shared by the tests: scratch directories, scoped environment
// changes and running the built `image` binary (or any program) with captured
// output.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace image::testing {

/// A fresh directory, removed (recursively) on destruction.
class TempDir {
 public:
  /// Under the build tree's test-work directory.
  TempDir();
  /// Where every user can reach it: under $TMPDIR (or /tmp when TMPDIR is
  /// unset or not searchable by every user), with mode 0755 so that a child
  /// running as another user can enter it wherever the checkout lives.
  static TempDir WorldReachable();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  TempDir(const std::string& parent, int mode);
  std::string path_;
};

/// Sets and unsets environment variables of this process; on destruction
/// every variable it touched gets back the value it had before the first
/// change (or is unset again).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  /// Applies `changes` ("NAME=value" sets, "NAME" unsets) in order.
  explicit ScopedEnv(const std::vector<std::string>& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  /// Sets `name` to `value`, or unsets it when `value` is nullopt.
  void Set(const std::string& name, const std::optional<std::string>& value);
  /// Applies one change in the form the constructor takes.
  void Apply(const std::string& change);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct RunResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string dir;                              // working directory; empty: inherit
  std::optional<std::vector<std::string>> env;  // nullopt: inherit
  std::optional<std::string> stdin_data;        // nullopt: /dev/null
  int timeout_seconds = 120;                    // killed after this
};

/// Runs `argv[0]` (a path, or a name looked up in PATH) with the arguments.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Runs the built `image` binary with `args`.
RunResult RunImage(const std::vector<std::string>& args, const RunOptions& options = {});

/// Writes `data` to `path` (creating or truncating it); aborts the test run on failure.
void WriteFileOrDie(const std::string& path, const std::string& data, int mode = 0644);
/// Reads `path` whole; aborts the test run on failure.
std::string ReadFileOrDie(const std::string& path);

/// The current environment with `changes` applied ("NAME=value" sets, "NAME" unsets).
std::vector<std::string> EnvWith(const std::vector<std::string>& changes);

/// The SHA-256 of the file at `path` as `sha256sum` reports it (64 hex
/// digits), an independent check of the tool's own hashing.
std::string Sha256SumOf(const std::string& path);

/// Path of the built `image` binary.
std::string ImageBinary();
/// Root of the repository the tool lives in.
std::string RepoRoot();

}  // namespace image::testing
