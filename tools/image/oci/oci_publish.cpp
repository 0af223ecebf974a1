#include "oci/oci_publish.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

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

// Sends `request` unless `cancel` is stopped; the request ends at once when
// it is.
Result<HttpResponse> SendUnlessCancelled(const Destination& dest, HttpRequest request, const std::stop_token& cancel) {
  if (cancel.stop_requested()) return Fail(CancelledError());
  return Send(*dest.client, std::move(request), cancel);
}

// The first part of one run of the upload of `blob`: HEAD, POST, PATCH.
// The URL that commits the bytes sent, or nullopt when the registry holds
// the blob already. Every request ends at once when `cancel` is stopped.
Result<std::optional<std::string>> TransferBlob(const Destination& dest, const Blob& blob,
                                                const std::stop_token& cancel) {
  const std::string digest = blob.digest.String();
  auto send = [&](HttpRequest request) { return SendUnlessCancelled(dest, std::move(request), cancel); };
  const std::optional<std::string> none;

  auto head = send(MakeRequest("HEAD", dest.Url("/blobs/" + digest), true));
  if (!head) return Fail(head.error());
  if (head->status == 200) return none;
  if (auto ok = CheckResponse(*head, {200, 404}); !ok) return Fail(ok.error());

  HttpRequest post = MakeRequest("POST", dest.Url("/blobs/uploads/"), true);
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = StringBody("");
  auto started = send(std::move(post));
  if (!started) return Fail(started.error());
  if (started->status == 201) return none;
  if (auto ok = CheckResponse(*started, {201, 202}); !ok) return Fail(ok.error());
  auto upload_url = LocationOf(*started);
  if (!upload_url) return Fail(upload_url.error());

  HttpRequest patch = MakeRequest("PATCH", *upload_url, true);
  patch.headers.push_back({"Content-Type", "application/octet-stream"});
  patch.body = BlobBody(blob, cancel);
  auto patched = send(std::move(patch));
  if (!patched) return Fail(patched.error());
  if (auto ok = CheckResponse(*patched, {204, 202, 201}); !ok) return Fail(ok.error());
  auto commit_url = LocationOf(*patched);
  if (!commit_url) return Fail(commit_url.error());
  return std::optional<std::string>(std::move(*commit_url));
}

// The last part of one run of the upload of `blob`: the PUT that makes the
// bytes sent to `commit_url` the blob.
Result<void> CommitBlob(const Destination& dest, const Blob& blob, const std::string& commit_url,
                        const std::stop_token& cancel) {
  HttpRequest put = MakeRequest("PUT", AddQueryParameter(commit_url, "digest", blob.digest.String()), true);
  put.headers.push_back({"Content-Type", "application/octet-stream"});
  put.body = StringBody("");
  auto committed = SendUnlessCancelled(dest, std::move(put), cancel);
  if (!committed) return Fail(committed.error());
  return CheckResponse(*committed, {201});
}

// Ends the upload session at `upload_url`, whose bytes will not be
// committed. Its outcome changes nothing: a registry drops stale sessions
// by itself.
void CancelUpload(const Destination& dest, const std::string& upload_url) {
  (void)Send(*dest.client, MakeRequest("DELETE", upload_url, false));
}

// One run of the upload of `blob`: HEAD, POST, PATCH, PUT. Every request
// ends at once when `cancel` is stopped.
Result<void> UploadBlobOnce(const Destination& dest, const Blob& blob, const std::stop_token& cancel) {
  auto transferred = TransferBlob(dest, blob, cancel);
  if (!transferred) return Fail(transferred.error());
  if (!*transferred) return Ok();
  return CommitBlob(dest, blob, **transferred, cancel);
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

// Holds back the commits of uploads until what they belong to is known to
// be good. Until Open or Close, an upload whose bytes are sent leaves its
// commit here; Open lets every commit through (returning those left),
// Close none (returning the sessions to end).
class CommitGate {
 public:
  enum class State { kPending, kOpen, kClosed };

  struct Deferred {
    size_t blob = 0;     // in the uploads' list
    std::string url;     // that commits the bytes sent
  };

  // What an upload of blob `blob` whose bytes went to `url` does now: commit
  // (kOpen), nothing (kPending: the commit is kept) or end its session
  // (kClosed).
  State Arrive(size_t blob, const std::string& url) {
    std::lock_guard lock(mutex_);
    if (state_ == State::kPending) deferred_.push_back({blob, url});
    return state_;
  }
  std::vector<Deferred> Open() { return Settle(State::kOpen); }
  std::vector<Deferred> Close() { return Settle(State::kClosed); }

 private:
  std::vector<Deferred> Settle(State state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    return std::exchange(deferred_, {});
  }

  std::mutex mutex_;
  State state_ = State::kPending;
  std::vector<Deferred> deferred_;
};

// UploadBlobs whose commits go through `gate`, and which also end at once
// when `cancel` is stopped. A run whose commit the gate keeps succeeds: the
// commit is then the caller's (CommitDeferred).
Result<void> UploadBlobsThroughGate(const Destination& dest, const std::vector<Blob>& blobs, CommitGate& gate,
                                    std::stop_token cancel) {
  return RunJobs(blobs.size(), kMaxParallelUploads, [&](size_t index, std::stop_token stop) -> Result<void> {
    std::stop_source either;
    std::stop_callback on_stop(stop, [&] { either.request_stop(); });
    std::stop_callback on_cancel(cancel, [&] { either.request_stop(); });
    const std::stop_token token = either.get_token();
    const Blob& blob = blobs[index];
    return RetryOperation(
        *dest.client,
        [&]() -> Result<void> {
          auto transferred = TransferBlob(dest, blob, token);
          if (!transferred) return Fail(transferred.error());
          if (!*transferred) return Ok();
          switch (gate.Arrive(index, **transferred)) {
            case CommitGate::State::kOpen:
              return CommitBlob(dest, blob, **transferred, token);
            case CommitGate::State::kPending:
              return Ok();
            case CommitGate::State::kClosed:
              break;
          }
          CancelUpload(dest, **transferred);
          return Fail(CancelledError());
        },
        token);
  });
}

// Commits the uploads that `gate` kept, a few at a time; a commit that
// fails for a reason worth retrying uploads its blob again.
Result<void> CommitDeferred(const Destination& dest, const std::vector<Blob>& blobs,
                            const std::vector<CommitGate::Deferred>& deferred) {
  return RunJobs(deferred.size(), kMaxParallelUploads, [&](size_t index, std::stop_token stop) {
    const Blob& blob = blobs[deferred[index].blob];
    bool first = true;
    return RetryOperation(
        *dest.client,
        [&]() -> Result<void> {
          if (!std::exchange(first, false)) return UploadBlobOnce(dest, blob, stop);
          return CommitBlob(dest, blob, deferred[index].url, stop);
        },
        stop);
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

// The entry of the fallback tag's index for the referrer `manifest` (bytes
// `raw`, digest `digest`): the manifest's artifact type (its configuration's
// media type when it has none) and its annotations.
Descriptor FallbackEntry(const ImageManifest& manifest, const std::string& raw, const Digest& digest) {
  Descriptor entry;
  entry.mediaType = manifest.mediaType;
  entry.size = static_cast<int64_t>(raw.size());
  entry.digest = digest;
  entry.artifactType = manifest.artifactType.empty() ? manifest.config.mediaType : manifest.artifactType;
  entry.annotations = manifest.annotations;
  return entry;
}

// Adds to `subject`'s fallback tag index each of `entries` it does not list
// yet, in digest order, with one read and, when anything is new, one write.
Result<void> AddToFallbackTag(const Destination& dest, const Digest& subject, std::vector<Descriptor> entries) {
  auto fetched = FetchFallbackReferrers(*dest.client, *dest.ref, subject);
  if (!fetched) return Fail(fetched.error());
  std::optional<ImageIndexDocument> index = WithFallbackEntries(std::move(*fetched), entries);
  if (!index) return Ok();
  return PutManifest(dest, ReferrersFallbackTag(subject), kOciIndexMediaType, EncodeImageIndexDocument(*index));
}

// Keeps the referrers of `manifest`'s subject up to date on registries
// without the referrers API, through the fallback tag's index.
Result<void> UpdateReferrers(const Destination& dest, const ImageManifest& manifest, const std::string& raw,
                             const Digest& digest) {
  const Digest& subject = manifest.subject->digest;
  auto listed = FetchReferrers(*dest.client, *dest.ref, subject);
  if (!listed) return Fail(listed.error());
  if (*listed) return Ok();
  return AddToFallbackTag(dest, subject, {FallbackEntry(manifest, raw, digest)});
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
// Where each subject's referrers were listed, by its digest text.
using ReferrerSources = std::map<std::string, ReferrersSource>;

Result<void> FindAttachedReferrers(const Destination& dest, const std::vector<PlannedReferrer>& planned,
                                   std::vector<AttachmentOutcome>& outcomes, ReferrerSources& sources) {
  std::map<std::string, ReferrerListing> listings;  // subject digest text -> its referrers
  for (size_t i = 0; i < planned.size(); ++i) {
    const PlannedReferrer& p = planned[i];
    const Digest& subject = p.manifest.subject->digest;
    auto listed = listings.find(subject.String());
    if (listed == listings.end()) {
      auto listing = ListReferrers(*dest.client, *dest.ref, subject);
      if (!listing) return Fail(Wrap("list referrers of " + subject.String() + ": ", listing.error()));
      sources[subject.String()] = listing->source;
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

// Uploads a referrer manifest under its digest.
Result<void> PutReferrerManifest(const Destination& dest, const PlannedReferrer& p) {
  const std::string& raw = p.attachment->artifact.manifest;
  const std::string_view media_type =
      p.manifest.mediaType.empty() ? kOciManifestMediaType : std::string_view(p.manifest.mediaType);
  return PutManifest(dest, p.digest.String(), media_type, raw);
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

// The blobs of the missing images, each digest once: an image's layers,
// then its configuration, image after image.
Result<std::vector<Blob>> ImageBlobsToPush(const std::vector<PendingImage>& pending) {
  std::vector<Blob> blobs;
  std::set<std::string> queued;
  for (const PendingImage& p : pending) {
    auto own = BlobsToUpload(*p.image);
    if (!own) return Fail(own.error());
    for (Blob& blob : *own) {
      if (queued.insert(blob.digest.String()).second) blobs.push_back(std::move(blob));
    }
  }
  return blobs;
}

// The blobs of the referrers not found attached, in attachment order, each
// digest once and none of `images` (ImageBlobsToPush's) again.
std::vector<Blob> ReferrerBlobsToPush(const std::vector<PlannedReferrer>& planned,
                                      const std::vector<AttachmentOutcome>& outcomes,
                                      const std::vector<Blob>& images) {
  std::set<std::string> queued;
  for (const Blob& blob : images) queued.insert(blob.digest.String());
  std::vector<Blob> blobs;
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

// Uploads the referrers not found attached whose subject is the index
// (`to_index`) or one of its images: every referrer manifest under its
// digest, then each subject's fallback tag updated once with all of its
// new referrers, unless the registry listed the subject's referrers through
// its API; each of the two steps a few requests at a time. Marks each
// pushed in `outcomes`.
Result<void> AttachReferrers(const Destination& dest, const std::vector<PlannedReferrer>& planned, bool to_index,
                             const ReferrerSources& sources, std::vector<AttachmentOutcome>& outcomes) {
  std::vector<size_t> attached;                   // in attachment order
  std::vector<std::string> subjects;              // in order of appearance
  std::map<std::string, std::vector<size_t>> of;  // subject -> its attachments
  for (size_t i = 0; i < planned.size(); ++i) {
    const PlannedReferrer& p = planned[i];
    if (p.to_index != to_index || outcomes[i].state == AttachmentState::kAlreadyThere) continue;
    attached.push_back(i);
    const std::string subject = p.manifest.subject->digest.String();
    if (!of.contains(subject)) subjects.push_back(subject);
    of[subject].push_back(i);
  }
  auto put = RunJobs(attached.size(), kMaxParallelUploads,
                     [&](size_t n, std::stop_token) { return PutReferrerManifest(dest, planned[attached[n]]); });
  if (!put) return put;
  auto kept = RunJobs(subjects.size(), kMaxParallelUploads, [&](size_t n, std::stop_token) -> Result<void> {
    auto source = sources.find(subjects[n]);
    if (source != sources.end() && source->second == ReferrersSource::kReferrersApi) return Ok();
    const std::vector<size_t>& mine = of.at(subjects[n]);
    std::vector<Descriptor> entries;
    for (size_t i : mine) {
      entries.push_back(FallbackEntry(planned[i].manifest, planned[i].attachment->artifact.manifest, planned[i].digest));
    }
    return AddToFallbackTag(dest, planned[mine.front()].manifest.subject->digest, std::move(entries));
  });
  if (!kept) return kept;
  for (size_t i : attached) outcomes[i] = AttachmentOutcome{AttachmentState::kPushed, planned[i].digest};
  return Ok();
}

// The push of an index after its images' blobs, in order: the missing
// images' manifests by digest, the referrers of the images, the index by
// digest and its referrers (only with attachments), and the index under the
// reference (unless that is the digest just pushed). When the reference
// already holds the index (`index_there`), the index is not sent again.
Result<void> PushIndexAfterBlobs(const Destination& dest, const PlatformIndex& index,
                                 const std::vector<PendingImage>& pending, const std::vector<PlannedReferrer>& planned,
                                 const ReferrerSources& sources, bool with_attachments, bool index_there,
                                 std::vector<AttachmentOutcome>& outcomes) {
  for (const PendingImage& p : pending) {
    if (auto put = UploadManifest(dest, p.digest.String(), *p.image, p.raw, p.digest); !put) return put;
  }
  if (auto attached = AttachReferrers(dest, planned, false, sources, outcomes); !attached) return attached;
  const std::string index_digest = index.digest.String();
  if (with_attachments) {
    if (!index_there) {
      if (auto put = PutManifest(dest, index_digest, index.mediaType, index.document); !put) return put;
    }
    if (auto attached = AttachReferrers(dest, planned, true, sources, outcomes); !attached) return attached;
    if (index_there || dest.ref->identifier == index_digest) return Ok();
  }
  // The reference moves only now that everything the index names is there.
  return PutManifest(dest, dest.ref->identifier, index.mediaType, index.document);
}

// Whether a push to a reference that held the index (`index_there`) sent
// nothing but its checks: no image was missing and no referrer went up.
bool SentNothing(bool index_there, const std::vector<PendingImage>& pending,
                 const std::vector<AttachmentOutcome>& outcomes) {
  return index_there && pending.empty() && std::none_of(outcomes.begin(), outcomes.end(), [](const AttachmentOutcome& o) {
           return o.state == AttachmentState::kPushed;
         });
}

// `make` run on a thread of its own from construction; Wait joins it.
class AttachmentsBeingMade {
 public:
  explicit AttachmentsBeingMade(const AttachmentMaker& make) : thread_([this, &make] { result_.emplace(make()); }) {}

  Result<std::vector<ReferrerAttachment>>& Wait() {
    if (thread_.joinable()) thread_.join();
    return *result_;
  }

 private:
  std::optional<Result<std::vector<ReferrerAttachment>>> result_;
  std::jthread thread_;  // last: joined before result_ goes
};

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
  // The index there already: only attachments that it lacks go up.
  const bool index_there = *existing && **existing == index.digest;
  if (index_there && attachments.empty()) {
    publication.unchanged = true;
    return publication;
  }

  auto pending = MissingImages(dest, index);
  if (!pending) return Fail(pending.error());
  std::vector<AttachmentOutcome>& outcomes = publication.attachments;
  ReferrerSources sources;
  if (auto found = FindAttachedReferrers(dest, *planned, outcomes, sources); !found) return Fail(found.error());
  auto blobs = ImageBlobsToPush(*pending);
  if (!blobs) return Fail(blobs.error());
  for (Blob& blob : ReferrerBlobsToPush(*planned, outcomes, *blobs)) blobs->push_back(std::move(blob));
  if (auto uploaded = UploadBlobs(dest, *blobs); !uploaded) return Fail(uploaded.error());
  if (auto rest =
          PushIndexAfterBlobs(dest, index, *pending, *planned, sources, !attachments.empty(), index_there, outcomes);
      !rest) {
    return Fail(rest.error());
  }
  publication.unchanged = SentNothing(index_there, *pending, outcomes);
  return publication;
}

Result<Digest> AttachReferrer(const ImageReference& ref, const ReferrerArtifact& artifact,
                              const RegistryClientOptions& options) {
  const Digest digest = ComputeSha256Digest(artifact.manifest);
  const std::string id = digest.String();
  auto manifest = DecodeImageManifest(artifact.manifest, json::Mode::kWholeDocument);
  if (!manifest) return Fail(Wrap("read referrer manifest " + id + ": ", manifest.error()));
  if (!manifest->subject) return Fail("referrer manifest " + id + " names no subject");

  auto client = openRegistryClient(ref, options);
  if (!client) return Fail(client.error());
  const Destination dest = MakeDestination(**client, ref);
  std::vector<Blob> blobs;
  for (const ReferrerBlob& blob : artifact.blobs) {
    Blob upload;
    upload.digest = blob.digest;
    upload.size = blob.bytes.size();
    upload.bytes = blob.bytes;
    blobs.push_back(std::move(upload));
  }
  if (auto uploaded = UploadBlobs(dest, blobs); !uploaded) return Fail(uploaded.error());
  const std::string_view media_type =
      manifest->mediaType.empty() ? kOciManifestMediaType : std::string_view(manifest->mediaType);
  if (auto put = PutManifest(dest, id, media_type, artifact.manifest); !put) return Fail(put.error());
  if (auto kept = UpdateReferrers(dest, *manifest, artifact.manifest, digest); !kept) return Fail(kept.error());
  return digest;
}

Result<IndexPublication> PushImageIndexWithReferrersMade(const ImageReference& ref, const PlatformIndex& index,
                                                         const AttachmentMaker& make,
                                                         const RegistryClientOptions& options) {
  if (auto checked = CheckPlatformImages(index); !checked) return Fail(checked.error());
  AttachmentsBeingMade made(make);
  // Any failure gives way to the attachments' own.
  auto fail = [&](const Error& error) -> Result<IndexPublication> {
    auto& attachments = made.Wait();
    if (!attachments) return Fail(attachments.error());
    return Fail(error);
  };

  auto client = openRegistryClient(ref, options);
  if (!client) return fail(client.error());
  const Destination dest = MakeDestination(**client, ref);

  IndexPublication publication;
  auto existing = ExistingManifest(dest);
  if (!existing) return fail(existing.error());
  // The index there already: its images are looked at and their blobs sent
  // as for a new reference (none is missing unless the registry lost it),
  // and only the attachments it lacks go up.
  const bool index_there = *existing && **existing == index.digest;
  auto pending = MissingImages(dest, index);
  if (!pending) return fail(pending.error());
  auto image_blobs = ImageBlobsToPush(*pending);
  if (!image_blobs) return fail(image_blobs.error());

  // The images' blobs go up while the attachments are made, their commits
  // held back until those exist.
  CommitGate gate;
  std::stop_source stop_uploads;
  std::optional<Result<void>> sent;
  std::jthread uploader(
      [&] { sent.emplace(UploadBlobsThroughGate(dest, *image_blobs, gate, stop_uploads.get_token())); });
  auto end_uploads = [&] {
    stop_uploads.request_stop();
    uploader.join();
  };
  auto& attachments = made.Wait();
  Result<std::vector<PlannedReferrer>> planned = Fail("");
  if (attachments) {
    planned = PlanReferrers(index, *attachments);
  } else {
    planned = Fail(attachments.error());
  }
  if (!planned) {
    for (const CommitGate::Deferred& d : gate.Close()) CancelUpload(dest, d.url);
    end_uploads();
    return Fail(planned.error());
  }
  const std::vector<CommitGate::Deferred> deferred = gate.Open();

  std::vector<AttachmentOutcome>& outcomes = publication.attachments;
  outcomes.resize(attachments->size());
  ReferrerSources sources;
  Result<void> step = FindAttachedReferrers(dest, *planned, outcomes, sources);
  if (step) step = CommitDeferred(dest, *image_blobs, deferred);
  if (step) step = UploadBlobs(dest, ReferrerBlobsToPush(*planned, outcomes, *image_blobs));
  if (!step) {
    end_uploads();
    return Fail(step.error());
  }
  uploader.join();
  if (!*sent) return Fail(sent->error());
  if (auto rest = PushIndexAfterBlobs(dest, index, *pending, *planned, sources, true, index_there, outcomes); !rest) {
    return Fail(rest.error());
  }
  publication.unchanged = SentNothing(index_there, *pending, outcomes);
  return publication;
}

}  // namespace image
