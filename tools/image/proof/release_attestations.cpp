/*
 * Turns a verified platform image and a snapshot of CI variables into the SBOM and provenance
 * statements a release attaches. The process environment is read in one place, and the resulting
 * struct is passed down, so each derived fact depends on its arguments alone.
 * MakePlatformStatements settles the release's identity first, then encodes both documents and
 * wraps each around the same subjects; the first error ends it. For the repository and the ref, CI
 * values win over what the image or receipt says. IndexPlatforms stands apart and serves the index
 * statement.
 */
#include "proof/release_attestations.h"

#include <utility>

#include "attest/cyclonedx_sbom.h"
#include "attest/module_purl.h"
#include "attest/slsa_provenance.h"
#include "sys/file_system.h"

namespace image {
namespace {

// The characters of a commit that build-all takes as the version of a
// commit without a tag.
constexpr size_t kShortCommitLength = 12;
// What build-all appends to the version of a tree with changes.
constexpr std::string_view kDirtySuffix = ".dirty";

// Folding empty into unset lets callers test presence alone. Otherwise an empty server URL and
// repository would join to "/", which passes the empty-repository check in ReleaseIdentityOf.
std::optional<std::string> NonEmptyVariable(const char* name) {
  std::optional<std::string> value = Getenv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

ReleaseCiEnvironment ReadReleaseCiEnvironment() {
  // Filled by position: the order must match the fields of ReleaseCiEnvironment. All six have the
  // same type, so a swap would still compile.
  return {NonEmptyVariable("GITHUB_REF"),          NonEmptyVariable("GITHUB_SERVER_URL"),
          NonEmptyVariable("GITHUB_REPOSITORY"),   NonEmptyVariable("GITHUB_WORKFLOW_REF"),
          NonEmptyVariable("GITHUB_RUN_ID"),       NonEmptyVariable("GITHUB_RUN_ATTEMPT")};
}

std::string ReleaseCommitTime(const BuildInformation& build, const ImageConfiguration& config) {
  std::optional<std::string> time = BuildSetting(build, "vcs.time");
  // A present but empty setting counts as none and falls through to the configuration's time. A
  // non-empty one is returned as it stands, without the UTC test applied below.
  if (time && !time->empty()) return *time;
  if (IsUtcTimestamp(config.created)) return config.created;
  return {};
}

std::string ReleaseSourceRepository(const ReleaseCiEnvironment& ci, const ImageConfiguration& config) {
  // One variable without the other is not enough and falls back to the label. A label with an
  // empty value gives the same "" as a missing label.
  if (ci.server_url && ci.repository) return *ci.server_url + "/" + *ci.repository;
  auto label = config.labels.find(std::string(kImageSourceLabel));
  return label == config.labels.end() ? std::string() : label->second;
}

std::string ReleaseSourceRef(const ReleaseCiEnvironment& ci, const BinaryReceipt& receipt) {
  if (ci.ref) return *ci.ref;
  std::string_view version = receipt.Version;
  // Shortens only the view; the receipt keeps its suffix. So "v1.4.0.dirty" ends as
  // "refs/tags/v1.4.0".
  if (version.ends_with(kDirtySuffix)) version.remove_suffix(kDirtySuffix.size());
  const std::string& commit = receipt.GitCommit;
  // With commit "0123456789abcdef...", version "0123456789ab" yields the full commit. The length
  // test matters because substr returns a shorter string whole: a commit "abc" would otherwise
  // match a version "abc".
  if (commit.size() >= kShortCommitLength && version == commit.substr(0, kShortCommitLength)) return commit;
  return "refs/tags/" + std::string(version);
}

std::string ReleaseInvocationId(const ReleaseCiEnvironment& ci) {
  // Any missing part gives "" rather than a partial URL; only the attempt has a default, so run
  // "42" alone ends in "/actions/runs/42/attempts/1".
  if (!ci.server_url || !ci.repository || !ci.run_id) return {};
  return *ci.server_url + "/" + *ci.repository + "/actions/runs/" + *ci.run_id + "/attempts/" +
         ci.run_attempt.value_or("1");
}

Result<ReleaseIdentity> ReleaseIdentityOf(const PlatformRelease& image, const ReleaseCiEnvironment& ci) {
  const BinaryReceipt& receipt = image.receipt;
  // The version keeps its ".dirty" while the ref drops it, so `dirty` carries that fact next to a
  // ref that looks like an unchanged tree.
  ReleaseIdentity identity{.version = receipt.Version,
                           .repository = ReleaseSourceRepository(ci, image.config),
                           .ref = ReleaseSourceRef(ci, receipt),
                           .commit = receipt.GitCommit,
                           .dirty = std::string_view(receipt.Version).ends_with(kDirtySuffix),
                           .builder = ReleaseBuilderId(ci.server_url, ci.workflow_ref)};
  // Only the repository is checked here; the other fields are passed on as derived, even when
  // empty.
  if (identity.repository.empty()) {
    return Fail("SLSA provenance: no source repository: label the images " + std::string(kImageSourceLabel) +
                "=<repository URL> (scripts/release.sh does), or set GITHUB_SERVER_URL and GITHUB_REPOSITORY");
  }
  return identity;
}

Result<PlatformStatements> MakePlatformStatements(const PlatformRelease& image, const ReleaseCiEnvironment& ci) {
  // The operating system is fixed here, so "amd64" gives "linux/amd64"; IndexPlatforms takes it
  // from the index entry instead.
  const std::string platform = "linux/" + image.architecture;
  const std::string manifest = image.manifest.String();
  const BinaryReceipt& receipt = image.receipt;
  // Comes before any encoding, so a release without a source repository fails before its SBOM is
  // made.
  auto identity = ReleaseIdentityOf(image, ci);
  if (!identity) return Fail(identity.error());
  auto sbom = EncodeCycloneDxSbom(image.build, {.version = receipt.Version,
                                                .binary_name = receipt.Path,
                                                .binary_sha256 = receipt.SHA256,
                                                .manifest_digest = manifest,
                                                .timestamp = ReleaseCommitTime(image.build, image.config),
                                                .tool_name = std::string(kReleaseToolName),
                                                .tool_version = std::string(kReleaseToolVersion)});
  if (!sbom) return Fail(sbom.error());
  auto provenance = EncodeSlsaProvenance(image.build, {.repository = identity->repository,
                                                       .ref = identity->ref,
                                                       .commit = identity->commit,
                                                       .version = identity->version,
                                                       .platform = platform,
                                                       .builder_id = identity->builder,
                                                       .dirty = identity->dirty,
                                                       .invocation_id = ReleaseInvocationId(ci)});
  if (!provenance) return Fail(provenance.error());
  const PlatformSubjects subjects{image.repository, manifest, receipt.Path, receipt.SHA256};
  auto sbom_statement = PlatformSbomStatement(subjects, *sbom);
  if (!sbom_statement) return Fail(sbom_statement.error());
  auto provenance_statement = PlatformProvenanceStatement(subjects, *provenance);
  if (!provenance_statement) return Fail(provenance_statement.error());
  return PlatformStatements{std::move(*sbom_statement), std::move(*provenance_statement)};
}

std::vector<IndexPlatform> IndexPlatforms(const std::vector<Descriptor>& entries) {
  std::vector<IndexPlatform> platforms;
  for (const Descriptor& entry : entries) {
    // Entries without a platform are skipped, so the result can be shorter than `entries` and
    // positions in the two need not match. No entries, or none with a platform, gives an empty
    // list, not an error.
    if (!entry.platform) continue;
    platforms.push_back({entry.platform->os + "/" + entry.platform->architecture, entry.digest.String()});
  }
  return platforms;
}

}  // namespace image
