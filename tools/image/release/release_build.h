// Building, verifying and storing one release binary, and the release of
// both Linux targets behind `build-all`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/run_context.h"
#include "release/receipt.h"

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
/// its receipt file beside it (StoreReceiptFile). Returns the completed
/// receipt. Errors begin
/// with "image: " ("image: nil context", "image: unsupported target %s/%s",
/// "image: go build %s/%s: <cause>: <toolchain output>", ...). A binary
/// reaches Output only after it was built and verified.
Result<BinaryReceipt> Build(const RunContext* ctx, const BuildTarget& target);

/// Stores `data` as the file at `path` without ever writing through what
/// stands there: the data goes to a new temporary file beside it
/// (".plinthcove-<n>", as for the binary), which is renamed over `path`, so
/// a symbolic link at `path` is replaced and no reader sees a partial file.
/// The new file has mode 0644 less the file-creation mask, or the mode of the
/// regular file it replaces. The temporary file is removed on every failure.
/// Errors are the file system's: "open path: is a directory" for a directory
/// at `path`, those of creating the temporary file ("createtemp
/// <dir>/.plinthcove-*: file already exists", "createtemp
/// <dir>/.plinthcove-*: operation canceled", "open <temporary>: ..."), "chmod
/// ...", "write ...", "close ...", "rename <temporary> path: ...".
Result<void> StoreReceiptFile(const RunContext& ctx, const std::string& path, std::string_view data);

/// Releases linux/amd64, then linux/arm64, into `output_dir` ("/"-rooted as
/// given, else joined to the repository root) as "plinthcove-linux-<arch>",
/// each by Build. The root and source version are found first; with
/// `require_clean` a dirty version fails before anything is built ("publication
/// requires a clean source revision; derived version ends in .dirty") and a
/// stored receipt whose Version ends in ".dirty" fails after its target
/// ("publication rejected dirty receipt for %s"). Each target's build derives
/// the version again; when it differs from the one found first (the first
/// binary stored dirtied the work tree, for one), that target fails before
/// anything of it is written or built: "source version changed during the
/// release: %s at the start, %s for linux/%s; the output directory changes the
/// source state and must be ignored by Git or lie outside the work tree".
/// `on_stored` is called with each receipt once its binary and receipt file
/// are stored and checked. Other errors are those of repositoryRoot,
/// deriveVersion and Build, unchanged; the first one ends the release.
Result<void> ReleaseAllTargets(const RunContext& ctx, const std::string& output_dir, bool require_clean,
                               const std::function<void(const BinaryReceipt&)>& on_stored);

/// The targets of ReleaseAllTargets built into `output_dir` (absolute) for a
/// source the caller found at version `version` (with deriveVersion): each
/// target's build derives the version again and fails as ReleaseAllTargets'
/// does when it differs. Returns the stored receipts, amd64's then arm64's.
/// Errors: Build's and that one.
Result<std::vector<BinaryReceipt>> ReleaseTargetsOfVersion(const RunContext& ctx, const std::string& output_dir,
                                                           const std::string& version);

}  // namespace image
