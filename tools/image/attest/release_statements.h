// The statements a release attaches to its images: for each platform image
// a provenance statement and an SBOM statement about the same two subjects
// (the platform manifest and the binary in it), and for the image index a
// statement of the project's own type that lists the platform images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attest/in_toto_statement.h"
#include "base/errors.h"

namespace image {

/// The predicate type of the index statement. Version 1 listed the
/// platforms only; version 2 also says which release the index is.
inline constexpr std::string_view kReleaseIndexPredicateType = "https://example.com/plinthcove/release/index/v2";

/// Which release a signed index is, as its statement and each platform's
/// provenance state it.
struct ReleaseIdentity {
  std::string version;     // the release version, "v1.4.2" ("v1.4.2.dirty" for a tree with changes)
  std::string repository;  // the source repository's URI, "https://github.com/org/plinthcove"
  std::string ref;         // the Git ref built, "refs/tags/v1.4.2"
  std::string commit;      // the commit built, in full
  bool dirty = false;      // the tree had changes that no commit holds
  std::string builder;     // the builder id

  bool operator==(const ReleaseIdentity&) const = default;
};

/// One field of two identities side by side, each value as text: a text
/// quoted (%q), the dirty state "true" or "false".
struct IdentityField {
  std::string_view name;  // "version", "repository", "ref", "commit", "dirty", "builder"
  std::string got;
  std::string want;
};

/// The fields of `got` and `want`, in the order of ReleaseIdentity's members.
std::vector<IdentityField> IdentityFields(const ReleaseIdentity& got, const ReleaseIdentity& want);

/// One platform image of the index.
struct IndexPlatform {
  std::string platform;  // "linux/amd64"
  std::string digest;    // its manifest's digest, "sha256:<hex>"

  bool operator==(const IndexPlatform&) const = default;
};

/// The index statement's predicate:
///   {"reference":"<full name>","version":"v1.4.2","repository":"<URI>","ref":"refs/tags/v1.4.2",
///    "commit":"<full commit>","dirty":false,"builder":"<URI>",
///    "platforms":[{"platform":"linux/amd64","digest":"sha256:..."},...]}
struct ReleaseIndexPredicate {
  std::string reference;  // the repository's full name, "registry.example.com/team/plinthcove"
  ReleaseIdentity identity;
  std::vector<IndexPlatform> platforms;

  bool operator==(const ReleaseIndexPredicate&) const = default;
};

/// The compact JSON of `predicate`, members in the order above. Cannot fail.
std::string EncodeReleaseIndexPredicate(const ReleaseIndexPredicate& predicate);

/// Reads an index predicate (members in any order, matched as the JSON
/// reader matches them; unknown members ignored). Errors, each after
/// "release index predicate: ": the JSON reader's message, "no reference",
/// "no version", "no repository", "no ref", "no commit", "no builder", "no
/// platforms", "platform N has no platform", "platform N (%q): digest %q is
/// not sha256:<64 lower-case hex digits>" (N counting from 1), then "no dirty
/// state" for a predicate without a boolean "dirty".
Result<ReleaseIndexPredicate> DecodeReleaseIndexPredicate(std::string_view json);

/// The statement about the image index with digest `index_digest`
/// ("sha256:<hex>"), named by the predicate's reference. Errors: "index
/// digest %q is not sha256:<64 lower-case hex digits>" and "release index
/// predicate: <fault>" for a predicate that DecodeReleaseIndexPredicate would
/// refuse, with its message.
Result<InTotoStatement> ReleaseIndexStatement(std::string_view index_digest, const ReleaseIndexPredicate& predicate);

/// What a platform image's statements are about.
struct PlatformSubjects {
  std::string repository;       // full name without tag or digest, "registry.example.com/team/plinthcove"
  std::string manifest_digest;  // the platform manifest's digest, "sha256:<hex>"
  std::string binary_name;      // the binary's file name, "plinthcove-linux-amd64"
  std::string binary_sha256;    // the binary's SHA-256 (the receipt's)
};

/// The two subjects, in this order: the manifest (named by the repository,
/// its sha256 the digest's hex) and the binary (named by its file name).
/// Errors: "manifest digest %q is not sha256:<64 lower-case hex digits>",
/// "binary SHA-256 %q is not 64 lower-case hex digits", "no repository" and
/// "no binary name".
Result<std::vector<StatementSubject>> PlatformStatementSubjects(const PlatformSubjects& subjects);

/// The provenance statement of a platform image: predicate type
/// "https://slsa.dev/provenance/v1" and `provenance`, the predicate
/// EncodeSlsaProvenance wrote. Errors: PlatformStatementSubjects'.
Result<InTotoStatement> PlatformProvenanceStatement(const PlatformSubjects& subjects, std::string_view provenance);

/// The SBOM statement of a platform image: predicate type
/// "https://cyclonedx.org/bom" and `sbom`, the document EncodeCycloneDxSbom
/// wrote. Errors: PlatformStatementSubjects'.
Result<InTotoStatement> PlatformSbomStatement(const PlatformSubjects& subjects, std::string_view sbom);

}  // namespace image
