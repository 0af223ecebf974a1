// The signed statements of a published release, read back from the
// registry and held against what was verified there: for each platform
// image at least one SBOM and one provenance, for the index at least one
// index statement, each a Sigstore bundle signed by the release key and
// attached as a referrer of its subject (found through the referrers API or
// the fallback tag).
//
// Which referrers count: those of the Sigstore bundle artifact type whose
// predicate type annotation, when they have one, is a type looked for. A
// bundle that does not decode, or that names another key's hint, is someone
// else's and passed over; a bundle that names the key's hint must verify
// under the key, and every statement signed by the key with a type looked
// for must agree with the image: a release key's signature on a statement
// that contradicts the release fails the release, whatever else is there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attest/cyclonedx_sbom.h"
#include "attest/release_statements.h"
#include "attest/signing_key.h"
#include "attest/slsa_provenance.h"
#include "base/digest.h"
#include "base/errors.h"
#include "proof/release_image.h"
#include "oci/oci_source.h"

namespace image {

/// A provenance found signed among a platform image's referrers.
struct SignedProvenance {
  Digest referrer;  // the referrer manifest
  Digest bundle;    // the bundle it attaches (its layer)
  ProvenanceFacts facts;
};

/// An SBOM found signed among a platform image's referrers.
struct SignedSbom {
  Digest referrer;
  SbomModules modules;
};

/// Every SBOM and provenance signed by the key among a platform image's
/// referrers, in the order listed; at least one of each.
struct SignedPlatformStatements {
  std::vector<SignedSbom> sboms;
  std::vector<SignedProvenance> provenances;
};

/// Reads the SBOM and provenance statements that `key` signed among the
/// referrers of the platform manifest `manifest` in `source`, and
/// checks what each says it is about: exactly two subjects, the first with
/// the manifest's sha256, the second with `binary_sha256`. Errors, for the
/// caller to name the image: "list referrers: %w" (ListReferrers'),
/// "referrer sha256:<hex>: %w" around FetchReferrerBundle's,
/// VerifyStatementBundle's, the predicate decoders' (DecodeSbomModules',
/// DecodeSlsaProvenance's) and "<SBOM|provenance> statement has N subjects,
/// want 2: the manifest and the binary", "<kind> statement subject 1 (%q)
/// has sha256 <hex>, not the manifest's <hex>", "<kind> statement subject 2
/// (%q) has sha256 <hex>, not the binary's <hex>"; then "no SBOM signed by
/// the <type> key <hint> among its referrers" and the same of "provenance",
/// each followed by ", whose bundles are signed by the keys <hint>, ..."
/// (the other keys' hints found there, each once, in the order listed) or,
/// when no bundle looked at there names a key, ", nor by any other key".
Result<SignedPlatformStatements> ReadSignedPlatformStatements(ReleaseSource& source,                                                               const Digest& manifest, std::string_view binary_sha256,
                                                              const PublicKey& key);

/// What a platform image's statements must agree with.
struct PlatformExpectation {
  std::string architecture;  // "amd64"
  std::string commit;        // the release's commit
  std::string version;       // the release's version
  const EntrypointBinary* binary = nullptr;  // the binary verified at the entrypoint
  /// The release as the index statement states it; nullptr: not checked.
  const ReleaseIdentity* identity = nullptr;
};

/// Holds each statement of `statements` against `expected`, in order, the
/// SBOMs first; each failure after "referrer sha256:<hex>: ". A provenance:
/// "provenance commit %q does not match %q" (the release's), "... does not
/// match the binary's vcs.revision %q", "... does not match %q stamped in
/// the binary", the same three of "provenance version" (without the
/// vcs.revision), "provenance platform %q is not %q", "provenance Go version
/// %q does not match the binary's %q", "provenance cgo is <bool>, the
/// binary's build information says <bool>", "provenance build flags %q do
/// not match the binary's %q" (each list joined by blanks), and the module
/// lists: "provenance lists module %q, which the binary's build information
/// does not name", "provenance does not list module %q of the binary's build
/// information", "provenance module N is %q, the binary's build information
/// names %q" (a module as "<uri>[ <sum>][ replacing <path>@<version>]"),
/// then, with an identity, each of its fields that differs: "provenance
/// <field> <got> does not match the index statement's <want>"
/// (IdentityFields' names and texts). An
/// SBOM: "SBOM application %q is not the binary's main module %q", and the
/// same three of "SBOM" (a module as "<name>[@<version>][ <purl>]").
Result<void> CheckPlatformStatements(const SignedPlatformStatements& statements, const PlatformExpectation& expected);

/// An index statement signed by the key, held against its index.
struct SignedIndexStatement {
  Digest referrer;
  ReleaseIndexPredicate predicate;
};

/// Reads the index statements that `key` signed among the referrers of the
/// image index `index` and holds each against the index: one subject, with
/// the index's sha256, and a predicate (DecodeReleaseIndexPredicate) that
/// lists `platforms` exactly; all of them must state the same release and
/// repository. Returns the first. Errors: ReadSignedPlatformStatements' for
/// the listing, the bundles and the signatures; "referrer sha256:<hex>: "
/// and "index statement has N subjects, want 1: the index", "index statement
/// subject 1 (%q) has sha256 <hex>, not the index's <hex>", the predicate
/// decoder's, "index statement lists N platforms, the index M", "index
/// statement platform N is %q, the index names %q" (a platform as
/// "<platform> <digest>"), "index statement <field> <got> does not match
/// <want> of referrer sha256:<hex>" (IdentityFields', and "reference");
/// then "no index statement signed by the <type> key <hint> among its
/// referrers" and what the bundles there are, as above.
Result<SignedIndexStatement> ReadSignedIndexStatement(ReleaseSource& source, const Digest& index, const std::vector<IndexPlatform>& platforms,
                                                      const PublicKey& key);

/// The provenances of one proved platform image, by the digests of their
/// bundles.
struct PlatformProvenanceBundles {
  std::string platform;  // "linux/amd64"
  std::vector<Digest> bundles;
};

/// Requires, among the referrers of the image index `index`, a verification
/// summary (kVerificationSummaryType) signed by `rebuilder` that vouches for
/// this release: one subject, the index's sha256; its resource URI ends in
/// "@" and the index's digest; its result "PASSED"; its input attestations
/// are provenance bundles of `provenances`, and name at least one of every
/// platform. Summaries that fail are passed over while another holds; when
/// none does, the first one's fault, after "referrer sha256:<hex>: ":
/// "verification summary has N subjects, want 1: the index", "verification
/// summary statement subject 1 (%q) has sha256 <hex>, not the index's
/// <hex>", the decoder's, "verification summary result is %q, not
/// \"PASSED\"", "verification summary is about %q, not the index
/// sha256:<hex>", "verification summary input attestation N (%q) sha256:<hex>
/// is no provenance of this release", "verification summary names no
/// provenance of linux/<arch>"; without any, "no verification summary signed
/// by the <type> key <hint> among its referrers" and what the bundles there
/// are, as above. The listing's and the
/// bundles' errors as ReadSignedPlatformStatements has them.
Result<void> CheckVerificationSummary(ReleaseSource& source, const Digest& index,
                                      const std::vector<PlatformProvenanceBundles>& provenances,
                                      const PublicKey& rebuilder);

}  // namespace image
