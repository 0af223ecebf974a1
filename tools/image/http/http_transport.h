// The HTTP layer of the registry client, on libcurl: one round trip per call
// (redirects are left to the caller), request bodies streamed from
// reopenable sources, the bodies of successful answers streamed to a sink
// when the request has one, connections kept and reused across threads,
// proxies chosen per request from the environment. A request can be
// cancelled from another thread through its stop token: each transfer waits
// on its own multi handle, which the stop wakes at once. No wait is without
// a bound: connecting, the answer's first byte and a transfer on which no
// byte moves each have one (TransportBounds).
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
#include <vector>

#include "base/errors.h"
#include "http/http_proxy.h"
#include "http/http_url.h"

namespace image {

struct HttpHeader {
  std::string name;
  std::string value;
};

/// Reads one opening of a request body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  /// Reads up to buf.size() bytes; returns 0 only at the end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

/// A request body that can be opened again from its start, for redirects that
/// repeat the request and for retries. The client streams it in chunks and
/// never holds it whole.
struct RequestBody {
  /// Sent as Content-Length. The reader is never asked for more, so bytes a
  /// longer source holds beyond `size` are not sent; a reader that ends
  /// before `size` bytes fails the send with "request body ended after %d of
  /// %d bytes".
  uint64_t size = 0;
  std::function<Result<std::unique_ptr<BodyReader>>()> open;
};

/// A body holding `data` (small documents: manifests, forms).
RequestBody StringBody(std::string data);

/// Largest response body the client keeps unless a request sets its own
/// bound (registry answers are small documents: manifests, indexes, tokens,
/// error bodies).
inline constexpr size_t kMaxResponseBody = 16 << 20;

/// Takes the body of a successful answer as it arrives, in pieces, so that a
/// body of any size passes through without being held.
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// Takes the next bytes. A failure ends the transfer at once, and it is the
  /// transfer's result as it is.
  virtual Result<void> Write(std::string_view bytes) = 0;
};

/// The system's directory of trusted roots, one certificate per file under
/// its subject-hash name (Debian's ca-certificates keeps it so).
inline constexpr std::string_view kSystemCertificateDirectory = "/etc/ssl/certs";

/// Trusted roots: SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's.
/// Nothing is read before a server's certificate chain is to be verified, so
/// that a TLS attempt that ends before any certificate arrives reads none:
/// then a bundle file (`ca_file`) is read whole into that connection's store,
/// and without one, roots are looked up one by one in `ca_dir` (directories
/// separated by ":") and then in kSystemCertificateDirectory.
struct TlsRoots {
  std::string ca_file;
  std::string ca_dir;
  static TlsRoots FromProcess();
  /// The hashed directories searched when there is no bundle file.
  std::string LookupDirectories() const;
};

struct TransportRequest {
  std::string method;
  std::string url;  // absolute
  std::vector<HttpHeader> headers;
  const RequestBody* body = nullptr;  // nullptr: none
  std::optional<std::string> user_agent;  // nullopt: the HTTP stack's default
  /// When set, the body of an answer with a 2xx status goes here as it
  /// arrives and is not collected; the body of any other answer (an error, a
  /// redirect) is collected as without a sink.
  BodySink* body_sink = nullptr;
  /// A collected body longer than this fails the transfer with "response
  /// body larger than %d bytes".
  size_t max_collected_body = kMaxResponseBody;
  /// Once stop is requested the transfer ends at once, whatever it waits
  /// for (name lookup, connection, TLS handshake, answer), and fails with
  /// "request canceled".
  std::stop_token cancel;
};

struct TransportResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;  // empty when it went to the request's sink
};

/// Default bounds on the waits of an exchange (see TransportBounds).
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kFirstByteTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kStallTimeout = std::chrono::seconds(60);

/// Bounds on the waits of one exchange, one bound for each phase. A bound
/// that runs out ends the exchange as a temporary failure (the registry
/// client's retry rules send it again) whose reason names the phase and the
/// bound ("500 ms" for a bound that is no whole number of seconds):
/// - connecting (name lookup, TCP connection, a proxy's tunnel, the TLS
///   handshake), from the start of the exchange until the connection is
///   ready: `connect`, "connection not established within 30 s";
/// - the TLS handshake of a new connection, from its start: `tls_handshake`,
///   "TLS handshake timeout";
/// - sending the request: `stall`, "request stalled: nothing sent or
///   received for 60 s" once no byte has moved in either direction for that
///   long;
/// - waiting for the answer, from the moment the last byte of the request
///   (body included) has gone out until the first byte of the answer
///   arrives: `first_byte`, "no response within 60 s of the request";
/// - receiving the answer: `stall`, "response stalled: nothing sent or
///   received for 60 s".
/// Nothing bounds a whole exchange: a slow transfer that keeps moving goes
/// on, however long it takes, and a slow upload waits for its answer only
/// once its last byte has gone out.
struct TransportBounds {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds tls_handshake = kTlsHandshakeTimeout;
  std::chrono::milliseconds first_byte = kFirstByteTimeout;
  std::chrono::milliseconds stall = kStallTimeout;
};

/// The variable that sets the stall bound for a run of the tool.
inline constexpr std::string_view kHttpTimeoutVariable = "IMAGE_HTTP_TIMEOUT";

/// The stall bound that a value of IMAGE_HTTP_TIMEOUT names: a number of
/// seconds, digits with up to three decimals after a point ("90", "2.5"),
/// from 0.001 to 86400. Error: "IMAGE_HTTP_TIMEOUT %q is not a number of
/// seconds from 0.001 to 86400".
Result<std::chrono::milliseconds> ParseHttpTimeout(std::string_view value);

/// The default bounds, with the stall bound from IMAGE_HTTP_TIMEOUT when it
/// is set and not empty. Errors: ParseHttpTimeout's.
Result<TransportBounds> TransportBoundsFromProcess();

/// A failure of the HTTP stack: "%s %q: %s" (method, redacted URL, reason),
/// kind ErrorKind::kTransport; `temporary` for an end of data, a closed or
/// reset connection (also during the TLS handshake), a broken pipe, or a
/// bound of TransportBounds that ran out.
Error TransportError(std::string_view method, std::string_view url, std::string_view reason, bool temporary);
/// The same for a failure that `cause` describes: its text is the reason,
/// and it stays the error's cause.
Error TransportError(std::string_view method, std::string_view url, const Error& cause, bool temporary);

class HttpTransport {
 public:
  /// Proxies and trusted roots from the environment, the default bounds.
  HttpTransport();
  /// Loads libcurl (LoadCurl) if no transport has done so yet and sets up
  /// the caches that the transfers share. A failure there is not lost: every
  /// Perform reports it. Every exchange waits within `bounds`.
  HttpTransport(ProxyEnvironment proxies, TlsRoots roots, TransportBounds bounds = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// One round trip. Thread-safe. Errors: TransportError (its reason is
  /// "request canceled" once `request.cancel` is stopped, else
  /// libcurl's text, or the set-up failure, such as "cannot load
  /// libcurl.so.4 (install the Debian package libcurl4): ...", or "set
  /// CURLOPT_...: ..." for an option that libcurl refuses), or the body
  /// source's own failure (opening or reading the file), or the body sink's.
  Result<TransportResponse> Perform(const TransportRequest& request);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace image
