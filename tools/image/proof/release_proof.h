// Proving a published release from the registry: the tag (or digest) holds
// one image index naming exactly the release's two platforms, and each
// platform's image, applied layer by layer as a container runtime applies
// it, holds at its entrypoint the binary that its receipt describes, built
// from the expected commit and static. With the release's public key, the
// statements signed at publication are read back and held against the
// images too (proof/attestation_check.h); then the receipts and the commit
// may be left out, and the binaries are held against what the key signed.
// Everything is read from the registry and checked against its digest as it
// arrives; layers are streamed, never held, and the binary goes to an
// unnamed temporary file only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attest/release_statements.h"
#include "attest/signing_key.h"
#include "base/digest.h"
#include "base/errors.h"
#include "base/run_context.h"
#include "oci/oci_source.h"
#include "proof/release_image.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"

namespace image {

/// Layer downloads running at the same time, over both platforms.
inline constexpr size_t kMaxParallelDownloads = 4;

/// What a consumer requires of a signed release beyond the key's signatures.
struct ReleasePolicy {
  /// The signed version must be this one. Without it, a tag reference's tag
  /// must be the signed version (so that an old release cannot be served
  /// under a newer release's tag, or as "latest", unnoticed).
  std::optional<std::string> version;
  /// The signed source repository must be this one.
  std::optional<std::string> source;
  /// The signed builder id must be this one.
  std::optional<std::string> builder;
};

/// Holds `identity`, the release that `ref`'s index statement states, against
/// `policy`, in this order: the version ("signed version %q does not match
/// --version %q"), or without one, for a tag reference, the tag ("tag %q
/// holds the signed release %q: a release is verified under its own
/// version's tag (or pass --version <version>)"); the source ("signed source
/// repository %q does not match --source %q"); the builder ("signed builder
/// %q does not match --builder %q").
Result<void> CheckReleasePolicy(const ReleasePolicy& policy, const ImageReference& ref,
                                const ReleaseIdentity& identity);

struct ReleaseProofRequest {
  ImageReference reference;
  /// The commit every binary must have been built from; with a key, ""
  /// stands for the commit that the first platform image's signed
  /// provenance names.
  std::string commit;
  /// The directory holding "plinthcove-linux-<arch>.receipt.json" for each
  /// release architecture; with a key, nullopt holds each binary against
  /// the signed provenance instead of a receipt.
  std::optional<std::string> receipts_dir;
  /// The key that signed the release's statements; without one (nullptr)
  /// no statement is read, and the receipts and the commit are required.
  const PublicKey* key = nullptr;
  /// With a key, what the signed release must be.
  ReleasePolicy policy = {};
  /// With a key, the keys of rebuilders each of which must have vouched for
  /// the release with a verification summary (CheckVerificationSummary).
  std::vector<const PublicKey*> rebuilders = {};
  /// The registry client's seams (tests); by default the real ones.
  RegistryClientOptions client = {};
  /// Layers read at the same time.
  size_t parallel_layers = kMaxParallelDownloads;
  /// Where the release is read from; nullptr: the registry repository of
  /// `reference`, opened with `client`. The reference's tag (or digest) is
  /// read from it in either case.
  ReleaseSource* source = nullptr;
};

/// A provenance the key signed about a platform image.
struct ProvedProvenance {
  Digest referrer;  // its referrer manifest
  Digest bundle;    // the bundle that manifest attaches
};

/// One verified platform image.
struct ProvedImage {
  std::string architecture;
  Digest manifest;
  std::string binary_sha256;  // of the binary at its entrypoint
  std::string go_version;     // the Go release that built it, as its build information says
  /// With a key: its provenances signed by the key, in the order listed.
  std::vector<ProvedProvenance> provenances;
};

struct ReleaseProof {
  Digest index;
  std::string index_media_type;  // as served
  int64_t index_size = 0;
  /// The commit the binaries were proved to be built from.
  std::string commit;
  /// The release's images in the index's order.
  std::vector<ProvedImage> images;
  /// With a key: the release as its signed statements state it, and the
  /// repository they were signed for (the index statement's reference).
  std::optional<ReleaseIdentity> identity;
  std::string signed_for;
  /// The hints of the rebuilders' keys whose summaries held, in the order given.
  std::vector<std::string> rebuilt_by;
};

/// Proves the release at `request.reference`. First the receipts are read
/// (ReadReceiptFile's messages); then, through a registry client with pull
/// access (its messages), in this order, the first failure ending the proof:
///   1. the reference's manifest must be an image index (OCI or Docker list)
///      naming exactly one linux/amd64 and one linux/arm64 image manifest;
///      entries without a platform are passed over; a digest reference must
///      be answered with bytes of that digest; with a key, then, the index's
///      signed statements (ReadSignedIndexStatement, the index's entries with
///      a platform) and the release they state held against the policy
///      (CheckReleasePolicy), before any layer is read;
///   2. for each of the two images: its manifest by digest, its
///      configuration (digest and size checked; its os and architecture the
///      platform's; its entrypoint's first element an absolute path to a
///      file, with no ".." segment), then
///      every layer, streamed through the layer reader, its size and digest
///      checked as it arrives;
///   3. for each image in index order, the file at the entrypoint, after the
///      layers in order, must be a regular file and pass VerifyStaticFile for
///      the architecture; with a key, the image's signed statements are read
///      (ReadSignedPlatformStatements, about the manifest and the SHA-256 of
///      that file), and a missing commit becomes the provenance's; with a
///      receipt, the file must pass VerifyAgainstReceipt against it and the
///      commit; with a key, the statements must agree with the image
///      (CheckPlatformStatements: the commit, the receipt's version or else
///      the signed version, the platform, the file's build information, and
///      the release the index statement states).
/// Then, for each rebuilder's key, its verification summary of the index
/// (CheckVerificationSummary, against the provenances proved), the failure
/// after "index sha256:<hex>: ".
/// With a key, a missing commit is the index statement's, and a commit given
/// must be it ("signed commit %q does not match --commit %q", with the
/// policy's failures).
/// Every failure names the object that differs: "index sha256:<hex>: ...",
/// "linux/<arch> manifest sha256:<hex>: ...", "linux/<arch> configuration
/// sha256:<hex>: ...", "linux/<arch> layer <n> sha256:<hex>: ..." (n from
/// 1, in manifest order), "linux/<arch> manifest sha256:<hex>: <path> ...".
/// Without a key and without receipts: "no receipts and no key to hold the
/// binaries against", before anything is read.
Result<ReleaseProof> VerifyRelease(const RunContext& ctx, const ReleaseProofRequest& request);

}  // namespace image
