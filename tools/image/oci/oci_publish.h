// Publishing images from an OCI layout to a registry: one platform's image,
// or every image of a platform index and then the index. The manifest
// existence check, the blob uploads (up to four at once), the manifest
// upload and the upkeep of the subject's referrers; for an index, referrers
// attached to its images and to itself before its tag moves.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "oci/oci_layout.h"
#include "oci/oci_referrer.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"

namespace image {

/// Blob uploads running at the same time.
inline constexpr int kMaxParallelUploads = 4;

/// The Accept header of the manifest existence check.
inline constexpr std::string_view kManifestAcceptTypes =
    "application/vnd.docker.distribution.manifest.v1+json,"
    "application/vnd.docker.distribution.manifest.v1+prettyjws,"
    "application/vnd.docker.distribution.manifest.v2+json,"
    "application/vnd.oci.image.manifest.v1+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json,"
    "application/vnd.oci.image.index.v1+json";

/// Whether layers of `media_type` are never uploaded (non-distributable).
bool IsNonDistributableMediaType(std::string_view media_type);

/// Opens a registry client for `ref` (credentials, API check, first token)
/// and pushes `image` to it: nothing more when the reference already holds a
/// manifest with the image's digest; otherwise the missing blobs, then the
/// manifest, then the subject's referrers. Errors: the client's, the
/// layout's, "HEAD %s: response did not include ... header", "manifest
/// digest: %q does not match requested digest: %q for %q", "missing Location
/// header", "fallback tag manifest is not ...", "OCI layer %s has negative
/// size %d" (before any request), and the JSON reader's.
Result<void> pushImage(const ImageReference& ref, const SelectedImage& image);
Result<void> pushImage(const ImageReference& ref, const SelectedImage& image,
                       const RegistryClientOptions& options);

/// Opens a registry client for `ref` and publishes `index` there: nothing
/// more when the reference already holds the index's digest; otherwise every
/// image the index names that the registry lacks under its digest, pushed as
/// pushImage pushes one (their blobs first, each digest once, at most four
/// uploads at once; then each manifest under its digest, with its subject's
/// referrers), and last the index's bytes under the reference with the
/// index's media type. Before any request, what the push reads from the
/// layout is checked. Errors: "read OCI manifest %s: %w", "read OCI config
/// %s: %w", "open OCI layer %s: %w", "OCI layer %s has negative size %d",
/// and pushImage's.
Result<void> PushImageIndex(const ImageReference& ref, const PlatformIndex& index);
Result<void> PushImageIndex(const ImageReference& ref, const PlatformIndex& index,
                            const RegistryClientOptions& options);

/// A referrer to attach to one of an index's images or to the index itself
/// (the subject its manifest names).
struct ReferrerAttachment {
  ReferrerArtifact artifact;
  /// Whether `existing_bundle`, the bundle of a referrer the subject already
  /// has (same artifact type, same predicate type annotation), stands for
  /// this one, so that nothing is pushed for it. Empty: none does.
  std::function<bool(std::string_view existing_bundle)> equivalent;
};

/// What became of an attachment.
enum class AttachmentState {
  kPushed,        // its referrer manifest was pushed
  kAlreadyThere,  // an equivalent referrer was found; nothing was pushed for it
  kNotExamined,   // not looked at (the push failed first)
};

struct AttachmentOutcome {
  AttachmentState state = AttachmentState::kNotExamined;
  /// The referrer manifest that stands for the attachment, pushed or found;
  /// empty when not examined.
  Digest referrer;
};

struct IndexPublication {
  /// The reference already held the index and everything attached: nothing
  /// was sent but the checks.
  bool unchanged = false;
  /// One per attachment, in the order given.
  std::vector<AttachmentOutcome> attachments;
};

/// PushImageIndex with referrers attached before the reference moves. Before
/// any request, besides what PushImageIndex checks, each attachment's
/// manifest must decode and name as its subject the index or one of its
/// images. Then, when the reference does not hold the index yet, or holds it
/// and there are attachments (which the registry may lack: signing a
/// release published unsigned, another key, a referrer removed): the HEAD of
/// each image by digest; for each subject with attachments, its referrers
/// (ListReferrers), and for each listed one with the attachment's artifact
/// type and predicate type annotation, its bundle (FetchReferrerBundle),
/// until `equivalent` accepts one; then, in this order, every blob of the
/// images missing and of the attachments not found (each digest once, at
/// most four uploads at once), the missing images' manifests by digest, the
/// referrers of the images, present or not (each referrer manifest under
/// its digest, then, for each subject whose referrers were not listed
/// through the referrers API, one update of its fallback tag with all of
/// them; each step at most four requests at once), the index by digest, its
/// referrers likewise, and last the index under the reference (unless that
/// is the digest just pushed). An index the reference holds already is not
/// sent again, neither by digest nor under the reference.
/// Without attachments the requests are PushImageIndex's, and the index goes
/// up under the reference only. The first failure ends the
/// push and leaves the reference as it was. Errors: PushImageIndex's, "read
/// referrer manifest %s: %w", "referrer manifest %s names no subject",
/// "referrer manifest %s names subject %s, neither the index nor one of its
/// images", "list referrers of %s: %w" (ListReferrers'), "read referrer %s of
/// %s: %w" (FetchReferrerBundle's), and the uploads'.
Result<IndexPublication> PushImageIndexWithReferrers(const ImageReference& ref, const PlatformIndex& index,
                                                     const std::vector<ReferrerAttachment>& attachments,
                                                     const RegistryClientOptions& options = {});

/// Opens a registry client for `ref` (push access) and attaches `artifact` to
/// the subject its manifest names, which the repository must hold: the
/// artifact's blobs the registry lacks, then the manifest under its digest,
/// then, unless the registry lists the subject's referrers through its API,
/// the subject's fallback tag with the referrer added. No tag of `ref` is
/// touched. Returns the referrer manifest's digest. Errors: "read referrer
/// manifest %s: %w", "referrer manifest %s names no subject", the client's
/// and the uploads'.
Result<Digest> AttachReferrer(const ImageReference& ref, const ReferrerArtifact& artifact,
                              const RegistryClientOptions& options = {});

/// Makes the attachments of a push while the push goes on.
using AttachmentMaker = std::function<Result<std::vector<ReferrerAttachment>>()>;

/// PushImageIndexWithReferrers with attachments that `make` makes, on a
/// thread of its own from the start, while the push opens its client, checks
/// the reference and the images, and sends the missing images' blobs: each
/// upload's bytes go up, but none is committed (its last PUT) before `make`
/// has succeeded. When `make` fails, or its attachments are refused as
/// PushImageIndexWithReferrers refuses them, the uploads still running end,
/// those whose bytes were sent end their sessions (DELETE), no blob is
/// committed, and that error is the result, whatever else failed. Then, in
/// this order: the referrers looked for as PushImageIndexWithReferrers looks
/// for them, the held commits, the attachments' blobs, and the rest as
/// PushImageIndexWithReferrers sends it, the index there already included.
/// Errors: PushImageIndexWithReferrers', and `make`'s.
Result<IndexPublication> PushImageIndexWithReferrersMade(const ImageReference& ref, const PlatformIndex& index,
                                                         const AttachmentMaker& make,
                                                         const RegistryClientOptions& options = {});

}  // namespace image
