/*
 * Decides whether an image index covers both required Linux architectures by decoding it into a
 * small private struct and then scanning that struct. The decoders run as nested callbacks, index
 * to entry to platform, each writing straight into the caller's object. Checks run in a fixed
 * order, decoding, then version, then platforms, and the first failure is the one returned.
 */
#include "oci/oci_index_check.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace image {
namespace {

// The parts of an index that the check reads; fields carry their JSON names.
struct IndexPlatform {
  std::string os;
  std::string architecture;
};

struct IndexEntry {
  IndexPlatform platform;
};

struct Index {
  int64_t schemaVersion = 0;
  std::vector<IndexEntry> manifests;
};

// The decoders tell fields apart by position in these arrays, so reordering names here means
// changing their index tests too.
constexpr std::array<std::string_view, 2> kIndexFields = {"schemaVersion", "manifests"};
constexpr std::array<std::string_view, 1> kEntryFields = {"platform"};
constexpr std::array<std::string_view, 2> kPlatformFields = {"os", "architecture"};

void DecodePlatform(json::Decoder& d, IndexPlatform& platform) {
  d.ReadObject(kPlatformFields, [&](size_t field) {
    d.ReadString(field == 0 ? platform.os : platform.architecture);
  });
}

void DecodeIndex(json::Decoder& d, Index& index) {
  d.ReadObject(kIndexFields, [&](size_t field) {
    if (field == 0) {
      d.ReadInt64(index.schemaVersion);
      return;
    }
    // A second "manifests" replaces the first; null empties the list.
    index.manifests.clear();
    d.ReadArray([&] {
      // The entry is appended before its fields are read, so one without a platform stays in the
      // list with empty strings and matches nothing later.
      IndexEntry& entry = index.manifests.emplace_back();
      d.ReadObject(kEntryFields, [&](size_t) { DecodePlatform(d, entry.platform); });
    });
  });
}

std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<void> VerifyOCIIndex(std::string_view manifest) {
  Index index;
  Result<void> decoded = json::Decode(manifest, json::Mode::kFirstValue, [&](json::Decoder& d) { DecodeIndex(d, index); });
  if (!decoded) return Fail(Wrap("image: decode OCI index: ", decoded.error()));
  // An index that omits schemaVersion keeps the default 0 and is refused here.
  if (index.schemaVersion != 2) {
    return Fail("image: OCI schemaVersion is " + std::to_string(index.schemaVersion) + ", want 2");
  }
  // The flags build up across entries, so order and duplicates do not matter. For example,
  // linux/amd64 with windows/arm64 ends as amd64=true arm64=false and fails.
  bool amd64 = false;
  bool arm64 = false;
  for (const IndexEntry& entry : index.manifests) {
    if (entry.platform.os != "linux") continue;
    if (entry.platform.architecture == "amd64") amd64 = true;
    if (entry.platform.architecture == "arm64") arm64 = true;
  }
  if (!amd64 || !arm64) {
    std::string message = "image: OCI index requires linux/amd64 and linux/arm64 (amd64=";
    message += FormatBool(amd64);
    message += " arm64=";
    message += FormatBool(arm64);
    message += ")";
    return Fail(std::move(message));
  }
  return Ok();
}

}  // namespace image
