// Static verification of a release binary and verification of a stored
// binary against its receipt.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "release/receipt.h"

namespace image {

/// Checks that the file at `path` is a static Linux Go executable for the
/// Go architecture `wantArch` ("amd64" or "arm64"), built without cgo, and
/// describes it. The receipt's Path is `path` unchanged, its Version empty and
/// its GitCommit the binary's vcs.revision ("unknown" without one). Errors
/// begin with "image: " (for example "image: open ELF <path>: <cause>"; a
/// named pipe fails there at once). The file is opened once: the ELF checks,
/// the build information and the digest all come from that one open file.
/// Nothing is written.
Result<BinaryReceipt> VerifyStatic(const std::string& path, std::string_view wantArch);

/// Checks the binary at `binaryPath` against the receipt stored at
/// `receiptPath`, the architecture `wantArch` and the source commit
/// `wantCommit`. Errors begin with "image: ". Nothing is written.
Result<void> VerifyArtifact(const std::string& binaryPath, const std::string& receiptPath,
                            std::string_view wantArch, std::string_view wantCommit);

}  // namespace image
