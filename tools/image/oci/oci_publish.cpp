#include "oci/oci_publish.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stop_token>

#include "base/json.h"
#include "base/parallel.h"
#include "base/text.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"

namespace image {
namespace {

// Where the push sends its requests: "scheme://registry/v2/<path>".
struct Destination {
  RegistryClient* client = nullptr;
  const ImageReference* ref = nullptr;
  std::string base;  // "scheme://registry/v2/" + repository path

  std::string Url(std::string_view suffix) const { return base + std::string(suffix); }
};

Destination MakeDestination(RegistryClient& client, const ImageReference& ref) {
  return Destination{&client, &ref, RegistryBaseUrl(client) + "/v2/" + RepositoryPath(ref)};
}

HttpRequest MakeRequest(std::string method, std::string url, bool in_retried_operation) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.in_retried_operation = in_retried_operation;
  return request;
}

// ---- Manifest existence check ----

// The digest that `identifier` (a tag or a digest text) already names, or
// nullopt when it names nothing. A digest identifier must be answered with
// itself; `reference` is the reference named when it is not.
Result<std::optional<Digest>> ExistingManifestAt(const Destination& dest, const std::string& identifier,
                                                 bool is_digest, std::string_view reference) {
  HttpRequest request = MakeRequest("HEAD", dest.Url("/manifests/" + identifier), false);
  request.headers.push_back({"Accept", std::string(kManifestAcceptTypes)});
  const std::string shown = RedactUrl(request.url);
  auto response = Send(*dest.client, std::move(request));
  if (!response) return Fail(response.error());
  if (response->status == 404 || response->status == 403) return std::optional<Digest>();
  if (auto ok = CheckResponse(*response, {200}); !ok) return Fail(ok.error());

  auto missing = [&](std::string_view header) {
    return Fail("HEAD " + shown + ": response did not include " + std::string(header) + " header");
  };
  if (!response->Header("Content-Type")) return missing("Content-Type");
  if (response->content_length < 0) return missing("Content-Length");
  std::optional<std::string> digest_text = response->Header("Docker-Content-Digest");
  if (!digest_text) return missing("Docker-Content-Digest");
  auto digest = ParseDigest(*digest_text);
  if (!digest) return Fail(digest.error());
  if (is_digest && digest->String() != identifier) {
    return Fail("manifest digest: " + Quote(digest->String()) + " does not match requested digest: " +
                Quote(identifier) + " for " + Quote(reference));
  }
  return std::optional<Digest>(*digest);
}

// The digest the reference already holds, or nullopt when it holds nothing.
Result<std::optional<Digest>> ExistingManifest(const Destination& dest) {
  return ExistingManifestAt(dest, dest.ref->identifier, dest.ref->kind == ReferenceKind::kDigest, dest.ref->text);
}

// ---- Blob uploads ----

// A blob to upload: a layer streamed from the layout, or the configuration.
struct Blob {
  Digest digest;
  uint64_t size = 0;
  std::optional<Layer> layer;   // streamed from this file
  std::string bytes;            // otherwise these bytes
};

Error CancelledError() { return MakeError("context canceled"); }

// Streams a layer file, stopping as soon as the push is cancelled.
class CancellableFileReader : public BodyReader {
 public:
  CancellableFileReader(File file, std::stop_token cancel) : file_(std::move(file)), cancel_(std::move(cancel)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (cancel_.stop_requested()) return Fail(CancelledError());
    return file_.Read(buf);
  }

 private:
  File file_;
  std::stop_token cancel_;
};

RequestBody BlobBody(const Blob& blob, const std::stop_token& cancel) {
  if (!blob.layer) return StringBody(blob.bytes);
  RequestBody body;
  body.size = blob.size;
  body.open = [layer = *blob.layer, cancel]() -> Result<std::unique_ptr<BodyReader>> {
    auto file = layer.Open();
    if (!file) return Fail(file.error());
    return std::unique_ptr<BodyReader>(new CancellableFileReader(std::move(*file), cancel));
  };
  return body;
}

// The Location header of `response`, resolved against the URL that produced it.
Result<std::string> LocationOf(const HttpResponse& response) {
  std::optional<std::string> location = response.Header("Location");
  if (!location) return Fail("missing Location header");
  return ResolveUrl(response.url, *location);
}

// One run of the upload of `blob`: HEAD, POST, PATCH, PUT. Every request
// ends at once when `cancel` is stopped.
Result<void> UploadBlobOnce(const Destination& dest, const Blob& blob, const std::stop_token& cancel) {
  const std::string digest = blob.digest.String();
  auto send = [&](HttpRequest request) -> Result<HttpResponse> {
    if (cancel.stop_requested()) return Fail(CancelledError());
    return Send(*dest.client, std::move(request), cancel);
  };

  auto head = send(MakeRequest("HEAD", dest.Url("/blobs/" + digest), true));
  if (!head) return Fail(head.error());
  if (head->status == 200) return Ok();
  if (auto ok = CheckResponse(*head, {200, 404}); !ok) return ok;

  HttpRequest post = MakeRequest("POST", dest.Url("/blobs/uploads/"), true);
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = StringBody("");
  auto started = send(std::move(post));
  if (!started) return Fail(started.error());
  if (started->status == 201) return Ok();
  if (auto ok = CheckResponse(*started, {201, 202}); !ok) return ok;
  auto upload_url = LocationOf(*started);
  if (!upload_url) return Fail(upload_url.error());

  HttpRequest patch = MakeRequest("PATCH", *upload_url, true);
  patch.headers.push_back({"Content-Type", "application/octet-stream"});
  patch.body = BlobBody(blob, cancel);
  auto patched = send(std::move(patch));
  if (!patched) return Fail(patched.error());
  if (auto ok = CheckResponse(*patched, {204, 202, 201}); !ok) return ok;
  auto commit_url = LocationOf(*patched);
  if (!commit_url) return Fail(commit_url.error());

  HttpRequest put = MakeRequest("PUT", AddQueryParameter(*commit_url, "digest", digest), true);
  put.headers.push_back({"Content-Type", "application/octet-stream"});
  put.body = StringBody("");
  auto committed = send(std::move(put));
  if (!committed) return Fail(committed.error());
  return CheckResponse(*committed, {201});
}

// The blobs to upload, each digest once: the distributable layers in
// manifest order, then the configuration.
Result<std::vector<Blob>> BlobsToUpload(const SelectedImage& image) {
  auto layers = image.ReadLayers();
  if (!layers) return Fail(layers.error());
  auto config = image.ReadConfig();
  if (!config) return Fail(config.error());
  std::vector<Blob> blobs;
  std::set<std::string> seen;
  for (Layer& layer : *layers) {
    if (IsNonDistributableMediaType(layer.mediaType)) continue;
    if (!seen.insert(layer.digest.String()).second) continue;
    Blob blob;
    blob.digest = layer.digest;
    blob.size = static_cast<uint64_t>(std::max<int64_t>(layer.size, 0));
    blob.layer = std::move(layer);
    blobs.push_back(std::move(blob));
  }
  if (seen.insert(config->digest.String()).second) {
    Blob blob;
    blob.digest = config->digest;
    blob.size = config->bytes.size();
    blob.bytes = std::move(config->bytes);
    blobs.push_back(std::move(blob));
  }
  return blobs;
}

// Uploads `blobs` in order, at most kMaxParallelUploads at a time; the first
// failure is the result and stops the uploads still running at once: their
// requests and their waits between runs end when it arrives.
Result<void> UploadBlobs(const Destination& dest, const std::vector<Blob>& blobs) {
  return RunJobs(blobs.size(), kMaxParallelUploads, [&](size_t index, std::stop_token stop) {
    return RetryOperation(*dest.client, [&] { return UploadBlobOnce(dest, blobs[index], stop); }, stop);
  });
}

// ---- Manifest upload and referrers ----

Result<void> PutManifest(const Destination& dest, std::string_view identifier, std::string_view media_type,
                         const std::string& body) {
  return RetryOperation(*dest.client, [&]() -> Result<void> {
    HttpRequest put = MakeRequest("PUT", dest.Url("/manifests/" + std::string(identifier)), true);
    put.headers.push_back({"Content-Type", std::string(media_type)});
    put.body = StringBody(body);
    auto response = Send(*dest.client, std::move(put));
    if (!response) return Fail(response.error());
    return CheckResponse(*response, {200, 201, 202});
  });
}

// Keeps the referrers of `manifest`'s subject up to date on registries
// without the referrers API, through the fallback tag's index. A new entry
// carries the manifest's artifact type (its configuration's media type when
// it has none) and its annotations.
Result<void> UpdateReferrers(const Destination& dest, const ImageManifest& manifest, const std::string& raw,
                             const Digest& digest) {
  const Digest& subject = manifest.subject->digest;
  auto listed = FetchReferrers(*dest.client, *dest.ref, subject);
  if (!listed) return Fail(listed.error());
  if (*listed) return Ok();

  auto fetched = FetchFallbackReferrers(*dest.client, *dest.ref, subject);
  if (!fetched) return Fail(fetched.error());
  ImageIndexDocument index;
  if (*fetched) {
    index = std::move(**fetched);
  } else {
    index.schemaVersion = 2;
    index.mediaType = std::string(kOciIndexMediaType);
  }
  for (const Descriptor& entry : index.manifests) {
    if (entry.digest == digest) return Ok();
  }
  Descriptor entry;
  entry.mediaType = manifest.mediaType;
  entry.size = static_cast<int64_t>(raw.size());
  entry.digest = digest;
  entry.artifactType = manifest.artifactType.empty() ? manifest.config.mediaType : manifest.artifactType;
  entry.annotations = manifest.annotations;
  index.manifests.push_back(std::move(entry));
  std::stable_sort(index.manifests.begin(), index.manifests.end(),
                   [](const Descriptor& a, const Descriptor& b) { return a.digest.String() < b.digest.String(); });
  return PutManifest(dest, ReferrersFallbackTag(subject), kOciIndexMediaType, EncodeImageIndexDocument(index));
}

// Uploads `image`'s manifest under `identifier` (a tag or a digest text),
// then keeps its subject's referrers.
Result<void> UploadManifest(const Destination& dest, std::string_view identifier, const SelectedImage& image,
                            const std::string& raw, const Digest& digest) {
  auto manifest = DecodeImageManifest(raw, json::Mode::kWholeDocument);
  if (!manifest) return Fail(manifest.error());
  auto media_type = image.MediaType();
  if (!media_type) return Fail(media_type.error());
  if (auto put = PutManifest(dest, identifier, *media_type, raw); !put) return put;
  if (!manifest->subject) return Ok();
  return UpdateReferrers(dest, *manifest, raw, digest);
}

// ---- Checks of the layout before any request ----

// Nothing when every distributable layer's size can be sent as its length.
Result<void> CheckLayerSizes(const std::vector<Layer>& layers) {
  for (const Layer& layer : layers) {
    if (IsNonDistributableMediaType(layer.mediaType) || layer.size >= 0) continue;
    return Fail("OCI layer " + layer.digest.String() + " has negative size " + std::to_string(layer.size));
  }
  return Ok();
}

// Everything the push of `index` reads from the layout: each manifest (one
// JSON document), its configuration, and its distributable layers (a size
// not below zero, a file that opens).
Result<void> CheckPlatformImages(const PlatformIndex& index) {
  std::set<std::string> opened;
  for (const SelectedImage& image : index.images) {
    const std::string context = "read OCI manifest " + image.descriptor().digest.String() + ": ";
    auto raw = image.RawManifest();
    if (!raw) return Fail(Wrap(context, raw.error()));
    auto manifest = DecodeImageManifest(*raw, json::Mode::kWholeDocument);
    if (!manifest) return Fail(Wrap(context, manifest.error()));
    if (auto config = image.ReadConfig(); !config) {
      return Fail(Wrap("read OCI config " + manifest->config.digest.String() + ": ", config.error()));
    }
    auto layers = image.ReadLayers();
    if (!layers) return Fail(Wrap(context, layers.error()));
    if (auto sized = CheckLayerSizes(*layers); !sized) return sized;
    for (const Layer& layer : *layers) {
      if (IsNonDistributableMediaType(layer.mediaType) || !opened.insert(layer.digest.String()).second) continue;
      if (auto file = layer.Open(); !file) {
        return Fail(Wrap("open OCI layer " + layer.digest.String() + ": ", file.error()));
      }
    }
  }
  return Ok();
}

// ---- Referrers attached to an index and its images ----

// An attachment's manifest, decoded.
struct PlannedReferrer {
  const ReferrerAttachment* attachment = nullptr;
  ImageManifest manifest;
  Digest digest;          // of the manifest's bytes
  bool to_index = false;  // its subject is the index, not one of its images
};

// Each attachment's manifest decoded, its subject the index or one of its
// images; before any request.
Result<std::vector<PlannedReferrer>> PlanReferrers(const PlatformIndex& index,
                                                   const std::vector<ReferrerAttachment>& attachments) {
  std::set<std::string> images;
  for (const SelectedImage& image : index.images) {
    auto raw = image.RawManifest();
    if (!raw) return Fail(raw.error());
    images.insert(ComputeSha256Digest(*raw).String());
  }
  std::vector<PlannedReferrer> planned;
  for (const ReferrerAttachment& attachment : attachments) {
    PlannedReferrer p;
    p.attachment = &attachment;
    p.digest = ComputeSha256Digest(attachment.artifact.manifest);
    const std::string id = p.digest.String();
    auto manifest = DecodeImageManifest(attachment.artifact.manifest, json::Mode::kWholeDocument);
    if (!manifest) return Fail(Wrap("read referrer manifest " + id + ": ", manifest.error()));
    p.manifest = std::move(*manifest);
    if (!p.manifest.subject) return Fail("referrer manifest " + id + " names no subject");
    const Digest& subject = p.manifest.subject->digest;
    p.to_index = subject == index.digest;
    if (!p.to_index && !images.contains(subject.String())) {
      return Fail("referrer manifest " + id + " names subject " + subject.String() +
                  ", neither the index nor one of its images");
    }
    planned.push_back(std::move(p));
  }
  return planned;
}

// The value of annotation `key`, "" when absent.
std::string_view AnnotationOf(const std::map<std::string, std::string>& annotations, std::string_view key) {
  auto it = annotations.find(std::string(key));
  return it == annotations.end() ? std::string_view() : std::string_view(it->second);
}

// Marks in `outcomes` each attachment whose subject already has a referrer
// that the attachment deems equivalent: of its artifact type (as the
// fallback tag lists it), with its predicate type annotation, and a bundle
// that `equivalent` accepts. Each subject's referrers are listed once.
Result<void> FindAttachedReferrers(const Destination& dest, const std::vector<PlannedReferrer>& planned,
                                   std::vector<AttachmentOutcome>& outcomes) {
  std::map<std::string, ReferrerListing> listings;  // subject digest text -> its referrers
  for (size_t i = 0; i < planned.size(); ++i) {
    const PlannedReferrer& p = planned[i];
    const Digest& subject = p.manifest.subject->digest;
    auto listed = listings.find(subject.String());
    if (listed == listings.end()) {
      auto listing = ListReferrers(*dest.client, *dest.ref, subject);
      if (!listing) return Fail(Wrap("list referrers of " + subject.String() + ": ", listing.error()));
      listed = listings.emplace(subject.String(), std::move(*listing)).first;
    }
    if (!p.attachment->equivalent) continue;
    const std::string& artifact_type = p.manifest.artifactType.empty() ? p.manifest.config.mediaType
                                                                        : p.manifest.artifactType;
    const std::string_view predicate_type = AnnotationOf(p.manifest.annotations, kBundlePredicateTypeAnnotation);
    for (const Descriptor& referrer : listed->second.referrers) {
      if (referrer.artifactType != artifact_type ||
          AnnotationOf(referrer.annotations, kBundlePredicateTypeAnnotation) != predicate_type) {
        continue;
      }
      auto bundle = FetchReferrerBundle(*dest.client, *dest.ref, referrer.digest);
      if (!bundle) {
        return Fail(Wrap("read referrer " + referrer.digest.String() + " of " + subject.String() + ": ",
                         bundle.error()));
      }
      if (p.attachment->equivalent(*bundle)) {
        outcomes[i] = AttachmentOutcome{AttachmentState::kAlreadyThere, referrer.digest};
        break;
      }
    }
  }
  return Ok();
}

// Uploads a referrer manifest under its digest, then keeps its subject's
// referrers.
Result<void> UploadReferrer(const Destination& dest, const PlannedReferrer& p) {
  const std::string& raw = p.attachment->artifact.manifest;
  const std::string_view media_type =
      p.manifest.mediaType.empty() ? kOciManifestMediaType : std::string_view(p.manifest.mediaType);
  if (auto put = PutManifest(dest, p.digest.String(), media_type, raw); !put) return put;
  return UpdateReferrers(dest, p.manifest, raw, p.digest);
}

// ---- The push of an index ----

// An image of the index that the registry does not hold under its digest.
struct PendingImage {
  const SelectedImage* image;
  std::string raw;
  Digest digest;
};

// The images of `index` that the registry lacks under their digest, each
// once, in index order: one HEAD per distinct image.
Result<std::vector<PendingImage>> MissingImages(const Destination& dest, const PlatformIndex& index) {
  std::vector<PendingImage> pending;
  std::set<std::string> seen;
  for (const SelectedImage& image : index.images) {
    auto raw = image.RawManifest();
    if (!raw) return Fail(raw.error());
    Digest digest = ComputeSha256Digest(*raw);
    const std::string id = digest.String();
    if (!seen.insert(id).second) continue;
    auto there = ExistingManifestAt(dest, id, true, RepositoryName(*dest.ref) + "@" + id);
    if (!there) return Fail(there.error());
    if (*there) continue;
    pending.push_back(PendingImage{&image, std::move(*raw), std::move(digest)});
  }
  return pending;
}

// Every blob to push, each digest once: of the missing images (an image's
// layers, then its configuration, image after image), then of the
// referrers not found attached, in attachment order.
Result<std::vector<Blob>> BlobsToPush(const std::vector<PendingImage>& pending,
                                      const std::vector<PlannedReferrer>& planned,
                                      const std::vector<AttachmentOutcome>& outcomes) {
  std::vector<Blob> blobs;
  std::set<std::string> queued;
  for (const PendingImage& p : pending) {
    auto own = BlobsToUpload(*p.image);
    if (!own) return Fail(own.error());
    for (Blob& blob : *own) {
      if (queued.insert(blob.digest.String()).second) blobs.push_back(std::move(blob));
    }
  }
  for (size_t i = 0; i < planned.size(); ++i) {
    if (outcomes[i].state == AttachmentState::kAlreadyThere) continue;
    for (const ReferrerBlob& blob : planned[i].attachment->artifact.blobs) {
      if (!queued.insert(blob.digest.String()).second) continue;
      Blob upload;
      upload.digest = blob.digest;
      upload.size = blob.bytes.size();
      upload.bytes = blob.bytes;
      blobs.push_back(std::move(upload));
    }
  }
  return blobs;
}

// Uploads, in attachment order, the referrers not found attached whose
// subject is the index (`to_index`) or one of its images, and marks each
// pushed in `outcomes`.
Result<void> AttachReferrers(const Destination& dest, const std::vector<PlannedReferrer>& planned, bool to_index,
                             std::vector<AttachmentOutcome>& outcomes) {
  for (size_t i = 0; i < planned.size(); ++i) {
    const PlannedReferrer& p = planned[i];
    if (p.to_index != to_index || outcomes[i].state == AttachmentState::kAlreadyThere) continue;
    if (auto put = UploadReferrer(dest, p); !put) return put;
    outcomes[i] = AttachmentOutcome{AttachmentState::kPushed, p.digest};
  }
  return Ok();
}

}  // namespace

bool IsNonDistributableMediaType(std::string_view media_type) {
  return media_type == "application/vnd.oci.image.layer.nondistributable.v1.tar" ||
         media_type == "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip" ||
         media_type == "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";
}

Result<void> pushImage(const ImageReference& ref, const SelectedImage& image) {
  return pushImage(ref, image, RegistryClientOptions{});
}

Result<void> pushImage(const ImageReference& ref, const SelectedImage& image,
                       const RegistryClientOptions& options) {
  // A size that cannot be sent fails before any request. A manifest that
  // cannot be read or decoded yet fails below, once the client is open.
  if (image.RawManifest()) {
    if (auto layers = image.ReadLayers(); layers) {
      if (auto sized = CheckLayerSizes(*layers); !sized) return sized;
    }
  }

  auto client = openRegistryClient(ref, options);
  if (!client) return Fail(client.error());
  const Destination dest = MakeDestination(**client, ref);

  auto raw = image.RawManifest();
  if (!raw) return Fail(raw.error());
  const Digest digest = ComputeSha256Digest(*raw);

  auto existing = ExistingManifest(dest);
  if (!existing) return Fail(existing.error());
  if (*existing && **existing == digest) return Ok();

  auto blobs = BlobsToUpload(image);
  if (!blobs) return Fail(blobs.error());
  if (auto uploaded = UploadBlobs(dest, *blobs); !uploaded) return uploaded;
  return UploadManifest(dest, ref.identifier, image, *raw, digest);
}

Result<void> PushImageIndex(const ImageReference& ref, const PlatformIndex& index) {
  return PushImageIndex(ref, index, RegistryClientOptions{});
}

Result<void> PushImageIndex(const ImageReference& ref, const PlatformIndex& index,
                            const RegistryClientOptions& options) {
  auto published = PushImageIndexWithReferrers(ref, index, {}, options);
  if (!published) return Fail(published.error());
  return Ok();
}

Result<IndexPublication> PushImageIndexWithReferrers(const ImageReference& ref, const PlatformIndex& index,
                                                     const std::vector<ReferrerAttachment>& attachments,
                                                     const RegistryClientOptions& options) {
  if (auto checked = CheckPlatformImages(index); !checked) return Fail(checked.error());
  auto planned = PlanReferrers(index, attachments);
  if (!planned) return Fail(planned.error());

  auto client = openRegistryClient(ref, options);
  if (!client) return Fail(client.error());
  const Destination dest = MakeDestination(**client, ref);

  IndexPublication publication;
  publication.attachments.resize(attachments.size());
  auto existing = ExistingManifest(dest);
  if (!existing) return Fail(existing.error());
  if (*existing && **existing == index.digest) {
    publication.unchanged = true;
    return publication;
  }

  auto pending = MissingImages(dest, index);
  if (!pending) return Fail(pending.error());
  std::vector<AttachmentOutcome>& outcomes = publication.attachments;
  if (auto found = FindAttachedReferrers(dest, *planned, outcomes); !found) return Fail(found.error());
  auto blobs = BlobsToPush(*pending, *planned, outcomes);
  if (!blobs) return Fail(blobs.error());
  if (auto uploaded = UploadBlobs(dest, *blobs); !uploaded) return Fail(uploaded.error());
  for (const PendingImage& p : *pending) {
    if (auto put = UploadManifest(dest, p.digest.String(), *p.image, p.raw, p.digest); !put) return Fail(put.error());
  }
  if (auto attached = AttachReferrers(dest, *planned, false, outcomes); !attached) return Fail(attached.error());
  const std::string index_digest = index.digest.String();
  if (!attachments.empty()) {
    if (auto put = PutManifest(dest, index_digest, index.mediaType, index.document); !put) return Fail(put.error());
    if (auto attached = AttachReferrers(dest, *planned, true, outcomes); !attached) return Fail(attached.error());
    if (ref.identifier == index_digest) return publication;
  }
  // The reference moves only now that everything the index names is there.
  if (auto put = PutManifest(dest, ref.identifier, index.mediaType, index.document); !put) return Fail(put.error());
  return publication;
}

}  // namespace image
