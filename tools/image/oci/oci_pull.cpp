/*
 * Sends GETs for a repository's manifests, blobs and referrers and decides whether the answer can
 * be used. Manifests and referrer indexes are collected in memory, while a blob is streamed
 * through a CheckedBlobSink that counts and hashes on the way to the caller's sink. FetchBlob
 * builds that pair anew for each attempt of RetryOperation, so a count or hash never carries over
 * from a failed attempt. ReadSmallBlob adds a size cap and an in-memory sink to whatever fetch
 * function it is given, and FetchSmallBlob gives it FetchBlob.
 */
#include "oci/oci_pull.h"

#include <utility>

#include "base/sha256.h"
#include "base/text.h"

namespace image {
namespace {

// "scheme://registry/v2/<path>" + `suffix`.
std::string RepositoryUrl(const RegistryClient& client, const ImageReference& ref, std::string_view suffix) {
  return RegistryBaseUrl(client) + "/v2/" + RepositoryPath(ref) + std::string(suffix);
}

HttpRequest Get(std::string url, std::string_view accept) {
  HttpRequest get;
  get.method = "GET";
  get.url = std::move(url);
  if (!accept.empty()) get.headers.push_back({"Accept", std::string(accept)});
  return get;
}

// One attempt's bytes of a blob, checked against the descriptor as they
// arrive before the caller's sink takes them: never more than its size, and
// at the end all of it with its digest.
class CheckedBlobSink : public BodySink {
 public:
  CheckedBlobSink(uint64_t size, BlobSink next) : size_(size), next_(std::move(next)) {}

  Result<void> Write(std::string_view bytes) override {
    // received_ never exceeds size_, so this subtraction cannot wrap, whereas a sum of the two
    // lengths could. With size_ 10 and received_ 8, a piece of 3 bytes fails (3 > 2) before the
    // hasher or the caller's sink sees any of it.
    if (bytes.size() > size_ - received_) {
      return Fail("served more than the descriptor's " + std::to_string(size_) + " bytes");
    }
    received_ += bytes.size();
    hasher_.Update(bytes);
    return next_(bytes);
  }

  // Once the answer has ended: the size, then the digest.
  Result<void> Finish(const Digest& want) {
    // Write has already refused a surplus, so only a short answer is left to catch. Testing it
    // before the digest gives a cut transfer its own message.
    if (received_ < size_) {
      return Fail("served " + std::to_string(received_) + " of the descriptor's " + std::to_string(size_) + " bytes");
    }
    const Digest served{"sha256", LowerHex(hasher_.Finish())};
    if (served != want) return Fail("served bytes with digest " + served.String());
    return Ok();
  }

 private:
  const uint64_t size_;
  BlobSink next_;
  uint64_t received_ = 0;
  Sha256Hasher hasher_;
};

}  // namespace

Result<std::shared_ptr<RegistryClient>> OpenPullClient(const ImageReference& ref, RegistryClientOptions options) {
  // Overrides whatever access the options carried; they are a by-value copy, so the caller's
  // object is unchanged.
  options.access = RegistryAccess::kPull;
  return openRegistryClient(ref, options);
}

Result<FetchedManifest> FetchManifest(RegistryClient& client, const ImageReference& ref, std::string_view identifier,
                                      size_t max_bytes, std::stop_token cancel) {
  HttpRequest get = Get(RepositoryUrl(client, ref, "/manifests/" + std::string(identifier)), kPullManifestAcceptTypes);
  get.max_collected_body = max_bytes;
  Result<HttpResponse> response = Send(client, std::move(get), std::move(cancel));
  if (!response) return Fail(response.error());
  if (Result<void> ok = CheckResponse(*response, {200}); !ok) return Fail(ok.error());
  FetchedManifest manifest;
  manifest.bytes = std::move(response->body);
  manifest.mediaType = response->Header("Content-Type").value_or("");
  // Hashed from the bytes now held in manifest, since response->body has been moved from.
  manifest.digest = ComputeSha256Digest(manifest.bytes);
  manifest.served_digest = response->Header("Docker-Content-Digest");
  // A tag holds no ":", so an identifier that reads as a digest is one.
  if (Result<Digest> asked = ParseDigest(identifier); asked && *asked != manifest.digest) {
    return Fail("served bytes with digest " + manifest.digest.String());
  }
  return manifest;
}

Result<void> FetchBlob(RegistryClient& client, const ImageReference& ref, const Descriptor& blob,
                       const BlobSinkFactory& sinks, std::stop_token cancel) {
  if (blob.size < 0) return Fail("negative size " + std::to_string(blob.size));
  // Parsed again from its text so that a malformed digest fails here, before it becomes part of a
  // URL.
  Result<Digest> digest = ParseDigest(blob.digest.String());
  if (!digest) return Fail(digest.error());
  const uint64_t size = static_cast<uint64_t>(blob.size);
  const std::string url = RepositoryUrl(client, ref, "/blobs/" + digest->String());
  auto attempt = [&]() -> Result<void> {
    Result<BlobSink> sink = sinks();
    if (!sink) return Fail(sink.error());
    CheckedBlobSink checked(size, std::move(*sink));
    HttpRequest get = Get(url, {});
    get.in_retried_operation = true;
    // The request holds only a pointer to this attempt's local sink, which therefore has to
    // outlive Send.
    get.body_sink = &checked;
    Result<HttpResponse> response = Send(client, std::move(get), cancel);
    if (!response) return Fail(response.error());
    // The status comes before Finish: a refused answer gives the sink no bytes, and Finish would
    // report a short blob in place of the registry's error.
    if (Result<void> ok = CheckResponse(*response, {200}); !ok) return ok;
    return checked.Finish(*digest);
  };
  return RetryOperation(client, attempt, cancel);
}

Result<std::string> ReadSmallBlob(const Descriptor& blob,
                                  const std::function<Result<void>(const BlobSinkFactory&)>& fetch) {
  // The limit is cast to signed because a negative size compared as unsigned would look huge. A
  // size of -1 passes here and is left to the fetch function; FetchBlob refuses it as negative.
  if (blob.size > static_cast<int64_t>(kMaxSmallBlobSize)) {
    return Fail("size " + std::to_string(blob.size) + " exceeds the limit of " + std::to_string(kMaxSmallBlobSize) +
                " bytes for a blob read whole");
  }
  std::string bytes;
  auto sinks = [&bytes]() -> Result<BlobSink> {
    // Drops what a failed attempt appended; without it a retry would add the whole blob after the
    // partial one.
    bytes.clear();
    return BlobSink([&bytes](std::string_view piece) -> Result<void> {
      bytes.append(piece);
      return Ok();
    });
  };
  if (Result<void> fetched = fetch(sinks); !fetched) return Fail(fetched.error());
  return bytes;
}

Result<std::string> FetchSmallBlob(RegistryClient& client, const ImageReference& ref, const Descriptor& blob,
                                   std::stop_token cancel) {
  return ReadSmallBlob(blob, [&](const BlobSinkFactory& sinks) { return FetchBlob(client, ref, blob, sinks, cancel); });
}

Result<std::optional<std::string>> FetchReferrers(RegistryClient& client, const ImageReference& ref,
                                                  const Digest& subject, std::stop_token cancel) {
  Result<HttpResponse> response =
      Send(client, Get(RepositoryUrl(client, ref, "/referrers/" + subject.String()), kOciIndexMediaType),
           std::move(cancel));
  if (!response) return Fail(response.error());
  // Tested before CheckResponse, which accepts just 200 here and would turn these two answers into
  // errors.
  if (response->status == 404 || response->status == 400) return std::optional<std::string>();
  if (Result<void> ok = CheckResponse(*response, {200}); !ok) return Fail(ok.error());
  return std::optional<std::string>(std::move(response->body));
}

}  // namespace image
