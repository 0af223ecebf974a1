/*
 * Checks how a release's facts are gathered from a binary's receipt, its build information, the
 * image configuration and the CI environment, and how they become an SBOM and a provenance
 * statement. Small tests fix the order of precedence for the source ref, repository, commit time
 * and invocation ID. Larger ones pass the same facts through MakePlatformStatements and compare
 * the result with the encoders' own output or decode it again. The sample builders return a fresh
 * value on each call, so a case can alter one field without touching the others.
 */
#include "proof/release_attestations.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attest/cyclonedx_sbom.h"
#include "attest/slsa_provenance.h"
#include "attest_fixtures.h"
#include "oci/oci_layout.h"

namespace image::testing {
namespace {

// The manifest and the binary use different repeated digits, so a swap of the two digests shows up
// in a comparison.
const std::string kManifest = "sha256:" + std::string(64, 'c');
// Bare hex without "sha256:", the form that the receipt and the statement subjects hold.
const std::string kBinarySha256(64, 'b');

// The commit is the shared sample revision, which the source-ref cases also cut their shortened
// versions from.
BinaryReceipt SampleReceipt() {
  BinaryReceipt receipt;
  receipt.Path = "plinthcove-linux-amd64";
  receipt.GOOS = "linux";
  receipt.GOARCH = "amd64";
  receipt.GitCommit = kSampleRevision;
  receipt.GoVersion = "go1.22.3";
  receipt.Version = "v1.4.0";
  receipt.SHA256 = kBinarySha256;
  return receipt;
}

// The source label is the fallback for the repository when the CI environment does not name one;
// the refusal test clears it to leave no source at all.
ImageConfiguration SampleConfiguration() {
  ImageConfiguration config;
  config.created = "2024-05-02T08:00:00Z";
  config.architecture = "amd64";
  config.os = "linux";
  config.entrypoint = {"/plinthcove"};
  config.labels = {{"org.opencontainers.image.source", "https://example.com/plinthcove"}};
  return config;
}

// Filled by position: repository without a tag, architecture, manifest digest, receipt, build
// information, configuration. Dereferencing ParseDigest relies on kManifest being well formed.
PlatformRelease SampleRelease() {
  return {"registry.example.com/team/plinthcove", "amd64", *ParseDigest(kManifest), SampleReceipt(),
          SampleBuildInformation(), SampleConfiguration()};
}

// A complete GitHub run, by position: ref, server, repository, workflow, run ID and attempt.
// Repository and workflow carry no host; the expected URLs below put the server in front of them.
const ReleaseCiEnvironment kGithub{"refs/tags/v1.4.0", "https://github.com", "example/plinthcove",
                                   "example/plinthcove/.github/workflows/release.yml@refs/tags/v1.4.0", "4711", "2"};

// A ref from CI wins over everything in the receipt. Otherwise a trailing ".dirty" is dropped from
// the version; if what remains is exactly the first 12 characters of the commit, the full commit
// is the ref, and anything else is taken as a tag name. Eleven characters therefore give
// "refs/tags/<11 characters>".
TEST(ReleaseAttestations, SourceRefByCiVariableVersionOrTag) {
  const std::string commit = kSampleRevision;
  struct Case {
    std::string name;
    // No value stands for a variable that is not set.
    std::optional<std::string> github_ref;
    std::string version;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GITHUB_REF", "refs/heads/main", "v1.4.0", "refs/heads/main"},
      {"a tag", std::nullopt, "v1.4.0", "refs/tags/v1.4.0"},
      {"the commit's first 12 characters", std::nullopt, commit.substr(0, 12), commit},
      {"the commit's first 12 characters, dirty", std::nullopt, commit.substr(0, 12) + ".dirty", commit},
      {"11 characters of the commit", std::nullopt, commit.substr(0, 11), "refs/tags/" + commit.substr(0, 11)},
      {"a tag, dirty", std::nullopt, "v1.4.0.dirty", "refs/tags/v1.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryReceipt receipt = SampleReceipt();
    receipt.Version = c.version;
    ReleaseCiEnvironment ci;
    ci.ref = c.github_ref;
    EXPECT_EQ(ReleaseSourceRef(ci, receipt), c.want);
  }
}

// Server and repository count only as a pair: with one of them missing, the image label decides.
// With no label either, the result is empty, which MakePlatformStatements later turns into a
// refusal.
TEST(ReleaseAttestations, SourceRepositoryFromCiOrTheImageLabel) {
  struct Case {
    std::string name;
    ReleaseCiEnvironment ci;
    std::map<std::string, std::string> labels;
    std::string want;
  };
  const std::map<std::string, std::string> label = {{"org.opencontainers.image.source", "https://example.com/app"}};
  const std::vector<Case> cases = {
      {"GitHub's server and repository", kGithub, label, "https://github.com/example/plinthcove"},
      {"the server alone", {std::nullopt, "https://github.com", std::nullopt, std::nullopt}, label,
       "https://example.com/app"},
      {"the repository alone", {std::nullopt, std::nullopt, "example/plinthcove", std::nullopt}, label,
       "https://example.com/app"},
      {"the label", {}, label, "https://example.com/app"},
      {"neither", {}, {{"org.opencontainers.image.version", "v1"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageConfiguration config = SampleConfiguration();
    // Replaces the whole label map, so the sample's own source label cannot answer for the
    // "neither" case.
    config.labels = c.labels;
    EXPECT_EQ(ReleaseSourceRepository(c.ci, config), c.want);
  }
}

// The binary's "vcs.time" comes first and the image's creation time second.
TEST(ReleaseAttestations, CommitTimeFromTheBinaryOrTheImage) {
  BuildInformation without_time = SampleBuildInformation();
  // Without this the build information would answer every case and the fallback would not be
  // reached.
  std::erase_if(without_time.settings, [](const auto& setting) { return setting.first == "vcs.time"; });
  struct Case {
    std::string name;
    BuildInformation build;
    std::string created;
    std::string want;
  };
  // A creation time is passed on unchanged, fractional seconds included, but only when written in
  // UTC with "Z". "10:00:00+02:00" is the same instant as "08:00:00Z", yet it yields an empty
  // string and is not converted.
  const std::vector<Case> cases = {
      {"vcs.time", SampleBuildInformation(), "2024-05-02T08:00:00Z", kSampleCommitTime},
      {"created", without_time, "2024-05-02T08:00:00.123456789Z", "2024-05-02T08:00:00.123456789Z"},
      {"created, not in UTC", without_time, "2024-05-02T10:00:00+02:00", ""},
      {"neither", without_time, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageConfiguration config = SampleConfiguration();
    config.created = c.created;
    EXPECT_EQ(ReleaseCommitTime(c.build, config), c.want);
  }
}

// The two statements: the same subjects, the SBOM and the provenance the
// encoders write for the binary, the receipt and the environment; the same
// inputs the same bytes.
TEST(ReleaseAttestations, PlatformStatementsOfAVerifiedImage) {
  const PlatformRelease image = SampleRelease();
  Result<PlatformStatements> statements = MakePlatformStatements(image, kGithub);
  ASSERT_TRUE(statements) << statements.error().message;
  // Order matters in this comparison: the image by repository name first, then the binary by file
  // name, both with bare hex digests.
  const std::vector<StatementSubject> subjects = {{"registry.example.com/team/plinthcove", std::string(64, 'c')},
                                                  {"plinthcove-linux-amd64", kBinarySha256}};
  EXPECT_EQ(statements->sbom.subject, subjects);
  EXPECT_EQ(statements->provenance.subject, subjects);
  EXPECT_EQ(statements->sbom.predicateType, "https://cyclonedx.org/bom");
  EXPECT_EQ(statements->provenance.predicateType, "https://slsa.dev/provenance/v1");
  // The expected predicate comes from calling the encoder directly with the facts spelled out, so
  // this checks which facts are handed over and leaves the encoding itself aside.
  Result<std::string> sbom = EncodeCycloneDxSbom(SampleBuildInformation(),
                                                 {"v1.4.0", "plinthcove-linux-amd64", kBinarySha256, kManifest,
                                                  kSampleCommitTime, "image", std::string(kReleaseToolVersion)});
  ASSERT_TRUE(sbom);
  EXPECT_EQ(statements->sbom.predicate, *sbom);
  // The builder is the server joined with the workflow ref, and the last field is the URL of the
  // run attempt.
  Result<std::string> provenance = EncodeSlsaProvenance(
      SampleBuildInformation(),
      {"https://github.com/example/plinthcove", "refs/tags/v1.4.0", kSampleRevision, "v1.4.0", "linux/amd64",
       "https://github.com/example/plinthcove/.github/workflows/release.yml@refs/tags/v1.4.0", false,
       "https://github.com/example/plinthcove/actions/runs/4711/attempts/2"});
  ASSERT_TRUE(provenance);
  EXPECT_EQ(statements->provenance.predicate, *provenance);

  // A second call with equal input must match in full, so nothing in the statements may depend on
  // the clock or on chance.
  Result<PlatformStatements> again = MakePlatformStatements(image, kGithub);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sbom, statements->sbom);
  EXPECT_EQ(again->provenance, statements->provenance);

  // Outside CI: the label's repository, the tag, the local builder.
  Result<PlatformStatements> local = MakePlatformStatements(image, {});
  ASSERT_TRUE(local);
  // Decoding the predicate checks the fallbacks field by field, without spelling out the encoded
  // text.
  Result<ProvenanceFacts> facts = DecodeSlsaProvenance(local->provenance.predicate);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->repository, "https://example.com/plinthcove");
  EXPECT_EQ(facts->ref, "refs/tags/v1.4.0");
  EXPECT_EQ(facts->builder_id, kLocalBuilderId);
  EXPECT_EQ(facts->commit, kSampleRevision);
  EXPECT_EQ(facts->version, "v1.4.0");
  EXPECT_EQ(facts->platform, "linux/amd64");
  EXPECT_FALSE(facts->dirty);
  // No CI run to name.
  EXPECT_EQ(local->provenance.predicate.find("\"metadata\""), std::string::npos);
}

// The release an image is part of: what its provenance and the index
// statement state, dirty when build-all said so, with the ref of the tag the
// tree was changed from.
TEST(ReleaseAttestations, IdentityOfAnImage) {
  struct Case {
    std::string name;
    ReleaseCiEnvironment ci;
    std::string version;
    ReleaseIdentity want;
  };
  const std::string label = "https://example.com/plinthcove";
  // For "v1.4.0.dirty" the version keeps its suffix and the dirty flag is set, while the ref is
  // still "refs/tags/v1.4.0". CI changes the repository and the builder, not the version or
  // commit.
  const std::vector<Case> cases = {
      {"outside CI", {}, "v1.4.0",
       {"v1.4.0", label, "refs/tags/v1.4.0", kSampleRevision, false, std::string(kLocalBuilderId)}},
      {"a dirty tree", {}, "v1.4.0.dirty",
       {"v1.4.0.dirty", label, "refs/tags/v1.4.0", kSampleRevision, true, std::string(kLocalBuilderId)}},
      {"in CI", kGithub, "v1.4.0",
       {"v1.4.0", "https://github.com/example/plinthcove", "refs/tags/v1.4.0", kSampleRevision, false,
        "https://github.com/example/plinthcove/.github/workflows/release.yml@refs/tags/v1.4.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformRelease image = SampleRelease();
    // The receipt's version is the only input changed in the image; the dirty flag has to be
    // derived from it.
    image.receipt.Version = c.version;
    Result<ReleaseIdentity> identity = ReleaseIdentityOf(image, c.ci);
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ(*identity, c.want);
    // The provenance states the same.
    Result<PlatformStatements> statements = MakePlatformStatements(image, c.ci);
    ASSERT_TRUE(statements) << statements.error().message;
    Result<ProvenanceFacts> facts = DecodeSlsaProvenance(statements->provenance.predicate);
    ASSERT_TRUE(facts) << facts.error().message;
    // Rebuilds an identity from the decoded provenance so that one comparison covers all six
    // fields. If ReleaseIdentityOf and the provenance drift apart, one of the two checks fails.
    EXPECT_EQ((ReleaseIdentity{facts->version, facts->repository, facts->ref, facts->commit, facts->dirty,
                               facts->builder_id}),
              c.want);
  }
}

// The ID is a URL made of server, repository, run ID and attempt. A missing attempt counts as 1,
// but without a run ID there is no run to name and the result is empty.
TEST(ReleaseAttestations, InvocationIdOfTheCiRun) {
  EXPECT_EQ(ReleaseInvocationId(kGithub), "https://github.com/example/plinthcove/actions/runs/4711/attempts/2");
  ReleaseCiEnvironment first = kGithub;
  first.run_attempt.reset();
  EXPECT_EQ(ReleaseInvocationId(first), "https://github.com/example/plinthcove/actions/runs/4711/attempts/1");
  ReleaseCiEnvironment no_run = kGithub;
  no_run.run_id.reset();
  EXPECT_EQ(ReleaseInvocationId(no_run), "");
  EXPECT_EQ(ReleaseInvocationId({}), "");
}

// Each case spoils one field of an otherwise valid release and expects the exact message. The
// prefix tells which document could not be made; a missing repository name is reported without
// one.
TEST(ReleaseAttestations, PlatformStatementsRefusals) {
  struct Case {
    std::string name;
    // Edits the case's own copy of the sample in place.
    std::function<void(PlatformRelease&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no source repository", [](PlatformRelease& r) { r.config.labels.clear(); },
       "SLSA provenance: no source repository: label the images org.opencontainers.image.source=<repository URL> "
       "(scripts/release.sh does), or set GITHUB_SERVER_URL and GITHUB_REPOSITORY"},
      {"a commit that is no Git object name", [](PlatformRelease& r) { r.receipt.GitCommit = "unknown"; },
       "SLSA provenance: commit \"unknown\" is not a Git object name (40 or 64 lower-case hex digits)"},
      {"a binary SHA-256 that is not one", [](PlatformRelease& r) { r.receipt.SHA256 = "b"; },
       "SBOM: binary SHA-256 \"b\" is not 64 lower-case hex digits"},
      {"no repository name", [](PlatformRelease& r) { r.repository.clear(); }, "no repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformRelease image = SampleRelease();
    c.change(image);
    // The empty environment matters for the first case: kGithub would supply a repository even
    // with the labels cleared.
    Result<PlatformStatements> statements = MakePlatformStatements(image, {});
    ASSERT_FALSE(statements);
    EXPECT_EQ(statements.error().message, c.want);
  }
}

// Entries without a platform are left out, and the rest keep the order of the index.
TEST(ReleaseAttestations, IndexPlatformsAreTheEntriesWithAPlatform) {
  auto entry = [](std::string os, std::string arch, char digit) {
    Descriptor d;
    d.mediaType = "application/vnd.oci.image.manifest.v1+json";
    d.digest = *ParseDigest("sha256:" + std::string(64, digit));
    // An empty OS leaves the platform unset, which differs from a platform with empty fields.
    if (os.empty()) return d;
    d.platform.emplace();
    d.platform->os = os;
    d.platform->architecture = arch;
    return d;
  };
  // arm64 stands before amd64 in both lists, so sorting the result would fail here; the entry with
  // digit 'b' has no platform and must vanish.
  EXPECT_EQ(IndexPlatforms({entry("linux", "arm64", 'a'), entry("", "", 'b'), entry("linux", "amd64", 'c'),
                            entry("windows", "amd64", 'd')}),
            (std::vector<IndexPlatform>{{"linux/arm64", "sha256:" + std::string(64, 'a')},
                                        {"linux/amd64", "sha256:" + std::string(64, 'c')},
                                        {"windows/amd64", "sha256:" + std::string(64, 'd')}}));
}

}  // namespace
}  // namespace image::testing
