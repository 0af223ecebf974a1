// The statements a signed release attaches to its images, made from what
// was verified: for each platform image an SBOM and a provenance statement
// about its manifest and its binary (attest/release_statements.h), and for
// the image index a statement that lists the platform images.
//
// Beside the binary's build information and its receipt, the statements say:
// - the SBOM's commit time (metadata.timestamp): the binary's vcs.time build
//   setting; without one, the image configuration's "created" when that is a
//   time in UTC (IsUtcTimestamp); else none;
// - the provenance's source repository: GITHUB_SERVER_URL + "/" +
//   GITHUB_REPOSITORY when both are set, else the image configuration's
//   label "org.opencontainers.image.source" (scripts/release.sh sets it),
//   else none, which the provenance refuses;
// - its ref: GITHUB_REF when set; else, the receipt's version taken without
//   a final ".dirty", the full commit when that is the commit's first 12
//   characters (build-all's version of a commit without a tag), else
//   "refs/tags/<that version>" (build-all's version is then the tag at HEAD);
// - its builder: ReleaseBuilderId of GITHUB_SERVER_URL and
//   GITHUB_WORKFLOW_REF;
// - whether the tree was dirty: the receipt's version ends in ".dirty" (how
//   build-all marks a tree with changes), stated beside the ref, which is
//   then only where the source came from;
// - in CI, the run that built (the provenance's runDetails.metadata
//   invocationId): GITHUB_SERVER_URL/GITHUB_REPOSITORY/actions/runs/
//   GITHUB_RUN_ID/attempts/GITHUB_RUN_ATTEMPT (the attempt 1 when unset);
// - the SBOM's tool: kReleaseToolName at kReleaseToolVersion.
// Nothing in them depends on the clock: the same commit and environment make
// the same statements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/in_toto_statement.h"
#include "attest/release_statements.h"
#include "base/digest.h"
#include "base/errors.h"
#include "elf/go_build_info.h"
#include "oci/oci_layout.h"
#include "release/receipt.h"

namespace image {

/// The label of an image configuration that names the source repository.
inline constexpr std::string_view kImageSourceLabel = "org.opencontainers.image.source";

/// The tool as the SBOMs it makes name it (metadata.tools).
inline constexpr std::string_view kReleaseToolName = "image";
inline constexpr std::string_view kReleaseToolVersion = "1.3.0";

/// The CI variables the statements read, each nullopt when unset or empty.
struct ReleaseCiEnvironment {
  std::optional<std::string> ref;           // GITHUB_REF
  std::optional<std::string> server_url;    // GITHUB_SERVER_URL
  std::optional<std::string> repository;    // GITHUB_REPOSITORY
  std::optional<std::string> workflow_ref;  // GITHUB_WORKFLOW_REF
  std::optional<std::string> run_id = std::nullopt;       // GITHUB_RUN_ID
  std::optional<std::string> run_attempt = std::nullopt;  // GITHUB_RUN_ATTEMPT
};

/// The six variables as this process has them.
ReleaseCiEnvironment ReadReleaseCiEnvironment();

/// A verified platform image of the release, as its statements describe it.
struct PlatformRelease {
  std::string repository;    // the repository's full name, "registry.example.com/team/plinthcove"
  std::string architecture;  // "amd64"
  Digest manifest;           // the platform manifest's digest
  BinaryReceipt receipt;     // the receipt the binary was verified against
  BuildInformation build;    // the binary's
  ImageConfiguration config;
};

/// The commit time of the binary with build information `build` in an image
/// of configuration `config`, as the header says; "" for none.
std::string ReleaseCommitTime(const BuildInformation& build, const ImageConfiguration& config);

/// The source repository's URI, as the header says; "" for none.
std::string ReleaseSourceRepository(const ReleaseCiEnvironment& ci, const ImageConfiguration& config);

/// The Git ref the binary of `receipt` was built from, as the header says.
std::string ReleaseSourceRef(const ReleaseCiEnvironment& ci, const BinaryReceipt& receipt);

/// The URL of the CI run, as the header says; "" outside CI.
std::string ReleaseInvocationId(const ReleaseCiEnvironment& ci);

/// The release that `image` is part of, as its provenance and the index
/// statement state it: the receipt's version and commit, the source
/// repository, ref and builder as the header says. Errors: "SLSA provenance:
/// no source repository: ..." (saying how to give one) when there is none.
Result<ReleaseIdentity> ReleaseIdentityOf(const PlatformRelease& image, const ReleaseCiEnvironment& ci);

/// A platform image's two statements, about the same two subjects.
struct PlatformStatements {
  InTotoStatement sbom;
  InTotoStatement provenance;
};

/// The statements of `image`: the SBOM (EncodeCycloneDxSbom) and the
/// provenance (EncodeSlsaProvenance) of its binary, whose name, SHA-256,
/// version and commit are the receipt's, as PlatformSbomStatement and
/// PlatformProvenanceStatement make them. Errors: theirs ("SBOM: ...",
/// "SLSA provenance: ...", and the subjects' refusals).
Result<PlatformStatements> MakePlatformStatements(const PlatformRelease& image, const ReleaseCiEnvironment& ci);

/// The platform images of an index as its statement lists them: each entry
/// with a platform, as "os/architecture" with its digest, in index order.
std::vector<IndexPlatform> IndexPlatforms(const std::vector<Descriptor>& entries);

}  // namespace image
