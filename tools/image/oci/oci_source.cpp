/*
 * Gives one reading interface, ReleaseSource, to two places an image can be in: a registry and an
 * OCI layout directory. ParseReleaseLocation turns the user's text into one or the other, and
 * OpenReleaseSource opens the matching source. RegistrySource forwards to the free functions with
 * its client and reference, while LayoutSource reads files and applies the same size and digest
 * checks through StreamCheckedFile. The free functions at the end, for small blobs, bundles and
 * indexes, use just the interface and so work on both.
 */
#include "oci/oci_source.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "sys/file_system.h"

namespace image {
namespace {

// The tag rule of the reference grammar: [A-Za-z0-9_][A-Za-z0-9._-]{0,127}.
bool IsValidTag(std::string_view tag) {
  // One leading character plus up to 127 more makes the limit of 128. The empty case has to be
  // refused first, because tag[0] is read below.
  if (tag.empty() || tag.size() > 128) return false;
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  if (!word(tag[0])) return false;
  return std::all_of(tag.begin() + 1, tag.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

// Where a layout keeps the blob `digest`.
std::string LayoutBlobPath(const std::string& dir, const Digest& digest) {
  return JoinPath({dir, "blobs", digest.algorithm, digest.hex});
}

// Streams the file `path` to a sink of `sinks`, checked against `blob` as
// a registry's answer is (oci_pull's messages).
Result<void> StreamCheckedFile(const std::string& path, const Descriptor& blob, const BlobSinkFactory& sinks,
                               const std::stop_token& cancel) {
  if (blob.size < 0) return Fail("negative size " + std::to_string(blob.size));
  Result<Digest> want = ParseDigest(blob.digest.String());
  if (!want) return Fail(want.error());
  auto file = File::Open(path);
  if (!file) return Fail(file.error());
  auto sink = sinks();
  if (!sink) return Fail(sink.error());
  const uint64_t size = static_cast<uint64_t>(blob.size);
  uint64_t received = 0;
  Sha256Hasher hasher;
  std::vector<char> buffer(256 << 10);
  while (true) {
    // Checked before each read, so a cancelled copy of a large layer stops within one buffer of
    // 256 KiB.
    if (cancel.stop_requested()) return Fail("context canceled");
    auto read = file->Read(std::span<char>(buffer.data(), buffer.size()));
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    const std::string_view bytes(buffer.data(), *read);
    // received never exceeds size, so the subtraction cannot wrap. A file longer than its
    // descriptor fails on the piece that crosses the limit, and that piece is not passed on.
    if (bytes.size() > size - received) return Fail("served more than the descriptor's " + std::to_string(size) + " bytes");
    received += bytes.size();
    hasher.Update(bytes);
    if (auto taken = (*sink)(bytes); !taken) return taken;
  }
  if (received < size) {
    return Fail("served " + std::to_string(received) + " of the descriptor's " + std::to_string(size) + " bytes");
  }
  const Digest served{"sha256", LowerHex(hasher.Finish())};
  if (served != *want) return Fail("served bytes with digest " + served.String());
  return Ok();
}

// A layout read as a source: index.json decoded once, blobs read from
// blobs/sha256/, referrers found by reading the manifests index.json names.
class LayoutSource : public ReleaseSource {
 public:
  LayoutSource(std::string dir, ImageIndexDocument index) : dir_(std::move(dir)), index_(std::move(index)) {}

  // A digest identifier goes straight to the blob file, whether or not index.json lists it; a tag
  // is looked up among the index entries by their ref name annotation, and the first match wins.
  Result<FetchedManifest> FetchManifest(std::string_view identifier, size_t max_bytes,
                                        std::stop_token cancel) override {
    Descriptor wanted;
    if (auto digest = ParseDigest(identifier); digest) {
      wanted.digest = *digest;
      // Marks the size as unknown, since a bare digest comes without a descriptor; the file's own
      // size replaces it below.
      wanted.size = -1;
    } else {
      auto tagged = std::find_if(index_.manifests.begin(), index_.manifests.end(), [&](const Descriptor& d) {
        auto name = d.annotations.find(std::string(kOciRefNameAnnotation));
        return name != d.annotations.end() && name->second == identifier;
      });
      if (tagged == index_.manifests.end()) return Fail("no manifest tagged " + Quote(identifier) + " in index.json");
      wanted = *tagged;
    }
    const std::string path = LayoutBlobPath(dir_, wanted.digest);
    auto info = Stat(path);
    if (!info) return Fail(info.error());
    // Refused from the file's metadata, before any of it is read into memory.
    if (info->size > max_bytes) {
      return Fail(std::to_string(info->size) + " bytes exceed the limit of " + std::to_string(max_bytes));
    }
    // StreamCheckedFile refuses negative sizes, so the marker has to be replaced by now. For a
    // digest identifier the digest is then the real check on the content.
    if (wanted.size < 0) wanted.size = static_cast<int64_t>(info->size);
    FetchedManifest manifest;
    auto sinks = [&]() -> Result<BlobSink> {
      manifest.bytes.clear();
      return BlobSink([&](std::string_view piece) -> Result<void> {
        manifest.bytes.append(piece);
        return Ok();
      });
    };
    if (auto read = StreamCheckedFile(path, wanted, sinks, cancel); !read) return Fail(read.error());
    // Stays empty for a digest identifier, because no index entry was consulted; FetchImageIndex
    // falls back to the document's own mediaType in that case.
    manifest.mediaType = wanted.mediaType;
    manifest.digest = wanted.digest;
    // There is no response header here, so the digest that the bytes were just checked against
    // stands in for it.
    manifest.served_digest = wanted.digest.String();
    return manifest;
  }

  Result<void> FetchBlob(const Descriptor& blob, const BlobSinkFactory& sinks, std::stop_token cancel) override {
    if (blob.size < 0) return Fail("negative size " + std::to_string(blob.size));
    // Parsed before the path is built, so that malformed text is refused and never joined into a
    // file name.
    Result<Digest> digest = ParseDigest(blob.digest.String());
    if (!digest) return Fail(digest.error());
    return StreamCheckedFile(LayoutBlobPath(dir_, *digest), blob, sinks, cancel);
  }

  // Goes through index.json in order and opens the manifest of each untagged OCI manifest entry to
  // learn its subject. One such manifest that cannot be read or decoded fails the whole listing,
  // so a caller never takes a partial list for a complete one.
  Result<ReferrerListing> ListReferrers(const Digest& subject, std::string_view artifact_type,
                                        std::stop_token cancel) override {
    ReferrerListing listing;
    listing.source = ReferrersSource::kReferrersApi;
    for (const Descriptor& entry : index_.manifests) {
      // Entries with a ref name are the tagged images themselves, and they are skipped without
      // opening their manifests.
      if (entry.annotations.contains(std::string(kOciRefNameAnnotation))) continue;
      if (entry.mediaType != kOciManifestMediaType) continue;
      auto subject_of = SubjectOf(entry, cancel);
      if (!subject_of) return Fail(subject_of.error());
      // The first test is for a manifest without a subject, the second for one that names another
      // subject.
      if (!*subject_of || **subject_of != subject) continue;
      if (!artifact_type.empty() && entry.artifactType != artifact_type) continue;
      listing.referrers.push_back(entry);
    }
    return listing;
  }

 private:
  // The subject of the manifest `entry`, read once.
  Result<std::optional<Digest>> SubjectOf(const Descriptor& entry, const std::stop_token& cancel) {
    {
      // The lock ends with this block. Held any longer, it would block other threads during the
      // file read, and the second lock below would deadlock, as std::mutex is not recursive.
      std::lock_guard lock(mutex_);
      if (auto known = subjects_.find(entry.digest.String()); known != subjects_.end()) return known->second;
    }
    auto fetched = FetchManifest(entry.digest.String(), kMaxResponseBody, cancel);
    if (!fetched) return Fail(Wrap("index.json entry " + entry.digest.String() + ": ", fetched.error()));
    auto manifest = DecodeImageManifest(fetched->bytes, json::Mode::kWholeDocument);
    if (!manifest) return Fail(Wrap("index.json entry " + entry.digest.String() + ": ", manifest.error()));
    std::optional<Digest> subject;
    if (manifest->subject) subject = manifest->subject->digest;
    std::lock_guard lock(mutex_);
    // Two threads may both miss and read the same manifest. emplace keeps the first result, and
    // the second is equal because the key is the digest of the content.
    subjects_.emplace(entry.digest.String(), subject);
    return subject;
  }

  std::string dir_;
  ImageIndexDocument index_;
  std::mutex mutex_;
  // A stored nullopt means the manifest was read and has no subject; a missing key means it has
  // not been read yet.
  std::map<std::string, std::optional<Digest>> subjects_;  // by manifest digest
};

}  // namespace

Result<ReleaseLocation> ParseReleaseLocation(std::string_view text) {
  ReleaseLocation location;
  if (!text.starts_with(kLayoutLocationPrefix)) {
    // The grammar's message, with what is wrong after it; a text that the
    // grammar takes but that names a scheme or an empty component is refused
    // the same way, since no registry would take it.
    auto ref = parseImageReference(text);
    const std::string fault = ReferenceFault(text);
    // The two tests cover three cases: the grammar refused the text and no fault was found, a
    // fault was found whatever the grammar said, or neither. Only in the last is ref known to hold
    // a value when it is moved below.
    if (!ref && fault.empty()) return Fail(Wrap("parse registry reference: ", ref.error()));
    if (!fault.empty()) {
      return Fail("parse registry reference: could not parse reference: " + std::string(text) + ": " + fault);
    }
    location.reference = std::move(*ref);
    return location;
  }
  const std::string_view rest = text.substr(kLayoutLocationPrefix.size());
  // Splits at the last colon so that the directory may contain colons: "/a:b:v1" gives the
  // directory "/a:b" and the tag "v1". A colon at position 0 would mean an empty directory and is
  // refused.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail("layout location " + Quote(text) + ": want oci:<directory>:<tag>");
  }
  const std::string_view tag = rest.substr(colon + 1);
  // Also catches a location that ends in a colon, whose tag is empty.
  if (!IsValidTag(tag)) return Fail("layout location " + Quote(text) + ": invalid tag " + Quote(tag));
  location.layout = std::string(rest.substr(0, colon));
  location.reference.kind = ReferenceKind::kTag;
  location.reference.identifier = std::string(tag);
  // Keeps the text as given, because LocationName returns it for a layout, which has no registry
  // name to build.
  location.reference.text = std::string(text);
  return location;
}

std::string LocationName(const ReleaseLocation& location) {
  return location.IsLayout() ? location.reference.text : FullName(location.reference);
}

Result<FetchedManifest> RegistrySource::FetchManifest(std::string_view identifier, size_t max_bytes,
                                                      std::stop_token cancel) {
  // The image:: qualifier is needed: inside the class the plain name finds this member and hides
  // the free function. The same holds for the two methods below.
  return image::FetchManifest(*client_, ref_, identifier, max_bytes, std::move(cancel));
}

Result<void> RegistrySource::FetchBlob(const Descriptor& blob, const BlobSinkFactory& sinks, std::stop_token cancel) {
  return image::FetchBlob(*client_, ref_, blob, sinks, std::move(cancel));
}

Result<ReferrerListing> RegistrySource::ListReferrers(const Digest& subject, std::string_view artifact_type,
                                                      std::stop_token cancel) {
  return image::ListReferrers(*client_, ref_, subject, artifact_type, std::move(cancel));
}

Result<std::unique_ptr<RegistrySource>> OpenRegistrySource(const ImageReference& ref,
                                                           const RegistryClientOptions& options) {
  auto client = OpenPullClient(ref, options);
  if (!client) return Fail(client.error());
  return std::make_unique<RegistrySource>(std::move(*client), ref);
}

Result<std::unique_ptr<ReleaseSource>> OpenLayoutSource(const std::string& dir) {
  auto layout = OpenLayout(dir);
  if (!layout) return Fail(layout.error());
  auto index = DecodeImageIndexDocument(layout->document(), json::Mode::kWholeDocument);
  if (!index) return Fail(Wrap("read OCI layout index: ", index.error()));
  // Returned as the interface because LayoutSource is local to this file.
  return std::unique_ptr<ReleaseSource>(new LayoutSource(dir, std::move(*index)));
}

Result<std::unique_ptr<ReleaseSource>> OpenReleaseSource(const ReleaseLocation& location,
                                                         const RegistryClientOptions& options) {
  // A layout is opened without the client options, which concern registries only.
  if (location.IsLayout()) return OpenLayoutSource(location.layout);
  auto source = OpenRegistrySource(location.reference, options);
  if (!source) return Fail(source.error());
  return std::unique_ptr<ReleaseSource>(std::move(*source));
}

Result<std::string> FetchSmallBlob(ReleaseSource& source, const Descriptor& blob, std::stop_token cancel) {
  // ReadSmallBlob brings the size cap and the clearing between attempts, so both kinds of source
  // get them, even though a layout asks for a single sink.
  return ReadSmallBlob(blob, [&](const BlobSinkFactory& sinks) { return source.FetchBlob(blob, sinks, cancel); });
}

// Follows the same chain as the registry version, with the referrer's digest covering the manifest
// and the manifest's layer descriptor covering the bundle.
Result<std::string> FetchReferrerBundle(ReleaseSource& source, const Digest& referrer, std::stop_token cancel) {
  auto fetched = source.FetchManifest(referrer.String(), kMaxResponseBody, cancel);
  if (!fetched) return Fail(fetched.error());
  auto manifest = DecodeImageManifest(fetched->bytes, json::Mode::kWholeDocument);
  if (!manifest) return Fail(manifest.error());
  auto layer = BundleLayerOf(*manifest);
  if (!layer) return Fail(layer.error());
  auto bundle = FetchSmallBlob(source, *layer, cancel);
  if (!bundle) return Fail(Wrap("bundle " + layer->digest.String() + ": ", bundle.error()));
  return bundle;
}

Result<FetchedIndex> FetchImageIndex(ReleaseSource& source, const ImageReference& ref) {
  auto index = source.FetchManifest(ref.identifier);
  if (!index) return Fail(Wrap("index " + ref.identifier + ": ", index.error()));
  // Later errors name the digest instead of the identifier, since a tag alone would not say which
  // content was at fault.
  const std::string label = "index " + index->digest.String() + ": ";
  auto document = DecodeImageIndexDocument(index->bytes, json::Mode::kWholeDocument);
  if (!document) return Fail(Wrap(label, document.error()));
  // The type reported by the source wins, and the document's own is used when there is none, as
  // for a layout read by digest. It is copied rather than referenced, because both objects are
  // moved from in the return below.
  std::string media_type = index->mediaType.empty() ? document->mediaType : index->mediaType;
  if (!IsIndexMediaType(media_type)) {
    return Fail(label + "has media type " + Quote(media_type) + ", not an image index");
  }
  return FetchedIndex{std::move(*index), std::move(*document), std::move(media_type)};
}

}  // namespace image
