// Publishing a signed release: `publish-oci --all-platforms --sign-key`.
// Every release image of the layout's platform index is verified from the
// layout as verify-release verifies it from a registry, before anything is
// signed or pushed; then its SBOM and provenance statements and the index's
// statement are signed, and the index goes up with the bundles attached as
// referrers, the tag moving last (PushImageIndexWithReferrersMade).
#pragma once

#include <string>
#include <vector>

#include "attest/signing_key.h"
#include "base/digest.h"
#include "base/errors.h"
#include "base/run_context.h"
#include "oci/oci_layout.h"
#include "proof/release_attestations.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"

namespace image {

/// The titles of the bundle layers of a platform image's referrers (after
/// the binary's name and a ".") and of the index's.
inline constexpr std::string_view kSbomBundleTitle = "sbom.sigstore.json";
inline constexpr std::string_view kProvenanceBundleTitle = "provenance.sigstore.json";
inline constexpr std::string_view kIndexBundleTitle = "index.sigstore.json";

struct SignedPublishRequest {
  ImageReference reference;
  PlatformIndex index;
  /// The directory holding "plinthcove-linux-<arch>.receipt.json" for each
  /// release architecture.
  std::string receipts_dir;
  ReleaseCiEnvironment ci;
  /// The registry client's seams (tests); by default the real ones.
  RegistryClientOptions client = {};
};

/// A referrer the publication pushed.
struct PushedReferrer {
  std::string subject;  // "linux/amd64", or "index"
  std::string kind;     // "sbom" or "provenance"; "signature" for the index
  Digest referrer;      // the referrer manifest
};

struct SignedPublication {
  /// The reference already named the index, and the registry held every
  /// statement: nothing was sent but the checks.
  bool unchanged = false;
  /// In the order attached: each release image's SBOM and provenance, in
  /// index order, then the index's statement. Referrers found already
  /// attached are not among them.
  std::vector<PushedReferrer> pushed;
};

/// Publishes `request.index` at `request.reference` with signed statements,
/// the first failure ending the publication, in this order:
///   1. the receipts of both release architectures (ReadReceiptFile's
///      messages);
///   2. from the layout, every image of the index whose platform is linux/
///      amd64 or linux/arm64 (images of other platforms go up unsigned): its
///      manifest (the digest and size the index names), its configuration
///      (the digest the manifest names; ReleaseEntrypoint's rules), every
///      layer (its size and digest, then the layer reader), and the binary
///      at the entrypoint, verified by VerifyStaticFile and
///      VerifyAgainstReceipt against its receipt at the receipt's own
///      commit, which the binary's vcs.revision, when it records one, must
///      be;
///   3. the statements (MakePlatformStatements; the index's: subject the
///      index, predicate the repository's name and IndexPlatforms), each
///      signed by `key` in a Sigstore bundle; the key is destroyed once the
///      last is signed;
///   4. the push with one attachment per bundle, which stands for any
///      referrer of the same predicate type whose bundle holds the same
///      statement bytes and verifies under the key's public half.
/// Step 1 and the manifests and configurations of step 2 send no request:
/// a release that fails there sends nothing. The layers, the binaries and
/// step 3 go on while the push (PushImageIndexWithReferrersMade) sends the
/// images' blobs, which it commits only once they have succeeded: for a
/// release that fails them, no blob, manifest or tag changes in the
/// registry. Errors: "sign OCI image: %w" around the failures of
/// steps 1 to 3, naming what failed as verify-release does ("linux/<arch>
/// manifest sha256:<hex>: ...", "linux/<arch> configuration sha256:<hex>:
/// ...", "linux/<arch> layer <n> sha256:<hex>: ...", with "layout holds
/// bytes with digest %s", "layout holds N bytes, the manifest says M", "is
/// N bytes, the index says M" for blobs that are not what names them, and
/// "receipt commit %q does not match the binary's vcs.revision %q"), and
/// "publish OCI image: %w" around step 4's.
Result<SignedPublication> PublishSignedRelease(const RunContext& ctx, const SignedPublishRequest& request,
                                               SigningKey key);

}  // namespace image
