// The command front end: standard streams as seams, the command handlers and
// the dispatcher's `run`.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "run_context.h"

namespace image {

/// Standard output as a handler sees it.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  /// Writes `data` in a single write. The error is the write's own text.
  virtual Result<void> Write(std::string_view data) = 0;
};

/// Standard input as a handler sees it.
class InputStream {
 public:
  virtual ~InputStream() = default;
  /// Reads to the end. Error: "read /dev/stdin: ...".
  virtual Result<std::string> ReadAll() = 0;
};

using Args = std::span<const std::string>;

/// Handlers: the arguments after the command name.
Result<void> RunBuildAll(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunVerifyStatic(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunVerifyArtifact(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunVerifyIndex(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunPublishOci(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);

/// Dispatches on args[0] (the arguments after the program name) and returns
/// the handler's result unchanged.
Result<void> run(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);

}  // namespace image
