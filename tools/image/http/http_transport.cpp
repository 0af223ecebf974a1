#include "http/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <vector>

#include "base/text.h"
#include "http/curl_api.h"
#include "sys/file_system.h"

namespace image {
namespace {

constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kConnectionsPerHandle = 50;
constexpr long kUploadBufferSize = 256 << 10;
// Longest single wait for socket activity; libcurl's own timers, the end of
// the bound of the exchange's phase (and a wake-up on cancellation) end it
// earlier.
constexpr int kPollMs = 1000;
// Largest IMAGE_HTTP_TIMEOUT, in seconds: a day.
constexpr uint64_t kMaxHttpTimeoutSeconds = 86400;

class StringReader : public BodyReader {
 public:
  explicit StringReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_->size() - pos_);
    std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

bool IsTemporary(CURLcode code) {
  switch (code) {
    case CURLE_GOT_NOTHING:        // the connection closed before any answer
    case CURLE_PARTIAL_FILE:       // the answer ended early
    case CURLE_RECV_ERROR:         // connection reset
    case CURLE_SEND_ERROR:         // broken pipe
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Whether a failed TLS handshake ended because its connection did: libcurl
// reports CURLE_SSL_CONNECT_ERROR both for that and for a refusal at the TLS
// level (a peer that speaks no TLS: "wrong version number"; an alert about a
// certificate or a protocol version), and only the first is transient. A
// reset or a broken pipe leaves the socket's error (CURLINFO_OS_ERRNO). An
// end of data leaves OpenSSL's SSL_ERROR_SYSCALL without an error of
// OpenSSL's own, which libcurl alone reports as "OpenSSL SSL_connect: %s in
// connection to %s:%d" (%s the socket's error text or "SSL_ERROR_SYSCALL");
// every TLS-level refusal is reported with OpenSSL's error text instead
// ("OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number"), and
// a certificate that fails verification is CURLE_PEER_FAILED_VERIFICATION.
bool IsHandshakeCutOff(const CurlEasy& easy, CURLcode code, std::string_view error_text) {
  if (code != CURLE_SSL_CONNECT_ERROR) return false;
  long os_errno = 0;
  easy.api().easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno == ECONNRESET || os_errno == EPIPE || os_errno == ECONNABORTED) return true;
  return error_text.starts_with("OpenSSL SSL_connect: ");
}

// "300 s", or "1500 ms" for a time that is no whole number of seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Drops " after N ms" from libcurl's texts, which would otherwise vary.
std::string StableReason(std::string reason) {
  for (;;) {
    size_t at = reason.find(" after ");
    if (at == std::string::npos) break;
    size_t i = at + 7;
    size_t digits = i;
    while (digits < reason.size() && IsDigit(reason[digits])) ++digits;
    if (digits == i) break;
    size_t unit_end = reason.compare(digits, 3, " ms") == 0             ? digits + 3
                      : reason.compare(digits, 13, " milliseconds") == 0 ? digits + 13
                                                                          : std::string::npos;
    if (unit_end == std::string::npos) break;
    reason.erase(at, unit_end - at);
  }
  while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
  return reason;
}

// A bundle of trusted roots (SSL_CERT_FILE) that is read only when a
// server's certificate chain is verified, into the store of that
// connection, rather than at the first bytes of every connection: a TLS
// attempt that ends before a certificate arrives (the HTTPS check against a
// plain-HTTP port) reads nothing. One per transport; it outlives every
// connection and so every TLS context that points to it.
struct DeferredCaFile {
  const TlsLibraryApi* tls = nullptr;
  std::string path;
  std::atomic<bool> unreadable{false};  // a load has failed
};

// Replaces OpenSSL's chain verification of one handshake: loads the bundle
// into the connection's store, then verifies as OpenSSL would.
int VerifyWithCaFile(x509_store_ctx_st* chain, void* user) {
  auto* bundle = static_cast<DeferredCaFile*>(user);
  const TlsLibraryApi& tls = *bundle->tls;
  if (tls.x509_store_load_file(tls.x509_store_ctx_get0_store(chain), bundle->path.c_str()) != 1) {
    bundle->unreadable = true;
    return 0;
  }
  return tls.x509_verify_cert(chain);
}

// Whether OpenSSL's verification result `result` (an X509_V_ERR_* code) says
// that no trusted CA issued the server's certificate: the issuer not found
// (locally or at all), a self-signed certificate or chain, a leaf whose
// signature cannot be checked without its issuer.
bool IsUntrustedIssuer(long result) {
  constexpr long kUnableToGetIssuerCert = 2;
  constexpr long kDepthZeroSelfSignedCert = 18;
  constexpr long kSelfSignedCertInChain = 19;
  constexpr long kUnableToGetIssuerCertLocally = 20;
  constexpr long kUnableToVerifyLeafSignature = 21;
  return result == kUnableToGetIssuerCert || result == kDepthZeroSelfSignedCert || result == kSelfSignedCertInChain ||
         result == kUnableToGetIssuerCertLocally || result == kUnableToVerifyLeafSignature;
}

// The bound of TransportBounds that ended a transfer (kNone: none did).
enum class RanOut { kNone, kTlsHandshake, kRequestStall, kFirstByte, kResponseStall };

// The bound of the phase that a transfer is in, and when it runs out.
struct PhaseBound {
  RanOut bound = RanOut::kNone;
  std::chrono::steady_clock::time_point deadline;
};

// State of one round trip, reached from libcurl's callbacks.
struct Transfer {
  const CurlEasy* easy = nullptr;
  const RequestBody* body = nullptr;
  TransportBounds bounds;
  std::optional<std::chrono::steady_clock::time_point> handshake_started;
  // Where the exchange stands, as the callbacks last saw it: the connection
  // ready to carry the request (libcurl's pretransfer time is set), the
  // whole request gone out, a header line of an answer arrived.
  bool ready = false;
  std::optional<std::chrono::steady_clock::time_point> request_sent;
  bool answer_started = false;
  // The stall bound: when bytes last moved, and the byte counts then.
  std::chrono::steady_clock::time_point last_movement = std::chrono::steady_clock::now();
  curl_off_t received = 0;
  curl_off_t sent_total = 0;
  RanOut ran_out = RanOut::kNone;
  TransportResponse response;
  // The status of the answer whose header lines arrive (the last status
  // line seen), which decides where its body goes.
  int answer_status = 0;
  BodySink* sink = nullptr;
  std::optional<Error> sink_error;
  size_t max_collected_body = kMaxResponseBody;
  std::unique_ptr<BodyReader> reader;
  uint64_t sent = 0;
  std::optional<Error> body_error;
  bool too_large = false;
  bool cancelled = false;
  DeferredCaFile* deferred_ca_file = nullptr;  // set: installed in each TLS context
  char error_text[CURL_ERROR_SIZE] = {0};

  // The bound of the phase the exchange is in. None while it connects
  // before a TLS handshake: libcurl's connect timeout bounds that, as it
  // bounds the whole of connecting.
  std::optional<PhaseBound> CurrentBound() const {
    if (!ready) {
      if (!handshake_started) return std::nullopt;
      return PhaseBound{RanOut::kTlsHandshake, *handshake_started + bounds.tls_handshake};
    }
    if (answer_started) return PhaseBound{RanOut::kResponseStall, last_movement + bounds.stall};
    if (!request_sent) return PhaseBound{RanOut::kRequestStall, last_movement + bounds.stall};
    return PhaseBound{RanOut::kFirstByte, *request_sent + bounds.first_byte};
  }
};

// The status of a status line ("HTTP/1.1 200 OK", "HTTP/2 404"), or 0.
int StatusOfLine(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::string_view code = line.substr(space + 1, 3);
  if (!IsDigits(code)) return 0;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_movement = std::chrono::steady_clock::now();
  t->answer_started = true;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->answer_status = StatusOfLine(line);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.push_back(
        {std::string(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1)))});
  }
  return size * count;
}

// The body of a successful answer goes to the sink, when there is one;
// every other body is collected, within the request's bound. Returning less
// than `n` ends the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->sink != nullptr && t->answer_status >= 200 && t->answer_status < 300) {
    if (Result<void> taken = t->sink->Write(std::string_view(data, n)); !taken) {
      t->sink_error = std::move(taken.error());
      return 0;
    }
    return n;
  }
  if (t->response.body.size() + n > t->max_collected_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Hands libcurl the next bytes of the body, never more than the body's size
// minus what has been sent, so a longer source is cut at `size`.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const RequestBody& body = *t->body;
  if (!t->reader) {
    Result<std::unique_ptr<BodyReader>> opened = body.open();
    if (!opened) {
      t->body_error = opened.error();
      return CURL_READFUNC_ABORT;
    }
    t->reader = std::move(*opened);
  }
  uint64_t left = body.size - t->sent;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * count));
  if (want == 0) return 0;
  Result<size_t> got = t->reader->Read(std::span<char>(buffer, want));
  if (!got) {
    t->body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->body_error = MakeError("request body ended after " + std::to_string(t->sent) + " of " +
                              std::to_string(body.size) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  t->sent += *got;
  return *got;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t->reader.reset();  // reopened by the next read
  t->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// Follows the exchange through its phases and ends it once the bound of
// its phase runs out. What counts as movement: a byte of the request body
// leaving, a byte of the answer's body or a header line arriving. libcurl
// calls this at least once a second while it waits, and Drive wakes it when
// the bound of the phase ends.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (received != t->received || sent != t->sent_total) {
    t->received = received;
    t->sent_total = sent;
    t->last_movement = now;
  }
  if (!t->ready) {
    // Connected (and through the TLS handshake, for a new TLS connection):
    // the request goes out now, and stalls count from here.
    curl_off_t pretransfer = 0;
    t->easy->api().easy_getinfo(t->easy->get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer != 0) {
      t->ready = true;
      t->last_movement = now;
    }
  }
  // The answer is waited for once the last byte of the request has left.
  if (t->ready && !t->request_sent && (t->body == nullptr || static_cast<uint64_t>(sent) >= t->body->size)) {
    t->request_sent = now;
  }
  if (std::optional<PhaseBound> bound = t->CurrentBound(); bound && now >= bound->deadline) {
    t->ran_out = bound->bound;
    return 1;
  }
  return 0;
}

// libcurl sets up the TLS context of a new connection once its TCP
// connection (and any proxy tunnel) stands, just before the handshake.
CURLcode OnTlsSetup(CURL*, void* tls_context, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->handshake_started = std::chrono::steady_clock::now();
  if (t->deferred_ca_file != nullptr) {
    t->deferred_ca_file->tls->ssl_ctx_set_cert_verify_callback(static_cast<ssl_ctx_st*>(tls_context),
                                                               &VerifyWithCaFile, t->deferred_ca_file);
  }
  return CURLE_OK;
}

using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->at(data).lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* user) { static_cast<ShareLocks*>(user)->at(data).unlock(); }

// Sets options in order and keeps the first refusal; later settings are
// skipped once one has been refused.
class OptionSetter {
 public:
  explicit OptionSetter(const CurlEasy& easy) : easy_(easy) {}
  template <class T>
  void operator()(CurlOption option, T value) {
    if (result_) result_ = easy_.Set(option, value);
  }
  Result<void> result() const { return result_; }

 private:
  const CurlEasy& easy_;
  Result<void> result_ = Ok();
};

// The request's header lines, and an empty "Expect:" so that no
// "Expect: 100-continue" pause comes before a body.
Result<CurlHeaderList> BuildHeaderList(const CurlApi& api, const std::vector<HttpHeader>& headers) {
  CurlHeaderList list(api);
  for (const HttpHeader& header : headers) {
    if (Result<void> added = list.Append(header.name + ": " + header.value); !added) return Fail(added.error());
  }
  if (Result<void> added = list.Append("Expect:"); !added) return Fail(added.error());
  return list;
}

// Trusted roots of the server and of an HTTPS proxy. libcurl is handed no
// bundle file for the server: its built-in one (Debian's
// /etc/ssl/certs/ca-certificates.crt) is turned off, because OpenSSL parses
// a bundle whole, some 140 certificates and tens of milliseconds, at the
// first bytes a server sends, before it is known whether the server speaks
// TLS at all, so that even the HTTPS check against a plain-HTTP port would
// pay for it. Without SSL_CERT_FILE, roots are looked up one by one in the
// hashed directories, only while a chain is verified; with it, the bundle is
// read then too (`deferred`, see VerifyWithCaFile), or handed to libcurl as
// it is when OpenSSL's entry points are not at hand. An HTTPS proxy (rare)
// gets SSL_CERT_FILE as it is. `lookup_dirs` is roots.LookupDirectories().
void ApplyTrustedRoots(OptionSetter& set, const TlsRoots& roots, const std::string& lookup_dirs, bool deferred) {
  constexpr const char* kNone = nullptr;
  if (roots.ca_file.empty()) {
    set(IMAGE_CURL_OPTION(CURLOPT_CAINFO), kNone);
    set(IMAGE_CURL_OPTION(CURLOPT_PROXY_CAINFO), kNone);
    set(IMAGE_CURL_OPTION(CURLOPT_CAPATH), lookup_dirs.c_str());
    set(IMAGE_CURL_OPTION(CURLOPT_PROXY_CAPATH), lookup_dirs.c_str());
    return;
  }
  // SSL_CERT_DIR when set, else the system's directory (libcurl's default).
  std::string dirs = roots.ca_dir.empty() ? std::string(kSystemCertificateDirectory) : roots.ca_dir;
  set(IMAGE_CURL_OPTION(CURLOPT_PROXY_CAINFO), roots.ca_file.c_str());
  set(IMAGE_CURL_OPTION(CURLOPT_PROXY_CAPATH), dirs.c_str());
  set(IMAGE_CURL_OPTION(CURLOPT_CAINFO), deferred ? kNone : roots.ca_file.c_str());
  set(IMAGE_CURL_OPTION(CURLOPT_CAPATH), dirs.c_str());
}

// Where and how to connect: URL, protocols, HTTP version, time limits,
// keep-alive, shared caches, proxy, trusted roots, User-Agent.
Result<void> ApplyConnectionOptions(const CurlEasy& easy, const TransportRequest& request, const std::string& proxy,
                                    const TlsRoots& roots, const std::string& lookup_dirs, bool deferred_ca_file,
                                    const CurlShare& share, std::chrono::milliseconds connect_timeout) {
  OptionSetter set(easy);
  set(IMAGE_CURL_OPTION(CURLOPT_URL), request.url.c_str());
  set(IMAGE_CURL_OPTION(CURLOPT_PROTOCOLS_STR), "http,https");
  set(IMAGE_CURL_OPTION(CURLOPT_NOSIGNAL), 1L);
  set(IMAGE_CURL_OPTION(CURLOPT_FOLLOWLOCATION), 0L);
  set(IMAGE_CURL_OPTION(CURLOPT_HTTP_VERSION), static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(IMAGE_CURL_OPTION(CURLOPT_CONNECTTIMEOUT_MS), static_cast<long>(connect_timeout.count()));
  set(IMAGE_CURL_OPTION(CURLOPT_TCP_KEEPALIVE), 1L);
  set(IMAGE_CURL_OPTION(CURLOPT_TCP_KEEPIDLE), kKeepAliveSeconds);
  set(IMAGE_CURL_OPTION(CURLOPT_TCP_KEEPINTVL), kKeepAliveSeconds);
  set(IMAGE_CURL_OPTION(CURLOPT_MAXAGE_CONN), kIdleConnectionSeconds);
  set(IMAGE_CURL_OPTION(CURLOPT_MAXCONNECTS), kConnectionsPerHandle);
  set(IMAGE_CURL_OPTION(CURLOPT_SHARE), share.get());
  set(IMAGE_CURL_OPTION(CURLOPT_PROXY), proxy.c_str());
  set(IMAGE_CURL_OPTION(CURLOPT_NOPROXY), "");
  set(IMAGE_CURL_OPTION(CURLOPT_SUPPRESS_CONNECT_HEADERS), 1L);
  ApplyTrustedRoots(set, roots, lookup_dirs, deferred_ca_file);
  if (request.user_agent) set(IMAGE_CURL_OPTION(CURLOPT_USERAGENT), request.user_agent->c_str());
  return set.result();
}

// The header lines, and the callbacks that collect the answer and bound the
// TLS handshake, all reporting into `t`.
Result<void> ApplyExchangeOptions(const CurlEasy& easy, const CurlHeaderList& headers, Transfer& t) {
  OptionSetter set(easy);
  set(IMAGE_CURL_OPTION(CURLOPT_ERRORBUFFER), static_cast<char*>(t.error_text));
  set(IMAGE_CURL_OPTION(CURLOPT_HTTPHEADER), headers.get());
  set(IMAGE_CURL_OPTION(CURLOPT_HEADERFUNCTION), &OnHeader);
  set(IMAGE_CURL_OPTION(CURLOPT_HEADERDATA), &t);
  set(IMAGE_CURL_OPTION(CURLOPT_WRITEFUNCTION), &OnBody);
  set(IMAGE_CURL_OPTION(CURLOPT_WRITEDATA), &t);
  set(IMAGE_CURL_OPTION(CURLOPT_NOPROGRESS), 0L);
  set(IMAGE_CURL_OPTION(CURLOPT_XFERINFOFUNCTION), &OnProgress);
  set(IMAGE_CURL_OPTION(CURLOPT_XFERINFODATA), &t);
  set(IMAGE_CURL_OPTION(CURLOPT_SSL_CTX_FUNCTION), &OnTlsSetup);
  set(IMAGE_CURL_OPTION(CURLOPT_SSL_CTX_DATA), &t);
  return set.result();
}

// The method and its body: HEAD asks for no body; GET without a body is
// libcurl's default; every other method sends a body, possibly empty
// (Content-Length: 0), streamed through OnRead and rewound through OnSeek.
Result<void> AttachBody(const CurlEasy& easy, const TransportRequest& request, Transfer& t) {
  OptionSetter set(easy);
  if (request.method == "HEAD") {
    set(IMAGE_CURL_OPTION(CURLOPT_NOBODY), 1L);
  } else if (request.method != "GET" || request.body != nullptr) {
    static const RequestBody kEmpty = StringBody("");
    t.body = request.body != nullptr ? request.body : &kEmpty;
    set(IMAGE_CURL_OPTION(CURLOPT_UPLOAD), 1L);
    set(IMAGE_CURL_OPTION(CURLOPT_UPLOAD_BUFFERSIZE), kUploadBufferSize);
    set(IMAGE_CURL_OPTION(CURLOPT_INFILESIZE_LARGE), static_cast<curl_off_t>(t.body->size));
    set(IMAGE_CURL_OPTION(CURLOPT_READFUNCTION), &OnRead);
    set(IMAGE_CURL_OPTION(CURLOPT_READDATA), &t);
    set(IMAGE_CURL_OPTION(CURLOPT_SEEKFUNCTION), &OnSeek);
    set(IMAGE_CURL_OPTION(CURLOPT_SEEKDATA), &t);
    set(IMAGE_CURL_OPTION(CURLOPT_CUSTOMREQUEST), request.method.c_str());
  }
  return set.result();
}

// "%s %q: ", the method and the redacted URL that begin a transport failure.
std::string TransportContext(std::string_view method, std::string_view url) {
  Result<Url> parsed = ParseAbsoluteUrl(url);
  std::string shown = parsed ? RedactUrl(*parsed) : std::string(url);
  return std::string(method) + " " + Quote(shown) + ": ";
}

// The failure of a transfer that libcurl ended with `rc`: the body sink's or
// the body source's own failure, or what the callbacks noted, or libcurl's
// text.
Error TransferFailure(const CurlEasy& easy, const TransportRequest& request, const Transfer& t, CURLcode rc) {
  if (t.sink_error) return *t.sink_error;
  if (t.body_error) return *t.body_error;
  if (t.too_large) {
    return TransportError(request.method, request.url,
                          "response body larger than " + std::to_string(t.max_collected_body) + " bytes", false);
  }
  if (t.cancelled) return TransportError(request.method, request.url, "request canceled", false);
  switch (t.ran_out) {
    case RanOut::kNone:
      break;
    case RanOut::kTlsHandshake:
      return TransportError(request.method, request.url, "TLS handshake timeout", true);
    case RanOut::kRequestStall:
      return TransportError(request.method, request.url,
                            "request stalled: nothing sent or received for " + DurationText(t.bounds.stall), true);
    case RanOut::kFirstByte:
      return TransportError(request.method, request.url,
                            "no response within " + DurationText(t.bounds.first_byte) + " of the request", true);
    case RanOut::kResponseStall:
      return TransportError(request.method, request.url,
                            "response stalled: nothing sent or received for " + DurationText(t.bounds.stall), true);
  }
  // libcurl's connect timeout is the only time limit it is given, so its
  // timeout before the connection was ready is that one.
  if (curl_off_t pretransfer = 0; rc == CURLE_OPERATION_TIMEDOUT &&
                                  easy.api().easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer) ==
                                      CURLE_OK &&
                                  pretransfer == 0) {
    return TransportError(request.method, request.url,
                          "connection not established within " + DurationText(t.bounds.connect), true);
  }
  // libcurl's own text for a bundle it cannot load.
  if (t.deferred_ca_file != nullptr && t.deferred_ca_file->unreadable &&
      (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR)) {
    return TransportError(request.method, request.url,
                          "error setting certificate file: " + t.deferred_ca_file->path, false);
  }
  std::string reason = t.error_text[0] != '\0' ? t.error_text : easy.api().easy_strerror(rc);
  // A proxy that refuses the tunnel is no transient network failure.
  long connect_status = 0;
  easy.api().easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status);
  bool temporary = (IsTemporary(rc) || IsHandshakeCutOff(easy, rc, reason)) && !(connect_status >= 300);
  std::string stable = StableReason(reason);
  // A certificate of a CA that is not trusted: say how to trust one.
  if (long verify_result = 0; rc == CURLE_PEER_FAILED_VERIFICATION &&
                              easy.api().easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verify_result) ==
                                  CURLE_OK &&
                              IsUntrustedIssuer(verify_result)) {
    stable += t.deferred_ca_file != nullptr
                  ? " (SSL_CERT_FILE " + t.deferred_ca_file->path + " holds no CA that issued the certificate)"
                  : " (no trusted CA issued the certificate: for a private CA, set SSL_CERT_FILE to a file holding it)";
  }
  return TransportError(request.method, request.url, stable, temporary);
}

}  // namespace

RequestBody StringBody(std::string data) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  return RequestBody{shared->size(), [shared]() -> Result<std::unique_ptr<BodyReader>> {
                       return std::unique_ptr<BodyReader>(std::make_unique<StringReader>(shared));
                     }};
}

TlsRoots TlsRoots::FromProcess() {
  return TlsRoots{Getenv("SSL_CERT_FILE").value_or(""), Getenv("SSL_CERT_DIR").value_or("")};
}

std::string TlsRoots::LookupDirectories() const {
  std::string system(kSystemCertificateDirectory);
  return ca_dir.empty() ? system : ca_dir + ":" + system;
}

Result<std::chrono::milliseconds> ParseHttpTimeout(std::string_view value) {
  const size_t point = value.find('.');
  const std::string_view whole = value.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : value.substr(point + 1);
  const std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  bool valid = !whole.empty() && IsDigits(whole) && significant.size() <= 5 &&
               (point == std::string_view::npos || (!fraction.empty() && fraction.size() <= 3 && IsDigits(fraction)));
  uint64_t ms = 0;
  if (valid) {
    for (char c : significant) ms = ms * 10 + static_cast<uint64_t>(c - '0');
    for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? static_cast<uint64_t>(fraction[i] - '0') : 0);
    valid = ms >= 1 && ms <= kMaxHttpTimeoutSeconds * 1000;
  }
  if (!valid) {
    return Fail(std::string(kHttpTimeoutVariable) + " " + Quote(value) + " is not a number of seconds from 0.001 to " +
                std::to_string(kMaxHttpTimeoutSeconds));
  }
  return std::chrono::milliseconds(ms);
}

Result<TransportBounds> TransportBoundsFromProcess() {
  TransportBounds bounds;
  std::optional<std::string> value = Getenv(kHttpTimeoutVariable.data());
  if (!value || value->empty()) return bounds;
  Result<std::chrono::milliseconds> stall = ParseHttpTimeout(*value);
  if (!stall) return Fail(stall.error());
  bounds.stall = *stall;
  return bounds;
}

Error TransportError(std::string_view method, std::string_view url, std::string_view reason, bool temporary) {
  Error e = MakeError(ErrorKind::kTransport, TransportContext(method, url) + std::string(reason));
  e.temporary = temporary;
  return e;
}

Error TransportError(std::string_view method, std::string_view url, const Error& cause, bool temporary) {
  Error e = Wrap(TransportContext(method, url), cause);
  e.kind = ErrorKind::kTransport;
  e.temporary = temporary;
  return e;
}

// A transfer handle with the multi handle that drives it. Each transfer runs
// on its own multi handle, so a cancellation can wake exactly that transfer's
// wait (curl_multi_wakeup) whatever it waits for; the multi handle keeps the
// connections between transfers. Destroyed multi first, then easy.
struct TransferHandles {
  CurlEasy easy;
  CurlMulti multi;
};

struct HttpTransport::Shared {
  ProxyEnvironment proxies;
  TlsRoots roots;
  std::string lookup_dirs;  // roots.LookupDirectories()
  std::optional<DeferredCaFile> deferred_ca_file;  // with SSL_CERT_FILE, when OpenSSL's entry points are at hand
  TransportBounds bounds;
  // Destroyed in reverse order: the pooled handles before the share handle
  // they use, the share handle before the locks its clean-up takes.
  ShareLocks locks;
  const CurlApi* api = nullptr;
  std::optional<CurlShare> share;
  std::optional<Error> setup_error;  // the reason every transfer fails
  std::mutex pool_mu;
  std::vector<TransferHandles> pool;

  Result<void> SetUp() {
    Result<const CurlApi*> loaded = LoadCurl();
    if (!loaded) return Fail(loaded.error());
    Result<CurlShare> created = CurlShare::Create(**loaded);
    if (!created) return Fail(created.error());
    const CurlShare& s = *created;
    Result<void> set = s.Set(IMAGE_CURL_SHARE_OPTION(CURLSHOPT_LOCKFUNC), &LockShared);
    if (set) set = s.Set(IMAGE_CURL_SHARE_OPTION(CURLSHOPT_UNLOCKFUNC), &UnlockShared);
    if (set) set = s.Set(IMAGE_CURL_SHARE_OPTION(CURLSHOPT_USERDATA), &locks);
    if (set) set = s.Set(IMAGE_CURL_SHARE_OPTION(CURLSHOPT_SHARE), static_cast<int>(CURL_LOCK_DATA_DNS));
    if (set) set = s.Set(IMAGE_CURL_SHARE_OPTION(CURLSHOPT_SHARE), static_cast<int>(CURL_LOCK_DATA_SSL_SESSION));
    if (!set) return set;
    api = *loaded;
    share = std::move(*created);
    if (!roots.ca_file.empty() && api->tls.Available()) {
      deferred_ca_file.emplace();
      deferred_ca_file->tls = &api->tls;
      deferred_ca_file->path = roots.ca_file;
    }
    return Ok();
  }

  // Pooled handles, or new ones.
  Result<TransferHandles> Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        TransferHandles handles = std::move(pool.back());
        pool.pop_back();
        return handles;
      }
    }
    Result<CurlEasy> easy = CurlEasy::Create(*api);
    if (!easy) return Fail(easy.error());
    Result<CurlMulti> multi = CurlMulti::Create(*api);
    if (!multi) return Fail(multi.error());
    if (Result<void> set = multi->Set(IMAGE_CURL_MULTI_OPTION(CURLMOPT_MAXCONNECTS), kConnectionsPerHandle); !set) {
      return Fail(set.error());
    }
    return TransferHandles{std::move(*easy), std::move(*multi)};
  }

  // Back to the pool with the transfer's settings cleared (connections stay
  // open in the multi handle).
  void Release(TransferHandles handles) {
    handles.easy.Reset();
    std::lock_guard lock(pool_mu);
    pool.push_back(std::move(handles));
  }

  Result<TransportResponse> Exchange(const TransferHandles& handles, const TransportRequest& request,
                                     const Url& url);
  Result<CURLcode> Drive(const TransferHandles& handles, const std::stop_token& cancel, Transfer& t);
};

// Runs the transfer that `handles` holds until it ends or `cancel` is
// stopped; returns libcurl's result, or CURLE_ABORTED_BY_CALLBACK with
// t.cancelled set. A stop wakes the wait on the transfer's sockets at once
// (curl_multi_wakeup from the stopping thread).
Result<CURLcode> HttpTransport::Shared::Drive(const TransferHandles& handles, const std::stop_token& cancel,
                                              Transfer& t) {
  CURLM* multi = handles.multi.get();
  std::stop_callback wake(cancel, [this, multi] { api->multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = api->multi_perform(multi, &running); mc != CURLM_OK) {
      return Fail(std::string(api->multi_strerror(mc)));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = api->multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles.easy.get()) return msg->data.result;
      }
      return Fail("transfer ended without a result");
    }
    if (cancel.stop_requested()) {
      t.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // Wake up when the bound of the transfer's phase runs out, so that it
    // ends then and not up to a poll later.
    int wait_ms = kPollMs;
    if (std::optional<PhaseBound> bound = t.CurrentBound()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(bound->deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 1, kPollMs));
    }
    if (CURLMcode mc = api->multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      return Fail(std::string(api->multi_strerror(mc)));
    }
  }
}

Result<TransportResponse> HttpTransport::Shared::Exchange(const TransferHandles& handles,
                                                          const TransportRequest& request, const Url& url) {
  const CurlEasy& easy = handles.easy;
  Transfer t;
  t.easy = &easy;
  t.bounds = bounds;
  t.deferred_ca_file = deferred_ca_file ? &*deferred_ca_file : nullptr;
  t.sink = request.body_sink;
  t.max_collected_body = request.max_collected_body;
  Result<CurlHeaderList> headers = BuildHeaderList(*api, request.headers);
  if (!headers) return Fail(TransportError(request.method, request.url, headers.error(), false));
  Result<void> ready = ApplyConnectionOptions(easy, request, ProxyForUrl(url, proxies), roots, lookup_dirs,
                                              deferred_ca_file.has_value(), *share, bounds.connect);
  if (ready) ready = ApplyExchangeOptions(easy, *headers, t);
  if (ready) ready = AttachBody(easy, request, t);
  if (!ready) return Fail(TransportError(request.method, request.url, ready.error(), false));

  if (CURLMcode mc = api->multi_add_handle(handles.multi.get(), easy.get()); mc != CURLM_OK) {
    return Fail(TransportError(request.method, request.url, api->multi_strerror(mc), false));
  }
  // Removing the handle ends a transfer still running and closes its
  // connection; a finished one leaves its connection in the multi handle's
  // cache.
  Result<CURLcode> driven = Drive(handles, request.cancel, t);
  api->multi_remove_handle(handles.multi.get(), easy.get());
  if (!driven) return Fail(TransportError(request.method, request.url, driven.error(), false));
  CURLcode rc = *driven;
  if (rc != CURLE_OK) return Fail(TransferFailure(easy, request, t, rc));
  long status = 0;
  api->easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

HttpTransport::HttpTransport() : HttpTransport(ProxyEnvironment::FromProcess(), TlsRoots::FromProcess()) {}

HttpTransport::HttpTransport(ProxyEnvironment proxies, TlsRoots roots, TransportBounds bounds)
    : shared_(std::make_unique<Shared>()) {
  shared_->proxies = std::move(proxies);
  shared_->roots = std::move(roots);
  shared_->lookup_dirs = shared_->roots.LookupDirectories();
  shared_->bounds = bounds;
  if (Result<void> set_up = shared_->SetUp(); !set_up) shared_->setup_error = set_up.error();
}

HttpTransport::~HttpTransport() = default;

Result<TransportResponse> HttpTransport::Perform(const TransportRequest& request) {
  Result<Url> url = ParseAbsoluteUrl(request.url);
  if (!url) return Fail(TransportError(request.method, request.url, url.error(), false));
  if (shared_->setup_error) {
    return Fail(TransportError(request.method, request.url, *shared_->setup_error, false));
  }
  if (request.cancel.stop_requested()) {
    return Fail(TransportError(request.method, request.url, "request canceled", false));
  }
  Result<TransferHandles> handles = shared_->Acquire();
  if (!handles) return Fail(TransportError(request.method, request.url, handles.error(), false));
  Result<TransportResponse> response = shared_->Exchange(*handles, request, *url);
  shared_->Release(std::move(*handles));
  return response;
}

}  // namespace image
