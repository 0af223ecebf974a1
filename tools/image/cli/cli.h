// The command front end: standard streams as seams, the seven command
// handlers (commands.cpp: build-all, verify-static, verify-artifact,
// verify-index, publish-oci, verify-release, copy-release) and the
// dispatcher's `run` (dispatcher.cpp). Domain files never include this
// header; the handlers are the only code that turns arguments into domain
// calls and domain results into standard output.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/run_context.h"
#include "release/receipt.h"

namespace image {

/// Standard output as a handler sees it.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  /// Writes all of `data`, writing again after a partial write until all of
  /// it is written or a write fails, which may leave a first part written.
  /// The error is the failed write's own text ("write /dev/stdout: ...").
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

/// Handlers: the arguments after the command name. Each parses its options,
/// checks its positional arguments (failing with its usage message), runs
/// the command and writes its success output.
Result<void> RunBuildAll(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunVerifyStatic(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunVerifyArtifact(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunVerifyIndex(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunPublishOci(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunVerifyRelease(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);
Result<void> RunCopyRelease(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);

/// Writes the receipt's line form to `out` in one call of Write; returns its
/// error.
Result<void> WriteReceiptLine(const BinaryReceipt& receipt, OutputStream& out);

/// Dispatches on args[0] (the arguments after the program name) and returns
/// the handler's result unchanged.
Result<void> run(const RunContext& ctx, Args args, OutputStream& out, InputStream& in);

}  // namespace image
