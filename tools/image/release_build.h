// Building, verifying and storing one release binary, and the release of
// both Linux targets (the `build-all` command in cli.h).
#pragma once

#include <string>
#include <string_view>

#include "errors.h"
#include "receipt.h"
#include "run_context.h"

namespace image {

/// Module path of the released program; its version variables live in the
/// package at this path followed by "/internal/buildinfo".
inline constexpr std::string_view releasedModulePath = "example.com/plinthcove";

/// One build request.
struct BuildTarget {
  std::string GOOS;    // only "linux"
  std::string GOARCH;  // "amd64" or "arm64"
  std::string Output;  // path of the binary; a relative one is taken from the current directory
};

/// Builds ./cmd/plinthcove of the repository around the current directory
/// for `target`, stamped with the derived source version, verifies it with
/// VerifyStatic and stores it at target.Output (mode 0755, one rename) with
/// its receipt file beside it. Returns the completed receipt. Errors begin
/// with "image: " ("image: nil context", "image: unsupported target %s/%s",
/// "image: go build %s/%s: <cause>: <toolchain output>", ...). A binary
/// reaches Output only after it was built and verified.
Result<BinaryReceipt> Build(const RunContext* ctx, const BuildTarget& target);

}  // namespace image
