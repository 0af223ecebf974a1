// Publishing images from an OCI layout to a registry: one platform's image,
// or every image of a platform index and then the index. The manifest
// existence check, the blob uploads (up to four at once), the manifest
// upload and the upkeep of the subject's referrers.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "oci/oci_layout.h"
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

}  // namespace image
