// Child processes, shared by Git, the Go toolchain and credential helpers.
// No shell is ever involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/run_context.h"

namespace image {

/// Where a child's standard error goes.
enum class StderrMode {
  kDiscard,      // read and thrown away
  kPassThrough,  // the tool's own standard error
  kMerge,        // into the same capture as standard output, interleaved
};

struct ProcessRequest {
  /// Program name; looked up in PATH unless it contains "/".
  std::string program{};
  /// Arguments after the program name.
  std::vector<std::string> args{};
  /// Working directory; empty means the tool's own.
  std::string dir{};
  /// Environment list before reduction (last entry of a name wins, in its
  /// place; entries without "=" kept; empty entries dropped). nullopt means
  /// the tool's own environment, reduced the same way.
  std::optional<std::vector<std::string>> env{};
  /// Bytes for standard input; nullopt means the null device.
  std::optional<std::string> stdin_data{};
  StderrMode stderr_mode = StderrMode::kDiscard;
  /// The most bytes of captured output accepted; 0: no limit. A child that
  /// writes more is killed and the run fails with "<program> output larger
  /// than N bytes".
  uint64_t max_output = 0;
};

struct ProcessOutput {
  /// Captured standard output (and standard error with kMerge).
  std::string output;
  /// Set when the child did not exit with status 0: "exit status 2",
  /// "signal: killed", "signal: segmentation fault (core dumped)".
  std::optional<Error> failure;
};

/// Looks `name` up in PATH (empty entry = current directory). Errors:
/// exec: "name": executable file not found in $PATH
/// exec: "name": cannot run executable found relative to current directory
Result<std::string> LookPath(const std::string& name);

/// Reduces an environment list by the rule described at ProcessRequest::env.
std::vector<std::string> ReduceEnvironment(const std::vector<std::string>& env);

/// Starts the child, drains its output while it runs and waits for it. Fails
/// when the child cannot be started (lookup failure or the system's reason,
/// "fork/exec path: ...", "pipe: ..."), when waiting for it fails ("wait:
/// ...") or when it writes more than request.max_output; a child that ran and
/// failed is reported in ProcessOutput::failure. Cancellation of `ctx` kills
/// the child; once `ctx` is interrupted no child is started ("fork/exec path:
/// operation canceled", ECANCELED). The system's failures are of kind kSystem
/// and carry their errno; the others are of kind kOther.
///
/// The child starts with every signal at its default action and none blocked,
/// and is killed (SIGKILL) when the thread that started it ends: since this
/// call returns only after the child has ended, that happens only when the
/// whole tool ends, however it ends.
Result<ProcessOutput> RunProcess(const RunContext& ctx, const ProcessRequest& request);

}  // namespace image
