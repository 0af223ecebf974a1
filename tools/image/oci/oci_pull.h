// Reading images from a registry: manifests and indexes by tag or digest,
// blobs streamed to the caller and checked against their descriptor as they
// arrive, small blobs read whole, and a subject's referrers.
//
// Every read goes through a registry client opened with pull access (see
// OpenPullClient): the credentials, TLS, proxy, plain-HTTP and redirect rules
// of publish-oci apply, and a blob redirected to storage on another host is
// fetched there without the registry's Authorization header.
//
// Failures that concern the data say what is wrong with it and no more: the
// caller adds which object it read ("layer 2 sha256:...: ").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/errors.h"
#include "http/http_transport.h"
#include "oci/oci_layout.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"

namespace image {

/// The Accept header of manifest and index reads: the OCI and Docker index
/// and manifest types.
inline constexpr std::string_view kPullManifestAcceptTypes =
    "application/vnd.oci.image.index.v1+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json,"
    "application/vnd.oci.image.manifest.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json";

/// Largest blob FetchSmallBlob reads whole: the layout's cap for the
/// documents it reads whole (configurations, manifests).
inline constexpr uint64_t kMaxSmallBlobSize = uint64_t{64} << 20;

/// Opens a registry client for reading `ref`'s repository: openRegistryClient
/// with `options` and pull access (token services are asked for
/// "repository:<path>:pull"). Errors: openRegistryClient's.
Result<std::shared_ptr<RegistryClient>> OpenPullClient(const ImageReference& ref,
                                                       RegistryClientOptions options = {});

/// A manifest or index as the registry served it.
struct FetchedManifest {
  std::string bytes;
  /// The Content-Type answered, "" when there was none.
  std::string mediaType;
  /// Computed: SHA-256 of `bytes`.
  Digest digest;
  /// The Docker-Content-Digest header as answered, nullopt when absent.
  std::optional<std::string> served_digest;
};

/// GETs the manifest or index `identifier` (a tag, or a digest text) of
/// `ref`'s repository with kPullManifestAcceptTypes, sent again by the
/// request-level retry on transient failures. The answer must be 200 and its
/// body at most `max_bytes` long. A digest identifier must be answered with
/// bytes of that digest. Errors: the client's (a transport failure, "...:
/// response body larger than N bytes"), CheckResponse's registry error for
/// any other status, and "served bytes with digest %s" (the digest of the
/// bytes served) for a digest identifier.
Result<FetchedManifest> FetchManifest(RegistryClient& client, const ImageReference& ref, std::string_view identifier,
                                      size_t max_bytes = kMaxResponseBody, std::stop_token cancel = {});

/// Takes one attempt's bytes of a blob, in order, as they arrive. A failure
/// ends the download at once and is its result as it is (retried only when
/// IsRetriable says so of it).
using BlobSink = std::function<Result<void>(std::string_view bytes)>;
/// Makes the sink of one attempt; called before every attempt, so that what
/// an earlier attempt's sink took can be dropped (a scan started over, a file
/// truncated). A failure ends the download as a sink's does.
using BlobSinkFactory = std::function<Result<BlobSink>()>;

/// GETs the blob `blob` of `ref`'s repository and streams it to a sink made
/// by `sinks`, checking it as it arrives: the sink never receives more than
/// the descriptor's size, nor a byte of an answer that is not a success
/// (2xx; any status but 200 then fails). Once this returns success the sink of the last attempt has received
/// exactly the descriptor's bytes. The download is retried as a whole
/// (RetryOperation: after 1 s and 3 s) on retriable failures (a cut
/// transfer, a reset connection, 5xx); its requests are sent once each.
/// A size or digest that does not match is final. Errors, checked before
/// any request: "negative size %d", ParseDigest's for the descriptor's
/// digest. Then the client's and CheckResponse's (any status but 200), the
/// sink's and the factory's, and "served more than the descriptor's %d
/// bytes" (at once), "served %d of the descriptor's %d bytes", "served bytes
/// with digest %s" (the digest of the bytes served).
Result<void> FetchBlob(RegistryClient& client, const ImageReference& ref, const Descriptor& blob,
                       const BlobSinkFactory& sinks, std::stop_token cancel = {});

/// FetchBlob for a blob read whole (a configuration, a signature bundle):
/// returns its bytes. Error, before any request: "size %d exceeds the limit
/// of %d bytes for a blob read whole" (kMaxSmallBlobSize); then FetchBlob's.
Result<std::string> FetchSmallBlob(RegistryClient& client, const ImageReference& ref, const Descriptor& blob,
                                   std::stop_token cancel = {});

/// What FetchSmallBlob does with any way to fetch a blob: `fetch` streams
/// `blob` into the sinks it is given (once per attempt), as FetchBlob does.
Result<std::string> ReadSmallBlob(const Descriptor& blob,
                                  const std::function<Result<void>(const BlobSinkFactory&)>& fetch);

/// GETs "/v2/<path>/referrers/<subject>" with the OCI index media type
/// accepted, sent again by the request-level retry on transient failures:
/// the index document's bytes on 200, nullopt on 404 or 400 (a registry
/// without the referrers API). Errors: the client's, and CheckResponse's
/// registry error for any other status.
Result<std::optional<std::string>> FetchReferrers(RegistryClient& client, const ImageReference& ref,
                                                  const Digest& subject, std::stop_token cancel = {});

}  // namespace image
