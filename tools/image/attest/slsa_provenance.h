// The SLSA provenance v1 predicate of a release binary: how it was built
// (the project's build type, the source and the platform, the Go toolchain
// and flags, every module that went in) and by which builder. It holds no
// clock time, so the same build gives the same bytes.
//   {"buildDefinition":{
//      "buildType":"https://example.com/plinthcove/release/build-all/v1",
//      "externalParameters":{"repository":"<URI>","ref":"<ref>","dirty":false,"version":"<version>",
//                            "platform":"linux/amd64"},
//      "internalParameters":{"goVersion":"go1.22.1","cgo":false,"buildFlags":["-trimpath=true",...]},
//      "resolvedDependencies":[
//        {"uri":"git+<repository>","digest":{"gitCommit":"<commit>"}},
//        {"uri":"<purl>","name":"<module path>","annotations":{"goModuleSum":"h1:...","goModuleReplaces":"<path>@<version>"}},
//        ...]},
//    "runDetails":{"builder":{"id":"<URI>"},"metadata":{"invocationId":"<URI>"}}}
// "dirty" says whether the source tree had changes that no commit holds (the
// version then ends in ".dirty"): the ref and commit are then only where the
// source came from. "metadata" names the run that built, in CI only.
// The modules are resource descriptors: uri the package URL of the module
// that provided the code (module_purl.h; the replacement when replaced),
// name its path; the "h1:" sum is no digest of the descriptor's digest set
// (whose values are hex), so it goes in the free-form annotations, with the
// replaced module, when there is one. A local replacement has no package
// URL: its uri is "file:" and its directory as written, percent-encoded as
// the purl segments are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "elf/go_build_info.h"

namespace image {

inline constexpr std::string_view kSlsaProvenanceType = "https://slsa.dev/provenance/v1";

/// The build type of the release's binaries: the project's build-all.
inline constexpr std::string_view kReleaseBuildType = "https://example.com/plinthcove/release/build-all/v1";

/// The builder of a release made outside CI.
inline constexpr std::string_view kLocalBuilderId = "https://example.com/plinthcove/release/builder/local";

/// Whether `text` is a whole Git object name: 40 lower-case hex digits (64 in
/// a SHA-256 repository).
bool IsGitObjectName(std::string_view text);

/// The builder id of a run: GITHUB_SERVER_URL + "/" + GITHUB_WORKFLOW_REF
/// when both are set and not empty (for example
/// "https://github.com/org/repo/.github/workflows/release.yml@refs/tags/v1.4.0"),
/// else kLocalBuilderId. The caller reads the two variables.
std::string ReleaseBuilderId(const std::optional<std::string>& server_url,
                             const std::optional<std::string>& workflow_ref);

/// What the provenance says besides the binary's build information.
struct ProvenanceRelease {
  std::string repository;  // the source repository's URI, "https://github.com/org/plinthcove"
  std::string ref;         // the Git ref built, "refs/tags/v1.4.0" ("" when unknown)
  std::string commit;      // the commit built (the receipt's), 40 or 64 lower-case hex digits
  std::string version;     // the release version (the receipt's)
  std::string platform;    // "linux/amd64"
  std::string builder_id;  // ReleaseBuilderId's
  bool dirty = false;      // the source tree had uncommitted changes
  std::string invocation_id = {};  // the run that built ("" outside CI: no metadata)
};

/// The predicate above for the binary with build information `build`, its
/// build flags the settings whose key starts with "-", as "key=value", in the
/// binary's order; cgo whether CGO_ENABLED is "1". Compact; the same inputs
/// give the same bytes. Errors, each after "SLSA provenance: ": "no source
/// repository", "commit %q is not a Git object name (40 or 64 lower-case hex
/// digits)", "no platform", "no builder id".
Result<std::string> EncodeSlsaProvenance(const BuildInformation& build, const ProvenanceRelease& release);

/// A module as the provenance lists it.
struct ProvenanceModule {
  std::string uri;
  std::string name;
  std::string goModuleSum;       // "" when none
  std::string goModuleReplaces;  // "" when not replaced

  bool operator==(const ProvenanceModule&) const = default;
};

/// What verify-release reads from a provenance predicate.
struct ProvenanceFacts {
  std::string builder_id;
  std::string repository;
  std::string ref;
  bool dirty = false;
  std::string version;
  std::string platform;
  std::string goVersion;
  bool cgo = false;
  std::vector<std::string> buildFlags;
  std::string commit;  // the gitCommit of the source
  std::vector<ProvenanceModule> modules;

  bool operator==(const ProvenanceFacts&) const = default;
};

/// Reads a provenance predicate (one JSON object; members in any order,
/// matched as the JSON reader matches them; unknown members ignored).
/// Errors, each after "SLSA provenance: ": the JSON reader's message,
/// "buildType %q is not \"https://example.com/plinthcove/release/build-all/v1\"",
/// "no builder id", "the first resolved dependency is not the source (a
/// \"git+\" uri with a gitCommit digest)", "resolved dependency N has no uri"
/// and "resolved dependency N (%q) has no name" (N counting from 1, the
/// source being 1).
Result<ProvenanceFacts> DecodeSlsaProvenance(std::string_view predicate);

/// The modules of `build` as EncodeSlsaProvenance lists them, for comparing
/// with the ones a provenance holds.
std::vector<ProvenanceModule> ProvenanceModules(const BuildInformation& build);

}  // namespace image
