/*
 * Builds the manifest that attaches a bundle to a subject, and finds and reads such manifests in a
 * registry. ListReferrers asks the referrers API first and turns to the index under the fallback
 * tag only when FetchReferrers reports that there is no API; both paths end in the same list,
 * filtered in one place. FetchReferrerBundle then goes from a referrer's digest to its manifest,
 * to the bundle layer, to that layer's bytes. WithFallbackEntries works on an index in memory and
 * sends nothing: it merges new entries and tells the caller whether there is anything to write.
 */
#include "oci/oci_referrer.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "oci/oci_pull.h"

namespace image {
namespace {

// A descriptor of the referrer manifest: "mediaType", "digest", "size", then
// "annotations" when there are any (in key order).
void WriteReferrerDescriptor(json::ObjectWriter& o, std::string_view media_type, const Digest& digest, int64_t size,
                             const std::map<std::string, std::string>& annotations = {}) {
  // The order of these calls is the order of the members in the manifest's bytes, so changing it
  // changes the manifest's digest.
  o.String("mediaType", media_type);
  o.String("digest", digest.String());
  o.Int("size", size);
  if (annotations.empty()) return;
  o.Object("annotations", [&annotations](json::ObjectWriter& a) {
    for (const auto& [key, value] : annotations) a.String(key, value);
  });
}

}  // namespace

// Hashes the two blobs first, then writes a manifest whose descriptors are taken from those same
// blob records, so that the digests and sizes it names match the bytes to be pushed with it.
ReferrerArtifact MakeBundleReferrer(std::string_view bundle, std::string_view predicate_type, std::string_view title,
                                    const Descriptor& subject) {
  ReferrerArtifact artifact;
  artifact.blobs.push_back(
      ReferrerBlob{std::string(kOciEmptyMediaType), ComputeSha256Digest(kOciEmptyBlob), std::string(kOciEmptyBlob)});
  artifact.blobs.push_back(
      ReferrerBlob{std::string(kSigstoreBundleMediaType), ComputeSha256Digest(bundle), std::string(bundle)});
  // These references are taken only after both push_back calls, because growing the vector may
  // move its elements and leave earlier references dangling.
  const ReferrerBlob& config = artifact.blobs[0];
  const ReferrerBlob& layer = artifact.blobs[1];
  const std::map<std::string, std::string> layer_annotations{{std::string(kOciTitleAnnotation), std::string(title)}};
  // A std::map iterates in key order, so "dev.sigstore.bundle.content" is written before
  // "dev.sigstore.bundle.predicateType" whatever the order here.
  const std::map<std::string, std::string> annotations{
      {std::string(kBundleContentAnnotation), "dsse-envelope"},
      {std::string(kBundlePredicateTypeAnnotation), std::string(predicate_type)},
  };
  artifact.manifest = json::WriteObject(json::Style::kCompact, [&](json::ObjectWriter& o) {
    o.Int("schemaVersion", 2);
    o.String("mediaType", kOciManifestMediaType);
    o.String("artifactType", kSigstoreBundleMediaType);
    o.Object("config", [&](json::ObjectWriter& d) {
      WriteReferrerDescriptor(d, config.mediaType, config.digest, static_cast<int64_t>(config.bytes.size()));
    });
    o.Array("layers", [&](json::ArrayWriter& layers) {
      layers.Object([&](json::ObjectWriter& d) {
        WriteReferrerDescriptor(d, layer.mediaType, layer.digest, static_cast<int64_t>(layer.bytes.size()),
                                layer_annotations);
      });
    });
    o.Object("subject", [&](json::ObjectWriter& d) {
      // Passes no annotations, so any that the subject's descriptor carries stay out of the
      // manifest and cannot change its bytes.
      WriteReferrerDescriptor(d, subject.mediaType, subject.digest, subject.size);
    });
    o.Object("annotations", [&](json::ObjectWriter& a) {
      for (const auto& [key, value] : annotations) a.String(key, value);
    });
  });
  return artifact;
}

std::string ReferrersFallbackTag(const Digest& subject) {
  std::string tag = subject.String();
  // A tag cannot hold ":", so "sha256:ab12" becomes "sha256-ab12". The digest text must contain a
  // ":", since the result of find is used as an index unchecked.
  tag[tag.find(':')] = '-';
  return tag;
}

Result<std::optional<ImageIndexDocument>> FetchFallbackReferrers(RegistryClient& client, const ImageReference& ref,
                                                                 const Digest& subject, std::stop_token cancel) {
  HttpRequest fetch;
  fetch.method = "GET";
  fetch.url = RegistryBaseUrl(client) + "/v2/" + RepositoryPath(ref) + "/manifests/" + ReferrersFallbackTag(subject);
  fetch.headers.push_back({"Accept", std::string(kOciIndexMediaType)});
  auto fetched = Send(client, std::move(fetch), std::move(cancel));
  if (!fetched) return Fail(fetched.error());
  // A missing tag is an ordinary result, not an error: nobody has pushed a fallback index for this
  // subject yet.
  if (fetched->status == 404) return std::optional<ImageIndexDocument>();
  if (auto ok = CheckResponse(*fetched, {200, 404}); !ok) return Fail(ok.error());
  auto index = DecodeImageIndexDocument(fetched->body, json::Mode::kWholeDocument);
  if (!index) return Fail(index.error());
  if (index->schemaVersion != 2) {
    return Fail("fallback tag manifest is not a schema version 2: " + std::to_string(index->schemaVersion));
  }
  // Compares the mediaType written in the document, not the Content-Type header, so an index that
  // leaves the member out is refused too.
  if (index->mediaType != kOciIndexMediaType) {
    return Fail("fallback tag manifest is not an OCI image index: " + index->mediaType);
  }
  return std::optional<ImageIndexDocument>(std::move(*index));
}

Result<ReferrerListing> ListReferrers(RegistryClient& client, const ImageReference& ref, const Digest& subject,
                                      std::string_view artifact_type, std::stop_token cancel) {
  ReferrerListing listing;
  auto answered = FetchReferrers(client, ref, subject, cancel);
  if (!answered) return Fail(answered.error());
  // Two layers are told apart here: the Result held no error, and the optional inside it says
  // whether the API exists. An API that answers with an empty index counts as an answer, and the
  // fallback tag is not asked.
  if (*answered) {
    auto index = DecodeImageIndexDocument(**answered, json::Mode::kWholeDocument);
    if (!index) return Fail(Wrap("referrers API answer: ", index.error()));
    listing.source = ReferrersSource::kReferrersApi;
    listing.referrers = std::move(index->manifests);
  } else {
    auto index = FetchFallbackReferrers(client, ref, subject, cancel);
    if (!index) return Fail(index.error());
    listing.source = ReferrersSource::kFallbackTag;
    // With no index under the tag the list stays empty, and source still says that the fallback
    // tag was consulted.
    if (*index) listing.referrers = std::move((*index)->manifests);
  }
  // The request carries no type filter, so the narrowing is done here for both sources. An entry
  // without an artifact type is dropped as soon as a type is asked for.
  if (!artifact_type.empty()) {
    std::erase_if(listing.referrers, [&](const Descriptor& d) { return d.artifactType != artifact_type; });
  }
  return listing;
}

Result<std::string> FetchReferrerBundle(RegistryClient& client, const ImageReference& ref, const Digest& referrer,
                                        std::stop_token cancel) {
  // Asking by digest makes FetchManifest check the bytes, so the layer descriptor read from them,
  // and through it the bundle, is tied to the referrer digest the caller gave.
  auto fetched = FetchManifest(client, ref, referrer.String(), kMaxResponseBody, cancel);
  if (!fetched) return Fail(fetched.error());
  auto manifest = DecodeImageManifest(fetched->bytes, json::Mode::kWholeDocument);
  if (!manifest) return Fail(manifest.error());
  auto layer = BundleLayerOf(*manifest);
  if (!layer) return Fail(layer.error());
  auto bundle = FetchSmallBlob(client, ref, *layer, cancel);
  if (!bundle) return Fail(Wrap("bundle " + layer->digest.String() + ": ", bundle.error()));
  return bundle;
}

// Takes the first match in manifest order and ignores later ones. The failure message lists the
// types found, quoted, so that an empty type is still visible.
Result<Descriptor> BundleLayerOf(const ImageManifest& manifest) {
  for (const Descriptor& layer : manifest.layers) {
    if (layer.mediaType == kSigstoreBundleMediaType) return layer;
  }
  std::string message = "no layer of type " + std::string(kSigstoreBundleMediaType);
  if (manifest.layers.empty()) return Fail(message + ": it has no layers");
  std::vector<std::string> types;
  for (const Descriptor& layer : manifest.layers) types.push_back(Quote(layer.mediaType));
  return Fail(message + ": its layers are of type " + JoinStrings(types, ", "));
}

// Copies the listed index or starts a new one, then appends the entries whose digest is not there
// yet. With b listed and entries a, b, a, the first a is added, b is skipped, the second a meets
// the one just added, and the result is a, b.
std::optional<ImageIndexDocument> WithFallbackEntries(std::optional<ImageIndexDocument> listed,
                                                      const std::vector<Descriptor>& entries) {
  ImageIndexDocument index;
  if (listed) {
    index = std::move(*listed);
  } else {
    index.schemaVersion = 2;
    index.mediaType = std::string(kOciIndexMediaType);
  }
  bool added = false;
  for (const Descriptor& entry : entries) {
    const bool already = std::any_of(index.manifests.begin(), index.manifests.end(),
                                     [&](const Descriptor& d) { return d.digest == entry.digest; });
    if (already) continue;
    index.manifests.push_back(entry);
    added = true;
  }
  // Returned before sorting, so an index that merely has another order does not cause a write.
  if (!added) return std::nullopt;
  // Sorting by digest text makes the result independent of the order in which new entries were
  // passed; entries that share a digest keep their relative order.
  std::stable_sort(index.manifests.begin(), index.manifests.end(),
                   [](const Descriptor& a, const Descriptor& b) { return a.digest.String() < b.digest.String(); });
  return index;
}

}  // namespace image
