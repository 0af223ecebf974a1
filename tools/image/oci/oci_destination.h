// Where a copied release is written: a registry repository, or an OCI image
// layout on disk. A blob is written in two steps, so that its bytes can go
// out while they are still being checked: a writer takes them as they are
// read, and only its commit (the upload's last PUT, the rename of the
// layout's temporary file) makes the blob the destination's. Manifests go
// up by digest; a tag moves last, on its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/errors.h"
#include "base/run_context.h"
#include "oci/oci_layout.h"
#include "oci/oci_source.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"

namespace image {

/// The bytes of one blob on their way to a destination.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  /// Takes the next bytes, in order.
  virtual Result<void> Write(std::string_view bytes) = 0;
  /// Every byte was written and found to be the blob's: the writer is ready
  /// to commit.
  virtual Result<void> Finish() = 0;
  /// Makes the blob the destination's; after Finish only.
  virtual Result<void> Commit() = 0;
  /// Drops what was written; nothing of it stays at the destination (a
  /// registry's session is ended, a temporary file removed).
  virtual void Abort() = 0;
};

/// A destination of a copy. Every method may be called from several
/// threads at once.
class ReleaseDestination {
 public:
  virtual ~ReleaseDestination() = default;

  /// Whether the destination holds the blob already (a registry's HEAD; a
  /// layout's file of the blob's size).
  virtual Result<bool> HasBlob(const Descriptor& blob) = 0;
  /// Mounts the blob from the repository `from` of the same registry: true
  /// when the registry mounted it, false when it declined (nothing is left
  /// of the session it opened instead). A layout mounts nothing (false).
  virtual Result<bool> MountBlob(const Descriptor& blob, std::string_view from) = 0;
  /// Starts writing the blob.
  virtual Result<std::unique_ptr<BlobWriter>> StartBlob(const Descriptor& blob) = 0;
  /// Whether the destination holds the manifest `digest`.
  virtual Result<bool> HasManifest(const Digest& digest) = 0;
  /// Puts the manifest `bytes` (digest `digest`, media type `media_type`)
  /// under its digest.
  virtual Result<void> PutManifest(const Digest& digest, std::string_view media_type, const std::string& bytes) = 0;
  /// Lists the referrer manifests `referrers` (each with its artifact type
  /// and annotations) as `subject`'s: nothing where the registry has the
  /// referrers API (it indexes them itself), else one update of the
  /// fallback tag with those it lacks; a layout keeps them for its
  /// index.json, written by Tag.
  virtual Result<void> AddReferrers(const Digest& subject, const std::vector<Descriptor>& referrers) = 0;
  /// Reads ahead what AddReferrers of `subject` will need (a registry's
  /// referrers API, its fallback tag), sending nothing that writes; a
  /// layout needs nothing.
  virtual Result<void> LookUpReferrers(const Digest& subject) = 0;
  /// Makes `tag` name the index `index` (bytes `bytes`): nothing when it
  /// does already. A layout writes its index.json (the index under the tag
  /// as "org.opencontainers.image.ref.name", every referrer added, the
  /// entries of other tags kept) and oci-layout, each atomically.
  virtual Result<void> Tag(std::string_view tag, const Descriptor& index, const std::string& bytes) = 0;
};

/// The destination of a registry repository, read and written through
/// `client` (opened with push access).
std::unique_ptr<ReleaseDestination> MakeRegistryDestination(std::shared_ptr<RegistryClient> client,
                                                            const ImageReference& ref);

/// Opens a registry client for `ref` with push access and makes its
/// destination. Errors: openRegistryClient's.
Result<std::unique_ptr<ReleaseDestination>> OpenRegistryDestination(const ImageReference& ref,
                                                                    const RegistryClientOptions& options = {});

/// The destination of the layout at `dir` (made when missing, with its
/// blobs/sha256 directory). Errors: MkdirAll's; an index.json that is there
/// must decode ("read OCI layout index: %w").
Result<std::unique_ptr<ReleaseDestination>> OpenLayoutDestination(const RunContext& ctx, const std::string& dir);

}  // namespace image
