// The release location grammar: "oci:<directory>:<tag>" or a registry
// reference.
//
// Properties of ParseReleaseLocation:
// - a text without the "oci:" prefix is a registry location exactly when
//   parseImageReference accepts it and ReferenceFault finds nothing, with the
//   same reference; a refusal is "parse registry reference: could not parse
//   reference: <text>", with ": " and ReferenceFault's words after it when it
//   has any;
// - a layout text is accepted exactly when its last ":" follows a non-empty
//   directory and precedes a tag of the tag grammar; the directory, ":" and
//   the tag give the text after the prefix back, the reference is a tag
//   reference of that tag keeping the whole text, and the location's name is
//   the text; a refusal names the text and says which rule it broke.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_support.h"
#include "oci/oci_source.h"
#include "registry/registry_reference.h"

namespace image::fuzzing {
namespace {

bool IsTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  constexpr std::string_view kWord = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  if (kWord.find(tag[0]) == std::string_view::npos) return false;
  return tag.find_first_not_of(std::string(kWord) + ".-") == std::string_view::npos;
}

void Run(std::string_view text) {
  const Result<ReleaseLocation> location = ParseReleaseLocation(text);
  if (!text.starts_with("oci:")) {
    const Result<ImageReference> ref = parseImageReference(text);
    const std::string fault = ReferenceFault(text);
    Check(location.has_value() == (ref.has_value() && fault.empty()), "a registry location is a usable reference");
    if (!location) {
      const std::string want = "parse registry reference: could not parse reference: " + std::string(text) +
                               (fault.empty() ? "" : ": " + fault);
      Check(location.error().message == want, "registry refusal", location.error().message);
      return;
    }
    Check(!location->IsLayout() && FullName(location->reference) == FullName(*ref) &&
              location->reference.text == ref->text && LocationName(*location) == FullName(*ref),
          "the registry location holds the reference", text);
    return;
  }
  const std::string_view rest = text.substr(4);
  const size_t colon = rest.rfind(':');
  const bool shaped = colon != std::string_view::npos && colon > 0;
  const bool valid = shaped && IsTag(rest.substr(colon + 1));
  Check(location.has_value() == valid, "a layout location is oci:<directory>:<tag>", text);
  if (!location) {
    const std::string want = shaped ? "layout location " + Quote(text) + ": invalid tag " + Quote(rest.substr(colon + 1))
                                    : "layout location " + Quote(text) + ": want oci:<directory>:<tag>";
    Check(location.error().message == want, "layout refusal", location.error().message);
    return;
  }
  Check(location->IsLayout() && location->layout + ":" + location->reference.identifier == rest,
        "the directory and the tag give the text back", text);
  Check(location->reference.kind == ReferenceKind::kTag && location->reference.text == text &&
            LocationName(*location) == text,
        "a layout location is a tag reference named by its text", text);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
