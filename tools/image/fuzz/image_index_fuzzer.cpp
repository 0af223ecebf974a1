// The image index decoder and writer.
//
// Properties:
// - what the whole-document mode accepts, the first-value mode accepts with
//   the same result;
// - what the first-value mode accepts, the whole-document mode accepts from
//   the first value's text alone, with the same result;
// - an accepted index whose descriptors all have digests, written by
//   EncodeImageIndexDocument, decodes to the same index and is written
//   identically.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "oci/oci_layout.h"

namespace image::fuzzing {
namespace {

void Run(std::string_view input) {
  const Result<ImageIndexDocument> whole = DecodeImageIndexDocument(input, json::Mode::kWholeDocument);
  const Result<ImageIndexDocument> first = DecodeImageIndexDocument(input, json::Mode::kFirstValue);
  if (whole) {
    Check(first.has_value(), "the first-value mode accepts what the whole-document mode accepts",
          first ? std::string_view() : std::string_view(first.error().message));
    Check(SameIndex(*whole, *first), "both modes decode the same index");
  }
  if (!first) return;
  const Result<std::string_view> value = json::Scan(input, json::Mode::kFirstValue);
  Check(value.has_value(), "a decoded first value scans");
  const Result<ImageIndexDocument> alone = DecodeImageIndexDocument(*value, json::Mode::kWholeDocument);
  Check(alone.has_value(), "the first value alone decodes as a whole document",
        alone ? std::string_view() : std::string_view(alone.error().message));
  Check(SameIndex(*alone, *first), "the first value alone decodes to the same index");

  if (!AllDigestsSet(*first)) return;
  const std::string written = EncodeImageIndexDocument(*first);
  const Result<ImageIndexDocument> again = DecodeImageIndexDocument(written, json::Mode::kWholeDocument);
  Check(again.has_value(), "a written index decodes", written);
  Check(SameIndex(*again, *first), "a written index decodes to the same index", written);
  Check(EncodeImageIndexDocument(*again) == written, "writing is stable", written);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
