// Static verification of a release binary and verification of a stored
// binary against its receipt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "elf/go_build_info.h"
#include "release/receipt.h"
#include "sys/file_system.h"

namespace image {

/// The release identity that a binary's recorded linker flags stamp into the
/// released program's buildinfo package: the values of the -X definitions of
/// "<releasedModulePath>/internal/buildinfo.version" and ".commit". Each is
/// nullopt when the flags define no such variable.
struct ReleaseStamp {
  std::optional<std::string> version = std::nullopt;
  std::optional<std::string> commit = std::nullopt;

  bool operator==(const ReleaseStamp&) const = default;
};

/// The stamp of the last "-ldflags" build setting in `info` (the go command
/// records the flags there unless it builds with -trimpath). The value is
/// split into words as the go command splits it: at blanks (space, tab,
/// carriage return, line feed), a word that begins with ' or " running to the
/// next such quote, with no escapes; a quote inside a word is an ordinary
/// byte. A definition is "-X" or "--X" followed by the word "name=value", or
/// one word "-X=name=value" or "--X=name=value"; the name runs to the first
/// "=", only the exact two names count, and the last definition of a name
/// wins, as the linker applies them in order. A value that the go command
/// would refuse to split (an unterminated quote) stamps nothing. Cannot fail.
ReleaseStamp ReadReleaseStamp(const BuildInformation& info);

/// What the static verification of a binary finds: its receipt and the
/// release stamp of its build settings.
struct VerifiedBinary {
  BinaryReceipt receipt;
  ReleaseStamp stamp;
};

/// Checks that the already open `file` is a static Linux Go executable for
/// the Go architecture `wantArch` ("amd64" or "arm64"), built without cgo, and
/// describes it, with the messages of VerifyStatic in which `name` stands for
/// the path ("image: open ELF <name>: <cause>", "image: missing Go build
/// metadata: could not read Go build info from <name>: ..."); the file is
/// read under that name, whatever path it was opened by. The receipt's Path
/// is `name`, its Version empty and its GitCommit the binary's vcs.revision
/// ("unknown" without one). Everything comes from the open file, which is
/// closed at the end; it is read at offsets, never from its current position.
/// Nothing is written.
Result<VerifiedBinary> VerifyStaticFile(File file, std::string_view name, std::string_view wantArch);

/// Checks that the file at `path` is a static Linux Go executable for the
/// Go architecture `wantArch` ("amd64" or "arm64"), built without cgo, and
/// describes it. The receipt's Path is `path` unchanged, its Version empty and
/// its GitCommit the binary's vcs.revision ("unknown" without one). Errors
/// begin with "image: " (for example "image: open ELF <path>: <cause>"; a
/// named pipe fails there at once). The file is opened once: the ELF checks,
/// the build information and the digest all come from that one open file.
/// Nothing is written.
Result<BinaryReceipt> VerifyStatic(const std::string& path, std::string_view wantArch);

/// Compares the stored receipt `expected` with the binary that static
/// verification found (`actual`), whose file name the receipt must state as
/// `name`, and with the source commit `wantCommit`. In order: "image: receipt
/// path %q does not match %q" (the receipt's Path and `name`), "image:
/// receipt commit %q does not match %q" (its GitCommit and `wantCommit`),
/// "image: receipt version is empty"; where the binary is stamped, "image:
/// receipt version %q does not match %q stamped in the binary" and "image:
/// receipt commit %q does not match %q stamped in the binary"; then "image:
/// binary SHA-256 is %s, receipt requires %s" and "image: receipt metadata
/// does not match verified binary" (target, Go version, cgo, interpreter or
/// libraries).
Result<void> VerifyAgainstReceipt(const BinaryReceipt& expected, const VerifiedBinary& actual,
                                  std::string_view name, std::string_view wantCommit);

/// Checks the binary at `binaryPath` against the receipt stored at
/// `receiptPath` (ReadReceiptFile), the architecture `wantArch` and the source
/// commit `wantCommit`: the receipt is read first, then the binary verified
/// as by VerifyStatic and compared by VerifyAgainstReceipt with the binary's
/// base name. Errors begin with "image: ". Nothing is written.
Result<void> VerifyArtifact(const std::string& binaryPath, const std::string& receiptPath,
                            std::string_view wantArch, std::string_view wantCommit);

}  // namespace image
