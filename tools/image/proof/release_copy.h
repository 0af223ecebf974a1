// Copying a release with everything attached to it: from a registry
// repository or a layout to one or more registry repositories and layouts.
// The source is read once: every object goes to the destinations that lack
// it as it is read and checked, and with the release's key the proof of
// proof/release_proof.h runs on those same bytes; nothing is committed at
// any destination before it has passed. The tags move last, only once every
// destination holds the whole release.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "attest/signing_key.h"
#include "base/digest.h"
#include "base/errors.h"
#include "base/run_context.h"
#include "oci/oci_source.h"
#include "registry/registry_client.h"

namespace image {

struct ReleaseCopyRequest {
  ReleaseLocation source;
  /// Each with a tag; the tags move in this order.
  std::vector<ReleaseLocation> destinations;
  /// The key that signed the release; nullptr: no proof, every object is
  /// still checked against its digest before it is committed.
  const PublicKey* key = nullptr;
  /// With a key: the version the release must have been signed as, which
  /// then stands for the tags; nullopt: every tag, the source's and each
  /// destination's, must equal the signed version.
  std::optional<std::string> version;
  /// The registry clients' seams (tests); by default the real ones.
  RegistryClientOptions client = {};
};

/// One destination whose tag names the copied release.
struct CopiedRelease {
  std::string destination;  // LocationName
  Digest index;
  size_t referrers = 0;  // referrer manifests copied, of the index and its manifests
};

/// Copies the release at `request.source` to every destination, in this
/// order: each destination is opened (push access; a layout made when
/// missing); the source's index is read, and with a key the release is
/// proved (VerifyRelease, reading through the copy) while each blob that a
/// destination lacks streams to it, uncommitted; then, with the proof
/// passed, the held blobs are committed (blobs of the same registry are
/// mounted from the source repository instead of sent); every manifest the
/// index names and the referrers of the index and of each of them
/// (manifests and blobs, each blob read once for every destination that
/// lacks it), at every destination: the blobs, the manifests by digest, the
/// referrer manifests, their listing (the fallback tag where there is no
/// referrers API), the index by digest; and when every destination holds
/// all of it, each destination's tag. Anything a destination holds already
/// is not sent again. The first failure ends the copy with no tag moved:
/// errors about a destination are "destination <name>: %w"; the source's
/// are VerifyRelease's, or "index %s: %w", "<media type> %s: %w" for what
/// is read without a key; a destination without a tag fails with
/// "destination %s names no tag" before anything is read.
Result<std::vector<CopiedRelease>> CopyRelease(const RunContext& ctx, const ReleaseCopyRequest& request);

}  // namespace image
