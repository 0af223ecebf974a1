// Helpers shared by the tests: scratch directories, scoped environment
// changes and running the built `image` binary (or any program) with captured
// output.
#pragma once

#include <sys/types.h>

#include <functional>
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

/// A program running in the background, started like RunProgram but with
/// SIGINT, SIGTERM, SIGHUP and SIGPIPE at their default actions (as a shell
/// starts a foreground job) and its standard error collected in a file.
/// Killed (SIGKILL) and waited for on destruction if still running.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  /// The process id, or -1 when it could not be started.
  pid_t pid() const { return pid_; }
  /// Waits up to `seconds` for the program to end and returns its wait
  /// status, or nullopt when it is still running then.
  std::optional<int> Wait(int seconds);
  /// What it wrote to standard error.
  std::string Stderr() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Calls `done` every 10 ms until it returns true or `seconds` have passed;
/// returns its last answer.
bool WaitUntil(const std::function<bool()>& done, int seconds);

/// Whether process `pid` has ended: it no longer exists or is a zombie.
bool ProcessGone(pid_t pid);

/// Runs `action`, which may open the named pipe `fifo` for reading. Should it
/// still run after `seconds`, a writer opens and closes the pipe until it
/// ends, and the result is "<blocked on the named pipe>" instead of its own.
std::string RunUnblockingFifo(const std::string& fifo, const std::function<std::string()>& action,
                              int seconds = 5);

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
