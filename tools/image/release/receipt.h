// BinaryReceipt: the record that describes one verified release binary, its
// two JSON forms (the indented file stored beside the binary and the compact
// line printed by verify-static) and the readers for stored receipts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace image {

/// Fields in the order of their JSON keys.
struct BinaryReceipt {
  std::string Path;                             // "path"
  std::string GOOS;                             // "goos"
  std::string GOARCH;                           // "goarch"
  std::string GitCommit;                        // "git_commit"
  std::string GoVersion;                        // "go_version"
  std::string Version;                          // "version"
  bool CGOEnabled = false;                      // "cgo_enabled"
  bool HasELFInterpreter = false;               // "has_elf_interpreter"
  std::vector<std::string> ImportedLibraries;   // "imported_libraries"
  std::string SHA256;                           // "sha256"

  bool operator==(const BinaryReceipt&) const = default;
};

/// The file form: "{", one indented "key": value line per field, "}" and a
/// final line feed. Cannot fail.
std::string EncodeReceiptFile(const BinaryReceipt& receipt);

/// The line form: the compact object followed by one line feed.
std::string EncodeReceiptLine(const BinaryReceipt& receipt);

/// Reads a stored receipt (either form). The whole input must be one JSON
/// value (an object, or null for an all-empty record). Keys match exactly,
/// then case-insensitively; unknown keys are skipped; later duplicates win.
/// The error's text is the JSON reader's description of the fault.
Result<BinaryReceipt> DecodeReceipt(std::string_view data);

/// Reads the receipt file at `path` (a named pipe too, read to its end) and
/// decodes it with DecodeReceipt. A file of more than 16 MiB is refused
/// without being read into memory. Errors: "image: read artifact receipt:
/// <cause>" (the file system's: "open path: ...", "read path: is a
/// directory", "read path: file larger than 16777216 bytes") and "image:
/// decode artifact receipt: <cause>" (DecodeReceipt's).
Result<BinaryReceipt> ReadReceiptFile(const std::string& path);

}  // namespace image
