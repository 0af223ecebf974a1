// Reading an OCI image layout directory: the platform text, image index and
// manifest documents, the search for one platform's image, and what the
// selected image offers to the publication.
//
// The layout is only read. Index documents are read when an index is opened;
// the selected image's manifest, configuration and layers are read when they
// are asked for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/errors.h"
#include "base/json.h"
#include "sys/file_system.h"

namespace image {

// Media types a descriptor may be opened as.
inline constexpr std::string_view kOciManifestMediaType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kDockerManifestMediaType =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kOciIndexMediaType = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerManifestListMediaType =
    "application/vnd.docker.distribution.manifest.list.v2+json";
/// Whether `media_type` is that of an image manifest (OCI or Docker).
bool IsManifestMediaType(std::string_view media_type);
/// Whether `media_type` is that of an image index (OCI, or Docker's manifest list).
bool IsIndexMediaType(std::string_view media_type);

/// The media type the configuration blob is always offered with.
inline constexpr std::string_view kOciConfigMediaType = "application/vnd.oci.image.config.v1+json";

/// A platform text "os/architecture", split.
struct Platform {
  std::string osName;
  std::string architecture;
};

/// Splits `value` at every "/"; exactly two non-empty parts are required.
/// Error: "platform %q must be os/architecture".
Result<Platform> parsePlatform(std::string_view value);

/// The platform member of a descriptor.
struct DescriptorPlatform {
  std::string architecture;
  std::string os;
  std::string osVersion;                // "os.version"
  std::vector<std::string> osFeatures;  // "os.features"
  std::string variant;
  std::vector<std::string> features;
};

/// An OCI content descriptor. Empty members were absent or null.
struct Descriptor {
  std::string mediaType;
  int64_t size = 0;
  Digest digest;
  std::string data;  // decoded bytes of the base64 "data" member
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<DescriptorPlatform> platform;  // set when present and not null
  std::string artifactType;
};

/// An image index document (top-level "index.json" or a nested index blob).
struct ImageIndexDocument {
  int64_t schemaVersion = 0;
  std::string mediaType;
  std::vector<Descriptor> manifests;
  std::map<std::string, std::string> annotations;
  std::optional<Descriptor> subject;
};

/// An image manifest document.
struct ImageManifest {
  int64_t schemaVersion = 0;
  std::string mediaType;
  std::string artifactType;  // set on artifacts such as referrers
  Descriptor config;
  std::vector<Descriptor> layers;
  std::map<std::string, std::string> annotations;
  std::optional<Descriptor> subject;
};

/// Decodes an index document. Keys match exactly, else without regard to
/// case; unknown keys are skipped; every known member must have its type
/// (null leaves it empty); "data" must be strict standard base64 and every
/// "digest" must follow ParseDigest (an empty or null one fails). The first
/// failure is the error (the JSON reader's text or the digest rule's text).
Result<ImageIndexDocument> DecodeImageIndexDocument(std::string_view document, json::Mode mode);

/// Decodes a manifest document by the same rules.
Result<ImageManifest> DecodeImageManifest(std::string_view document, json::Mode mode);

/// What an image configuration says of the image: its platform and how it
/// is run. Only these members are read.
struct ImageConfiguration {
  std::string created;  // "created", as written
  std::string architecture;
  std::string os;
  std::string variant;
  std::vector<std::string> entrypoint;  // "config"."Entrypoint"
  std::vector<std::string> cmd;         // "config"."Cmd"
  std::map<std::string, std::string> labels;  // "config"."Labels"
};

/// Decodes an image configuration (the whole document must be one JSON
/// value), by the rules of DecodeImageIndexDocument. The error is the JSON
/// reader's text.
Result<ImageConfiguration> DecodeImageConfiguration(std::string_view document);

/// The compact JSON text of `index`: "schemaVersion", "mediaType",
/// "manifests", then "annotations" and "subject" when present. Each
/// descriptor has "mediaType", "size" and "digest", then "data" (base64),
/// "urls", "annotations", "platform" and "artifactType" when not empty; a
/// platform has "architecture" and "os", then "os.version", "os.features",
/// "variant" and "features" when not empty. Annotations in key order.
std::string EncodeImageIndexDocument(const ImageIndexDocument& index);

class SelectedImage;

/// An image index of a layout: the layout path and the document's bytes,
/// read once and decoded whenever its entries are consulted.
class ImageIndex {
 public:
  ImageIndex(std::string layout_path, std::string document);

  const std::string& layout_path() const { return layout_path_; }
  const std::string& document() const { return document_; }

  /// Decodes the document (whole-document rules) and returns `manifests`.
  Result<std::vector<Descriptor>> Descriptors() const;

  /// Opens `digest` as an image: the first entry with that digest must have
  /// an image media type. Reads no file.
  Result<SelectedImage> OpenImage(const Digest& digest) const;

  /// Opens `digest` as an index: the first entry with that digest must have
  /// an index media type, and its blob is read whole.
  Result<ImageIndex> OpenIndex(const Digest& digest) const;

 private:
  std::string layout_path_;
  std::string document_;
};

/// Opens the layout at `layout_path`: a status query of "index.json" under
/// it ("open OCI layout: %w"), then a whole read ("read OCI layout index: %w").
Result<ImageIndex> OpenLayout(const std::string& layout_path);

/// Searches `index` for the image of `osName`/`architecture`: first the
/// index's own image entries with that platform, then each nested index in
/// document order, depth first. Errors: "read OCI index manifest: %w" when
/// `index` does not decode, "OCI layout does not contain %s/%s".
Result<SelectedImage> imageForPlatform(const ImageIndex& index, std::string_view osName,
                                       std::string_view architecture);

/// A layer blob of the selected image. Its content is streamed from the
/// layout, opened anew by each Open call (so an upload can be retried).
struct Layer {
  Digest digest;
  int64_t size = 0;
  std::string mediaType;
  std::string path;  // the blob file in the layout

  /// Opens the blob for reading. Error: "open path: ...".
  Result<File> Open() const;
};

/// The configuration blob of the selected image, read whole.
struct ConfigBlob {
  Digest digest;  // computed from `bytes`
  int64_t size = 0;
  std::string mediaType;  // always kOciConfigMediaType
  std::string bytes;
};

/// The image chosen from a layout. Copies share the held manifest bytes;
/// every method is safe to call from several threads at once.
class SelectedImage {
 public:
  SelectedImage(std::string layout_path, Descriptor descriptor);

  const std::string& layout_path() const;
  /// The descriptor by which the image was opened.
  const Descriptor& descriptor() const;

  /// The manifest blob's bytes as stored. The first successful read is held
  /// and returned by every later call; a failed read holds nothing.
  Result<std::string> RawManifest() const;
  /// The media type of the descriptor by which the image was opened.
  Result<std::string> MediaType() const;
  /// Computed: SHA-256 of the raw manifest.
  Result<Digest> ManifestDigest() const;
  /// Byte count of the raw manifest.
  Result<int64_t> Size() const;
  /// The raw manifest decoded (first JSON value only), anew at each call.
  Result<ImageManifest> Manifest() const;
  /// One entry per manifest layer, in order; digest, size and media type
  /// from the first descriptor with that digest among config, then layers.
  Result<std::vector<Layer>> ReadLayers() const;
  /// The configuration blob named by the manifest's config digest, read anew.
  Result<ConfigBlob> ReadConfig() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The image index that `publish-oci --all-platforms` publishes, and the
/// images it names.
struct PlatformIndex {
  std::string document;   // the index's bytes as stored
  std::string mediaType;  // sent as the index's Content-Type
  Digest digest;          // computed: SHA-256 of `document`
  /// One per entry of the index's `manifests`, in document order.
  std::vector<SelectedImage> images;
};

/// Chooses the index to publish from the layout's top-level index: the
/// index blob that "index.json" names when it names exactly one entry and
/// that entry has an index media type (media type: that entry's); otherwise
/// "index.json" itself (media type: its own "mediaType" when that is an
/// index type, else the OCI index type). Every entry must be an image
/// manifest; no file but the chosen index is read. Errors: "read OCI index
/// manifest: %w" (index.json does not decode), "read OCI index %s: %w" (the
/// named index blob cannot be read or decoded), "OCI index entry %s is
/// itself an image index", "OCI index entry %s has media type %q, not an
/// image manifest", "OCI index names no image manifest".
Result<PlatformIndex> SelectPlatformIndex(const ImageIndex& index);

}  // namespace image
