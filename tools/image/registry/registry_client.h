// The registry client: one per push or pull, bound to one registry and
// repository and shared by the parallel uploads. Opening it discovers credentials, checks the
// registry's API (racing HTTPS against plain HTTP for local and private
// registries) and, for token-authenticated registries, fetches the first
// bearer token. Sending a request through it adds authorisation, applies the
// client's scheme to the registry's host, follows redirects itself (so that
// other hosts never see the Authorization header, and no plain-http hop after
// an https one does), retries transient failures and answers bearer
// challenges that ask for more scopes.
//
// Failures carry kinds a caller may branch on: ErrorKind::kRegistry for an
// unexpected status (with the status and the error body's codes),
// ErrorKind::kTransport for a failure of the HTTP stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "http/http_transport.h"
#include "registry/registry_credentials.h"
#include "registry/registry_reference.h"

namespace image {

/// User-Agent of every request after the API version check.
inline constexpr std::string_view kRegistryUserAgent = "plinthcove-image/1.0 (registry client)";
/// "client_id" of refresh-token requests.
inline constexpr std::string_view kRegistryClientId = "plinthcove-image";

struct HttpRequest {
  std::string method = {};  // "GET", "HEAD", "POST", "PATCH", "PUT", ...
  std::string url = {};     // absolute URL
  std::vector<HttpHeader> headers = {};
  std::optional<RequestBody> body = {};  // nullopt: no body
  /// Part of an operation that is retried as a whole (blob and manifest
  /// uploads): the request itself is sent without the request-level retry.
  bool in_retried_operation = false;
  /// When set, the body of a final answer with a 2xx status goes here as it
  /// arrives (HttpResponse::body stays empty); redirects and other answers
  /// are collected. A sink cannot take its bytes a second time, so a request
  /// with one is sent once, without the request-level retry: its operation
  /// is to be retried as a whole.
  BodySink* body_sink = nullptr;
  /// Bound of a collected body; a longer one fails the request with the
  /// transport failure "response body larger than %d bytes".
  size_t max_collected_body = kMaxResponseBody;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in order
  std::string body;                 // read to its end; empty when it went to the request's sink
  /// The Content-Length header's value, or -1 when absent or malformed.
  int64_t content_length = -1;
  /// Method and URL of the request that produced this response (after
  /// redirects); Location headers resolve against this URL.
  std::string method;
  std::string url;

  /// First value of header `name` (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  /// Every value of header `name`, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

/// Seams for tests: waiting and jitter. Defaults are a real wait, which ends
/// early when the request or operation that waits is cancelled, and a
/// uniform random fraction in [0, 1).
struct RetryClock {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> random_fraction;
};

/// What a client is opened to do in its repository, and so the scope its
/// bearer tokens are asked for.
enum class RegistryAccess {
  kPush,  // PushScope: "repository:<path>:push,pull"
  kPull,  // PullScope: "repository:<path>:pull"
};

struct RegistryClientOptions {
  RetryClock clock;  // empty members: real ones
  /// Credential discovery; empty: resolveRegistryCredentials.
  std::function<Result<std::optional<RegistryCredentials>>(const ImageReference&)> credentials;
  /// Proxy settings; nullopt: from the environment.
  std::optional<ProxyEnvironment> proxies;
  /// Delay before the plain-HTTP API check starts (unless HTTPS failed first).
  std::chrono::milliseconds http_race_delay{300};
  /// The scope of the first token; a challenge for more scopes adds them.
  RegistryAccess access = RegistryAccess::kPush;
  /// Bounds on the waits of every exchange; nullopt: TransportBoundsFromProcess
  /// (the defaults, IMAGE_HTTP_TIMEOUT setting the stall bound).
  std::optional<TransportBounds> bounds;
};

/// The client of one registry and repository; opaque: it is used through the
/// functions below, and its state (scheme, authentication mode, token,
/// scopes) stays inside registry_client.cpp.
class RegistryClient;

/// Opens a client for the destination: credential discovery, the API version
/// check, and in bearer mode the first token fetch (for the scope of
/// `options.access`). Errors: TransportBoundsFromProcess's (without
/// `options.bounds`, before anything else); the credential
/// discovery's messages; the check's failure (both texts joined by "; " for
/// plain-HTTP candidates); "malformed www-authenticate, missing realm: %v";
/// the token fetch's failure.
Result<std::shared_ptr<RegistryClient>> openRegistryClient(const ImageReference& ref);
Result<std::shared_ptr<RegistryClient>> openRegistryClient(const ImageReference& ref,
                                                           const RegistryClientOptions& options);

/// "scheme://registry", the base of every registry URL ("https://host:5000"),
/// with the scheme ("https" or "http") that the API version check settled on.
std::string RegistryBaseUrl(const RegistryClient& client);

/// Sends `request` and returns the final response (any status) or a
/// transport failure, whose text names the method and the (redacted) URL.
/// Thread-safe: the parallel uploads share one client. Once `cancel` is
/// stopped the request ends at once, whatever it waits for (an answer, a
/// token, a wait before sending again), with the transport failure "request
/// canceled" or the failure it had before that wait.
Result<HttpResponse> Send(RegistryClient& client, HttpRequest request, std::stop_token cancel = {});

/// Nothing when the response's status is one of `accepted`, else the registry
/// error text: method, URL (redacted), ": " and the detail from the body.
Result<void> CheckResponse(const HttpResponse& response, std::span<const int> accepted);
inline Result<void> CheckResponse(const HttpResponse& response, std::initializer_list<int> accepted) {
  return CheckResponse(response, std::span<const int>(accepted.begin(), accepted.size()));
}

/// Whether `error` is worth running its operation again: registry errors
/// with status 408/500/502/503/504 and no entries, or whose entries all have
/// codes BLOB_UPLOAD_INVALID, TOOMANYREQUESTS, UNKNOWN or UNAVAILABLE, and
/// temporary transport failures (among them every bound of TransportBounds
/// that ran out: a connection not established, no answer, a stalled
/// transfer). Looks through wrapped causes.
bool IsRetriable(const Error& error);

/// Runs `operation` up to three times while it fails retriably, waiting 1 s
/// and then 3 s (each plus up to 10 %) between runs; the last failure stands.
/// Once `cancel` is stopped no wait goes on and no run starts: the last
/// failure is returned at once.
Result<void> RetryOperation(RegistryClient& client, const std::function<Result<void>()>& operation,
                            std::stop_token cancel = {});

}  // namespace image
