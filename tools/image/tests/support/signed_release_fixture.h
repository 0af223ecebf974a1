// The fixtures of the verify-release and publish-oci --sign-key tests: the
// release of a real build-all packaged in OCI layouts, Debian's real
// docker-registry, and runs of the built tool against it with the home,
// Docker configuration and working directory of the test's own work
// directory; what those runs print, and the test's own reads and writes of
// what the registry holds.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attest/in_toto_statement.h"
#include "attest_fixtures.h"
#include "oci/oci_layout.h"
#include "registry/registry_client.h"
#include "registry_server.h"
#include "release_images.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image::testing {

// A commit that is not the release's.
inline constexpr char kOtherCommit[] = "0123456789abcdef0123456789abcdef01234567";

// The predicate types as the referrers' annotations name them.
inline constexpr char kSbomType[] = "https://cyclonedx.org/bom";
inline constexpr char kProvenanceType[] = "https://slsa.dev/provenance/v1";
inline constexpr char kIndexType[] = "https://example.com/plinthcove/release/index/v2";

// A blob's bytes with the middle byte changed.
std::string MiddleByteChanged(std::string bytes);

// A JSON document with a blank after its opening brace: the registry, which
// decodes the manifests it serves, still serves it.
std::string BlankAdded(std::string document);

// A layer of `format` holding `writer`'s entries.
LayerRecipe Layer(const TarWriter& writer, LayerFormat format = LayerFormat::kGzip);

// `text` with its first `from` made `to`; fails the test when there is none.
std::string Replaced(std::string text, const std::string& from, const std::string& to);

// The built release, a registry, and runs of the tool against it with the
// home, Docker configuration and working directory of the test's own work
// directory.
class VerifyReleaseCommand : public ::testing::Test {
 protected:
  // The release (made once and cached, see BuiltRelease) and the working
  // directory of the runs.
  void SetUp() override;

  // Starts the test's registry with `options`.
  void StartRegistry(const RegistryOptions& options = {});

  const ReleaseFixture& release() const { return *release_; }
  const RegistryServer& server() const { return *server_; }

  // A run in the work directory with PublishEnv and `extra`.
  RunOptions Run(const std::vector<std::string>& extra = {}) const;

  // Writes `recipe` as the layout `name` and publishes it to the registry as
  // release/<name>:v1; returns the layout and that reference.
  std::pair<WrittenLayout, std::string> Publish(const ReleaseLayoutRecipe& recipe, const std::string& name,
                                                const std::vector<std::string>& extra = {});

  // verify-release of `reference` at `commit`, with `receipts` as --receipts
  // unless it is nullopt.
  RunResult Verify(const std::string& reference, const std::string& commit,
                   const std::optional<std::string>& receipts, const RunOptions& run) const;

  // A copy of the release's receipts in a new directory of the work directory.
  std::string CopyReceipts(const std::string& name) const;

  std::optional<ReleaseFixture> release_;
  std::unique_ptr<RegistryServer> server_;
  TempDir work_;
};

// A key pair made by openssl, and the hint of its public key, computed from
// the key's DER by sha256sum.
struct TestKeys {
  std::string private_path;
  std::string public_path;
  std::string hint;
};

// A published signed release, as a case sees it.
struct SignedRelease {
  WrittenLayout layout;
  std::string reference;   // <host>/release/<name>:<kReleaseVersion>
  std::string repository;  // release/<name>
  PlatformIndex index;     // the layout's, as the tool reads it
};

// The referrer digest of `subject` with predicate type `type`: of the one
// such referrer `referrers` lists.
std::string OnlyReferrer(const std::vector<Descriptor>& referrers, const std::string& type);

// The layout at `layout.dir` as publish-oci reads it.
PlatformIndex ReadPlatformIndex(const WrittenLayout& layout);

// The subject descriptor of the image `position` of `index`, or of the index
// itself when nullopt.
Descriptor SubjectOf(const PlatformIndex& index, std::optional<size_t> position);

// What publish-oci --sign-key prints for `layout` published as `name`, the
// referrer of each subject and predicate type given by `referrer`.
std::string WantPublished(const WrittenLayout& layout, const std::string& name,
                          const std::function<std::string(const std::string& subject, const std::string& type)>& referrer);

// The line that names the release the fixture's statements state: version
// `version`, the source label's repository, the tag of kReleaseVersion, the
// local builder; `signed_for` when the statements name another repository
// than `name`'s.
std::string WantReleaseLine(const std::string& name, const std::string& commit,
                            const std::string& version = kReleaseVersion, const std::string& signed_for = "");

// What verify-release --key prints for `layout` published as `name` at
// `commit`, the release line `release_line` (WantReleaseLine's by default).
std::string WantSignedVerified(const WrittenLayout& layout, const std::string& name, const std::string& commit,
                               const std::optional<std::string>& release_line = std::nullopt);

// The fixture of signed releases: publish-oci --all-platforms --sign-key,
// then verify-release --key, against the real registry, which has no
// referrers API: the bundles are found through the fallback tags.
class SignedReleaseCommand : public VerifyReleaseCommand {
 protected:
  // A key pair `name` of `kind` in the work directory.
  TestKeys MakeKeys(const std::string& name, TestKeyKind kind);

  // publish-oci --all-platforms --sign-key `key` of the layout at `dir` to
  // `reference`, with --receipts `receipts` unless nullopt.
  static RunResult PublishSigned(const std::string& dir, const std::string& reference, const std::string& key,
                                 const std::optional<std::string>& receipts, const RunOptions& run);

  // verify-release --key `key` of `reference`, with --commit and --receipts
  // unless nullopt.
  static RunResult VerifySigned(const std::string& reference, const std::string& key,
                                const std::optional<std::string>& commit, const std::optional<std::string>& receipts,
                                const RunOptions& run);

  // A run outside any repository, as a consumer runs the tool.
  RunOptions ConsumerRun() const;

  // A client of `repository` for the test's own requests, opened once.
  RegistryClient& ClientOf(const std::string& repository);

  // The bytes under `subject`'s fallback tag in `repository`, "" without one.
  std::string FallbackIndexBytes(const std::string& repository, const std::string& subject);

  // The entries of `subject`'s fallback tag in `repository`.
  std::vector<Descriptor> FallbackReferrers(const std::string& repository, const std::string& subject);

  // The referrer of `subject` in `repository` with predicate type `type`.
  std::string ReferrerOf(const std::string& repository, const std::string& subject, const std::string& type);

  // Puts `bytes` under `subject`'s fallback tag of `repository`.
  void PutFallbackIndex(const std::string& repository, const std::string& subject, const std::string& bytes);

  // Puts the image index `bytes` under `tag` of `repository`.
  void PutIndex(const std::string& repository, const std::string& tag, const std::string& bytes);

  // Drops the entry `referrer` from `subject`'s fallback tag.
  void Unlist(const std::string& repository, const std::string& subject, const std::string& referrer);

  // Writes `recipe` as the layout `name` and publishes it signed by `keys`
  // to release/<name>:<version> with the fixture's receipts and `extra` in the
  // environment; the output must be WantPublished's.
  SignedRelease PublishSignedLayout(const ReleaseLayoutRecipe& recipe, const std::string& name, const TestKeys& keys,
                                    const std::vector<std::string>& extra = {},
                                    const std::optional<std::string>& receipts = std::nullopt);

  // The bundle that the referrer `referrer` of `release` attaches.
  static std::string BundleOf(const SignedRelease& release, const std::string& referrer);

  // The statement in that bundle.
  static InTotoStatement StatementOf(const SignedRelease& release, const std::string& referrer);

  // The digest of the bundle layer of the referrer manifest `referrer`.
  std::string BundleBlobOf(const std::string& repository, const std::string& referrer);

  // Attaches `bundle` (of `predicate_type`) to the image `position` of
  // `release` (the index itself when nullopt) as publish-oci attaches its
  // bundles, by publishing the release's index with it under a new tag,
  // which leaves v1 alone; returns the referrer's digest.
  std::string Attach(const SignedRelease& release, const std::string& bundle, const std::string& predicate_type,
                     std::optional<size_t> position);

  // `statement` signed by the private key of `keys`, as a bundle's JSON.
  static std::string SignedBundle(const InTotoStatement& statement, const TestKeys& keys);

  // Runs the independent verifiers on what the registry holds for `release`:
  // every bundle its referrers attach through @sigstore/verify with the
  // public key of `keys`, and with `sboms` the SBOM of each platform through
  // the strict CycloneDX validator, all at once.
  void CheckWithIndependentVerifiers(const SignedRelease& release, const TestKeys& keys, bool sboms);

  int attached_ = 0;
  std::map<std::string, std::shared_ptr<RegistryClient>> clients_;  // by repository
};

}  // namespace image::testing
