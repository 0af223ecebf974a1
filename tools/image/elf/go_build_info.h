// Reading the Go build information block that the Go linker embeds in an
// executable: the toolchain version, the module list and the build settings.
//
// The block starts with the 14-byte magic "\xff Go buildinf:" at a 16-byte
// aligned address inside the ".go.buildinfo" section (or, without section
// headers, the first writable non-executable PT_LOAD segment). Byte 14 is the
// pointer size and byte 15 holds flags: bit 1 set means the two strings (the
// version and the module text) follow the 32-byte header inline, each as an
// unsigned LEB128 length and its bytes; otherwise bytes 16.. hold pointers to
// two Go string headers (data pointer, length), big-endian when bit 0 is set.
// The module text is framed by 16 bytes before and after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace image {

struct ModuleRecord {
  std::string path;
  std::string version;
  std::string checksum;  // empty for a two-column line
  std::shared_ptr<const ModuleRecord> replacement;  // null when not replaced
};

struct BuildInformation {
  std::string goVersion;
  std::string mainPath;
  ModuleRecord mainModule;
  std::vector<ModuleRecord> dependencies;
  std::vector<std::pair<std::string, std::string>> settings;  // in order, duplicates kept
};

/// Reads the Go build information of the executable at `path`. File-system
/// failures read "could not read Go build info: <cause>"; every other failure
/// "could not read Go build info from <path>: <message>", the message being
/// "unrecognized file format", "not a Go executable" or a parse failure (see
/// BuildInformationError).
Result<BuildInformation> readBuildInformation(const std::string& path);

struct ElfFile;

/// Reads the Go build information of the already opened and parsed `elf`,
/// from its own open file alone (nothing is opened by name), with the
/// messages of the path form; the path in them is the one the file was
/// opened by.
Result<BuildInformation> readBuildInformation(const ElfFile& elf);

/// Where readBuildInformation looks for the block in an ELF file, and through
/// how large a buffer it reads the addresses.
struct BuildInfoSearch {
  uint64_t start = 0;      // the first 16-byte boundary of the range
  uint64_t end = 0;        // one past the range's last address
  size_t buffer_size = 0;  // 1 MiB at most, and never above the range's length or the file's size
};

/// The search of `elf`: the addresses of its ".go.buildinfo" section or,
/// without one, of its first writable non-executable PT_LOAD segment. Errors:
/// "not a Go executable" (neither, an empty one, or one that holds no 16-byte
/// boundary) and "unrecognized file format" (its end overflows).
Result<BuildInfoSearch> PlanBuildInfoSearch(const ElfFile& elf);

/// The failure readBuildInformation reports for `cause`, met reading the file
/// at `path`: "could not read Go build info: <cause>" when an error of kind
/// kFileSystem stands anywhere in the chain of `cause` (its text names the
/// file), else "could not read Go build info from <path>: <cause>".
Error BuildInformationError(const std::string& path, const Error& cause);

}  // namespace image
