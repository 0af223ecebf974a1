// Writes OCI image layouts for tests: blobs under blobs/sha256, image
// manifests with their configuration, nested indexes and index.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace image::testing {

inline constexpr char kOciManifestType[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kOciIndexType[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kDockerManifestType[] = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kDockerManifestListType[] = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr char kDockerConfigType[] = "application/vnd.docker.container.image.v1+json";
inline constexpr char kDockerLayerType[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr char kOciConfigType[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char kOciLayerType[] = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr char kNonDistributableLayerType[] =
    "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";

/// "sha256:" and the lower-case hex SHA-256 of `data`.
std::string Sha256Digest(std::string_view data);

struct OciDescriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
  std::string os;            // platform, written when non-empty
  std::string architecture;
  std::string variant;
  std::string artifact_type;
  /// The descriptor as a JSON object.
  std::string Json() const;
};

/// Path of the blob file for `digest` in the layout at `dir`.
std::string LayoutBlobPath(const std::string& dir, const std::string& digest);

/// A descriptor without platform or artifact type.
OciDescriptor MakeDescriptor(std::string media_type, std::string digest, int64_t size);

struct ImageContent {
  std::vector<OciDescriptor> layers;
  std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  std::string config_media_type = kOciConfigType;
  std::string media_type = kOciManifestType;  // written into the manifest and its descriptor
  std::optional<OciDescriptor> subject;
  std::string artifact_type;  // written after "mediaType" when non-empty
  std::vector<std::pair<std::string, std::string>> annotations;  // written last, in order, when non-empty
  std::string os = "linux";
  std::string architecture = "amd64";
};

class OciLayoutWriter {
 public:
  /// Creates `dir` (and blobs/sha256, oci-layout) if needed.
  explicit OciLayoutWriter(std::string dir);

  const std::string& dir() const { return dir_; }
  /// Path of the blob file for `digest`.
  std::string BlobPath(const std::string& digest) const;

  /// Stores `data` as a blob; the descriptor has no platform.
  OciDescriptor AddBlob(std::string_view data, std::string media_type);
  /// Stores `size` incompressible pseudo-random bytes derived from `seed`,
  /// streamed to disk in small pieces.
  OciDescriptor AddRandomBlob(uint64_t size, uint64_t seed, std::string media_type);
  /// Stores the configuration and the manifest of `content`; returns the
  /// manifest's descriptor carrying the content's platform and media type.
  OciDescriptor AddImage(const ImageContent& content);
  /// The manifest bytes AddImage writes for `content` (config written too).
  std::string ManifestFor(const ImageContent& content);
  /// Stores an image index over `manifests` as a blob, its "mediaType" and
  /// the descriptor's being `media_type`; returns its descriptor.
  OciDescriptor AddIndex(const std::vector<OciDescriptor>& manifests, const std::string& media_type = kOciIndexType);
  /// Writes index.json over `manifests`.
  void WriteIndex(const std::vector<OciDescriptor>& manifests);

 private:
  std::string dir_;
};

/// The JSON text of an image index over `manifests` with "mediaType" `media_type`.
std::string IndexJson(const std::vector<OciDescriptor>& manifests, const std::string& media_type = kOciIndexType);

}  // namespace image::testing
