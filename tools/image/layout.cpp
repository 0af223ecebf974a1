/*
 * Tells image manifests from image indexes by media type, joins a digest's parts into text, and
 * keeps the state of ImageIndex and SelectedImage objects. The functions that return a Result do
 * no reading: each fails with the error built by NotYet, whatever its arguments. A SelectedImage
 * holds its path and descriptor behind a shared pointer, from which its two plain accessors
 * answer.
 */
#include "layout.h"

namespace image {

namespace {
Error NotYet() { return MakeError("OCI layout reading is not implemented yet"); }
}  // namespace

bool IsImageMediaType(std::string_view media_type) {
  // Matches the whole string against the OCI and the Docker name, so a value with parameters
  // behind it, such as "; charset=utf-8", is not recognised.
  return media_type == kOciManifestMediaType || media_type == kDockerManifestMediaType;
}
bool IsIndexMediaType(std::string_view media_type) {
  return media_type == kOciIndexMediaType || media_type == kDockerManifestListMediaType;
}

Result<Platform> parsePlatform(std::string_view) { return Fail(NotYet()); }
// An algorithm of "sha256" and a hex of "ab12" give "sha256:ab12".
std::string Digest::String() const { return algorithm + ":" + hex; }
Result<Digest> ParseDigest(std::string_view) { return Fail(NotYet()); }
Digest ComputeSha256Digest(std::string_view) { return {}; }
Result<ImageIndexDocument> DecodeImageIndex(std::string_view, json::Mode) { return Fail(NotYet()); }
Result<ImageManifest> DecodeImageManifest(std::string_view, json::Mode) { return Fail(NotYet()); }

ImageIndex::ImageIndex(std::string layout_path, std::string document)
    : layout_path_(std::move(layout_path)), document_(std::move(document)) {}
Result<std::vector<Descriptor>> ImageIndex::Descriptors() const { return Fail(NotYet()); }
Result<SelectedImage> ImageIndex::OpenImage(const Digest&) const { return Fail(NotYet()); }
Result<ImageIndex> ImageIndex::OpenIndex(const Digest&) const { return Fail(NotYet()); }

std::string BlobPath(std::string_view, const Digest&) { return {}; }
Result<ImageIndex> OpenLayout(const std::string&) { return Fail(NotYet()); }
Result<SelectedImage> imageForPlatform(const ImageIndex&, std::string_view, std::string_view) {
  return Fail(NotYet());
}

Result<File> Layer::Open() const { return Fail(NotYet()); }

// Held through a shared pointer, so copies of that pointer refer to one State and do not duplicate
// the path or the descriptor.
struct SelectedImage::State {
  std::string layout_path;
  Descriptor descriptor;
};

SelectedImage::SelectedImage(std::string layout_path, Descriptor descriptor)
    : state_(std::make_shared<State>(State{std::move(layout_path), std::move(descriptor)})) {}
// The reference points into the State and stays valid while some owner of it remains.
const std::string& SelectedImage::layout_path() const { return state_->layout_path; }
const Descriptor& SelectedImage::descriptor() const { return state_->descriptor; }
Result<std::string> SelectedImage::RawManifest() const { return Fail(NotYet()); }
Result<std::string> SelectedImage::MediaType() const { return Fail(NotYet()); }
Result<Digest> SelectedImage::ManifestDigest() const { return Fail(NotYet()); }
Result<int64_t> SelectedImage::Size() const { return Fail(NotYet()); }
Result<ImageManifest> SelectedImage::Manifest() const { return Fail(NotYet()); }
Result<std::vector<Layer>> SelectedImage::Layers() const { return Fail(NotYet()); }
Result<ConfigBlob> SelectedImage::Config() const { return Fail(NotYet()); }

}  // namespace image
