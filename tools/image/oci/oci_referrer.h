// Referrers: manifests that name another manifest or index as their subject,
// such as a signed bundle attached to a platform image or to an image index.
// The manifest that attaches a Sigstore bundle, and the listing of a
// subject's referrers, through the registry's referrers API where it has one
// and through the fallback tag "sha256-<hex>" (an image index kept by the
// pushers of referrers) where it has not.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/errors.h"
#include "base/media_types.h"
#include "oci/oci_layout.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"

namespace image {

/// The configuration of an artifact that has none: the blob "{}".
inline constexpr std::string_view kOciEmptyMediaType = "application/vnd.oci.empty.v1+json";
inline constexpr std::string_view kOciEmptyBlob = "{}";
/// Annotations of a bundle's referrer: the layer's file name, what the
/// bundle holds ("dsse-envelope") and the predicate type of its statement.
inline constexpr std::string_view kOciTitleAnnotation = "org.opencontainers.image.title";
inline constexpr std::string_view kBundleContentAnnotation = "dev.sigstore.bundle.content";
inline constexpr std::string_view kBundlePredicateTypeAnnotation = "dev.sigstore.bundle.predicateType";

/// A blob that a referrer manifest names, held whole.
struct ReferrerBlob {
  std::string mediaType;
  Digest digest;
  std::string bytes;
};

/// A referrer manifest ready to push, and the blobs it names.
struct ReferrerArtifact {
  std::string manifest;              // the manifest's bytes
  std::vector<ReferrerBlob> blobs;   // in the order the manifest names them
};

/// The referrer manifest that attaches `bundle` to `subject`, written
/// compactly with its members in a fixed order: "schemaVersion" 2,
/// "mediaType" (the OCI manifest type), "artifactType" (the bundle type),
/// "config" (the empty descriptor), "layers" (the bundle, its "annotations"
/// holding the title `title`), "subject" (the media type, digest and size of
/// `subject`, nothing else), and "annotations": the content "dsse-envelope"
/// and the predicate type `predicate_type`. A descriptor has "mediaType",
/// "digest", "size", then "annotations" when it has any. Nothing in it
/// depends on the time: the same input makes the same bytes. The blobs are
/// the empty configuration, then the bundle.
ReferrerArtifact MakeBundleReferrer(std::string_view bundle, std::string_view predicate_type, std::string_view title,
                                    const Descriptor& subject);

/// Where a subject's referrers were listed from.
enum class ReferrersSource {
  kReferrersApi,  // GET /v2/<path>/referrers/<digest> answered with an index
  kFallbackTag,   // the registry has no referrers API: the index under the fallback tag
};

/// A subject's referrers as the registry lists them.
struct ReferrerListing {
  ReferrersSource source = ReferrersSource::kReferrersApi;
  /// The index's entries (media type, digest, size, artifact type and the
  /// referrer manifest's annotations), in the order listed.
  std::vector<Descriptor> referrers;
};

/// The fallback tag of `subject`: its digest text with the ":" made a "-"
/// ("sha256-<hex>").
std::string ReferrersFallbackTag(const Digest& subject);

/// GETs the manifest under `subject`'s fallback tag with the OCI index type
/// accepted (sent again by the request-level retry on transient failures):
/// nullopt on 404, else the index, which must be a schema version 2 OCI
/// image index. Errors: the client's, CheckResponse's registry error for any
/// status but 200 and 404, the JSON reader's, "fallback tag manifest is not a
/// schema version 2: %d", "fallback tag manifest is not an OCI image index:
/// %s".
Result<std::optional<ImageIndexDocument>> FetchFallbackReferrers(RegistryClient& client, const ImageReference& ref,
                                                                 const Digest& subject, std::stop_token cancel = {});

/// The fallback tag's index `listed` (nullopt: the tag does not exist yet,
/// so a new OCI index) with each of `entries` it does not list added, all in
/// digest order; nullopt when no entry is new, so that nothing need be
/// written.
std::optional<ImageIndexDocument> WithFallbackEntries(std::optional<ImageIndexDocument> listed,
                                                      const std::vector<Descriptor>& entries);

/// Lists `subject`'s referrers in `ref`'s repository: through the referrers
/// API when the registry answers its GET with 200 (FetchReferrers), else
/// (404 or 400) through the fallback tag (FetchFallbackReferrers), where no
/// index (404) lists none. When `artifact_type` is not empty only the
/// entries of that artifact type are kept. Errors: FetchReferrers' and
/// FetchFallbackReferrers', and "referrers API answer: %w" when the API's
/// answer does not decode as an index.
Result<ReferrerListing> ListReferrers(RegistryClient& client, const ImageReference& ref, const Digest& subject,
                                      std::string_view artifact_type = {}, std::stop_token cancel = {});

/// The bundle that the referrer manifest `referrer` attaches: the manifest
/// fetched by digest (FetchManifest), then its first layer of the bundle
/// media type, read whole (FetchSmallBlob). Errors: FetchManifest's, the JSON
/// reader's, "no layer of type application/vnd.dev.sigstore.bundle.v0.3+json"
/// followed by ": its layers are of type %q, ..." (or ": it has no layers"),
/// and "bundle sha256:<hex>: %w" around FetchSmallBlob's.
Result<std::string> FetchReferrerBundle(RegistryClient& client, const ImageReference& ref, const Digest& referrer,
                                        std::stop_token cancel = {});

/// The first layer of `manifest` of the bundle media type. Errors: "no layer
/// of type application/vnd.dev.sigstore.bundle.v0.3+json" followed by ": its
/// layers are of type %q, ..." (or ": it has no layers").
Result<Descriptor> BundleLayerOf(const ImageManifest& manifest);

}  // namespace image
