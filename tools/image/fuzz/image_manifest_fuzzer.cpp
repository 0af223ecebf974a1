// The image manifest decoder.
//
// Properties:
// - what the whole-document mode accepts, the first-value mode accepts with
//   the same result;
// - what the first-value mode accepts, the whole-document mode accepts from
//   the first value's text alone, with the same result;
// - the descriptors of an accepted manifest (configuration, layers and
//   subject), when all have digests, written as the entries of an index by
//   EncodeImageIndexDocument, decode to the same descriptors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "oci/oci_layout.h"

namespace image::fuzzing {
namespace {

void CheckDescriptorsRoundTrip(const ImageManifest& manifest) {
  ImageIndexDocument index;
  index.schemaVersion = manifest.schemaVersion;
  index.mediaType = manifest.mediaType;
  index.manifests.push_back(manifest.config);
  index.manifests.insert(index.manifests.end(), manifest.layers.begin(), manifest.layers.end());
  index.annotations = manifest.annotations;
  index.subject = manifest.subject;
  if (!AllDigestsSet(index)) return;
  const std::string written = EncodeImageIndexDocument(index);
  const Result<ImageIndexDocument> again = DecodeImageIndexDocument(written, json::Mode::kWholeDocument);
  Check(again.has_value(), "the manifest's descriptors, written, decode", written);
  Check(SameIndex(*again, index), "the manifest's descriptors, written, decode to the same descriptors", written);
}

void Run(std::string_view input) {
  const Result<ImageManifest> whole = DecodeImageManifest(input, json::Mode::kWholeDocument);
  const Result<ImageManifest> first = DecodeImageManifest(input, json::Mode::kFirstValue);
  if (whole) {
    Check(first.has_value(), "the first-value mode accepts what the whole-document mode accepts",
          first ? std::string_view() : std::string_view(first.error().message));
    Check(SameManifest(*whole, *first), "both modes decode the same manifest");
  }
  if (!first) return;
  const Result<std::string_view> value = json::Scan(input, json::Mode::kFirstValue);
  Check(value.has_value(), "a decoded first value scans");
  const Result<ImageManifest> alone = DecodeImageManifest(*value, json::Mode::kWholeDocument);
  Check(alone.has_value(), "the first value alone decodes as a whole document",
        alone ? std::string_view() : std::string_view(alone.error().message));
  Check(SameManifest(*alone, *first), "the first value alone decodes to the same manifest");
  CheckDescriptorsRoundTrip(*first);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
