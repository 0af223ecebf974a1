// Where a release is read from: a registry repository, or an OCI image
// layout on disk ("oci:<directory>:<tag>"). Both answer the same reads:
// a manifest or index by tag or digest, a blob streamed to the caller and
// checked against its descriptor as it arrives, and the referrers of a
// subject. The proof of a release and the copy of one read through this
// interface, so that a layout is proved offline exactly as a registry is,
// and a copy can see every object as the proof reads it.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/errors.h"
#include "oci/oci_layout.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"

namespace image {

/// The prefix of a layout location: "oci:<directory>:<tag>".
inline constexpr std::string_view kLayoutLocationPrefix = "oci:";
/// The annotation that names a tag in a layout's index.json.
inline constexpr std::string_view kOciRefNameAnnotation = "org.opencontainers.image.ref.name";

/// A release's place as given on the command line.
struct ReleaseLocation {
  /// A registry reference (when `layout` is empty), else a reference whose
  /// `kind` and `identifier` hold the layout's tag, `text` the whole
  /// location and the other members nothing.
  ImageReference reference;
  /// The layout directory; empty for a registry location.
  std::string layout;

  bool IsLayout() const { return !layout.empty(); }
};

/// Parses "oci:<directory>:<tag>" (split at the last ":"; the tag follows
/// the reference grammar's tag rule) or a registry reference. Errors:
/// "layout location %q: want oci:<directory>:<tag>", "layout location %q:
/// invalid tag %q", and parseImageReference's wrapped in "parse registry
/// reference: ", with ": " and ReferenceFault's words after it when it finds
/// a fault (which refuses a scheme and an empty component too).
Result<ReleaseLocation> ParseReleaseLocation(std::string_view text);

/// The name a location is shown by: FullName of a registry reference, the
/// text as given for a layout.
std::string LocationName(const ReleaseLocation& location);

/// The reads a release is proved and copied by. Every method may be called
/// from several threads at once.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;

  /// The manifest or index `identifier` (a tag or a digest text), at most
  /// `max_bytes` long; a digest identifier must be answered with bytes of
  /// that digest. Errors as FetchManifest's (oci/oci_pull.h) for a
  /// registry; for a layout: "no manifest tagged %q in index.json", the
  /// blob read's, "%d bytes exceed the limit of %d", "served bytes with
  /// digest %s".
  virtual Result<FetchedManifest> FetchManifest(std::string_view identifier, size_t max_bytes = kMaxResponseBody,
                                                std::stop_token cancel = {}) = 0;

  /// The blob `blob`, streamed to a sink made by `sinks` and checked as
  /// FetchBlob (oci/oci_pull.h) checks it, with the same messages; a layout
  /// blob that cannot be opened fails with the open's "open path: ...".
  virtual Result<void> FetchBlob(const Descriptor& blob, const BlobSinkFactory& sinks,
                                 std::stop_token cancel = {}) = 0;

  /// The referrers of `subject`, as ListReferrers (oci/oci_referrer.h) lists
  /// them; in a layout, the manifests that index.json names (other than
  /// tagged ones) whose subject is `subject`, each listed with its artifact
  /// type and annotations, in index.json's order.
  virtual Result<ReferrerListing> ListReferrers(const Digest& subject, std::string_view artifact_type = {},
                                                std::stop_token cancel = {}) = 0;
};

/// A registry source: the repository of `ref`, read through `client`.
class RegistrySource : public ReleaseSource {
 public:
  RegistrySource(std::shared_ptr<RegistryClient> client, ImageReference ref)
      : client_(std::move(client)), ref_(std::move(ref)) {}

  Result<FetchedManifest> FetchManifest(std::string_view identifier, size_t max_bytes = kMaxResponseBody,
                                        std::stop_token cancel = {}) override;
  Result<void> FetchBlob(const Descriptor& blob, const BlobSinkFactory& sinks, std::stop_token cancel = {}) override;
  Result<ReferrerListing> ListReferrers(const Digest& subject, std::string_view artifact_type = {},
                                        std::stop_token cancel = {}) override;

  RegistryClient& client() const { return *client_; }
  const ImageReference& ref() const { return ref_; }

 private:
  std::shared_ptr<RegistryClient> client_;
  ImageReference ref_;
};

/// Opens the registry source of `ref` with pull access (OpenPullClient).
Result<std::unique_ptr<RegistrySource>> OpenRegistrySource(const ImageReference& ref,
                                                           const RegistryClientOptions& options = {});

/// Opens the layout at `dir` as a source: its index.json is read and
/// decoded once (OpenLayout's errors, then the decoder's after "read OCI
/// layout index: ").
Result<std::unique_ptr<ReleaseSource>> OpenLayoutSource(const std::string& dir);

/// Opens the source of `location`: OpenLayoutSource or OpenRegistrySource.
Result<std::unique_ptr<ReleaseSource>> OpenReleaseSource(const ReleaseLocation& location,
                                                         const RegistryClientOptions& options = {});

/// FetchSmallBlob (oci/oci_pull.h) from a source, with the same messages.
Result<std::string> FetchSmallBlob(ReleaseSource& source, const Descriptor& blob, std::stop_token cancel = {});

/// FetchReferrerBundle (oci/oci_referrer.h) from a source, with the same
/// messages.
Result<std::string> FetchReferrerBundle(ReleaseSource& source, const Digest& referrer, std::stop_token cancel = {});

/// The image index that `ref`'s identifier names in `source`, decoded, and
/// its media type: the answer's Content-Type, or without one the document's
/// own, which must be an OCI index or a Docker manifest list. Errors: "index
/// <identifier>: %w" (the fetch), then, after "index sha256:<hex>: ", the
/// decoder's and "has media type %q, not an image index".
struct FetchedIndex {
  FetchedManifest fetched;
  ImageIndexDocument document;
  std::string media_type;
};
Result<FetchedIndex> FetchImageIndex(ReleaseSource& source, const ImageReference& ref);

}  // namespace image
