// How the attestations name a Go binary's modules: package URLs, the module
// that really provided a dependency's code (its replacement, if any), and the
// binary's recorded build settings.
//
// The package-URL rule, one for every Go module the tool names:
//   pkg:golang/<namespace>/<name>@<version>
// - the namespace is every segment of the module path but the last, the name
//   the last segment ("example.com/plinthcove" gives namespace "example.com"
//   and name "plinthcove"; a path of one segment has no namespace);
// - each segment and the version are percent-encoded: every byte but the
//   letters, digits and "-", ".", "_", "~" becomes "%" and two upper-case hex
//   digits (so "v2.0.0+incompatible" becomes "v2.0.0%2Bincompatible"); the
//   "/" between segments stays;
// - letters keep the case the module path is written in: Go module paths are
//   case-sensitive (the module proxy itself escapes upper case), so lowering
//   them would name another module;
// - without a version there is no "@" part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "elf/go_build_info.h"

namespace image {

/// `path` with each "/"-separated segment percent-encoded as a purl segment
/// is (the "/" kept).
std::string PercentEncodeSegments(std::string_view path);

/// The package URL of the Go module `path` at `version`, by the rule above.
std::string GoModulePurl(std::string_view path, std::string_view version);

/// The Go standard library of a binary built with Go `go_version` ("go1.22.1",
/// as the build information records it) as scanners match it: name
/// "stdlib", version the Go version's first word ("go1.22.1"), and the
/// package URL "pkg:golang/stdlib@" and that word without its "go"
/// ("pkg:golang/stdlib@1.22.1"; a word that does not start with "go", such as
/// a development toolchain's "devel", stays whole).
struct GoStdlib {
  std::string name;
  std::string version;
  std::string purl;
};
GoStdlib GoStandardLibrary(std::string_view go_version);

/// Whether a replacement's `path` names a directory rather than a module, by
/// the go command's rule: ".", "..", or a path that starts with "./", "../"
/// or "/" (or their Windows forms with "\\", or a drive letter).
bool IsDirectoryPath(std::string_view path);

/// The module that provided a dependency's code.
struct ResolvedModule {
  std::string path;      // the replacement's path when replaced (a directory for a local one)
  std::string version;   // the replacement's version; "" for a local replacement
  std::string sum;       // the "h1:" sum of the code built ("" when the binary records none)
  std::string purl;      // GoModulePurl(path, version); "" for a local replacement
  std::string replaces;  // "<path>@<version>" of the replaced module; "" when not replaced
  bool local = false;    // a directory replaced the module: nothing outside the build holds that code

  bool operator==(const ResolvedModule&) const = default;
};

/// `module` as built: itself, or its replacement with the original in
/// `replaces`. A replacement by a directory (IsDirectoryPath) is local: its
/// recorded version (the go command writes "(devel)") names nothing and is
/// dropped, and it has no package URL.
ResolvedModule ResolveModule(const ModuleRecord& module);

/// The value of the last build setting named `key` (the one the go command
/// applied), or nullopt when the binary records none.
std::optional<std::string> BuildSetting(const BuildInformation& info, std::string_view key);

}  // namespace image
