/*
 * Runs one HTTP request per Perform call as a blocking libcurl transfer and returns the status,
 * headers and whole body, or an error. Perform checks the URL, takes a handle from a pool guarded
 * by a mutex, points libcurl at a Transfer on its own stack, and gives the handle back before
 * judging the outcome. The callbacks fill that Transfer; one that must stop the transfer notes the
 * cause there and aborts, and Perform reports that cause ahead of libcurl's own. Handles share DNS
 * and TLS session caches, while each keeps its own connections.
 */
#include "http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include "file_system.h"
#include "text.h"

namespace image {
namespace {

// libcurl counts name lookup, TCP connect and TLS handshake against this one limit, so a longer
// handshake timeout would not be reached.
constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kConnectionsPerHandle = 50;
constexpr long kUploadBufferSize = 256 << 10;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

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

// Covers breaks in an established exchange and timeouts; a failed name lookup, a refused
// connection or a rejected certificate falls to the default and is not temporary.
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

// Drops " after N ms" from libcurl's texts, which would otherwise vary.
std::string StableReason(std::string reason) {
  // Each pass removes one match, so the loop ends. "Operation timed out after 5000 milliseconds
  // with 0 bytes received" becomes "Operation timed out with 0 bytes received"; a first " after "
  // without a number and unit stops the search.
  for (;;) {
    size_t at = reason.find(" after ");
    if (at == std::string::npos) break;
    size_t i = at + 7;
    size_t digits = i;
    while (digits < reason.size() && std::isdigit(static_cast<unsigned char>(reason[digits]))) ++digits;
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

// State of one round trip, reached from libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const RequestBody* body = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds tls_handshake_timeout{0};
  std::optional<std::chrono::steady_clock::time_point> handshake_started;
  TransportResponse response;
  std::unique_ptr<BodyReader> reader;
  uint64_t sent = 0;
  std::optional<Error> body_error;
  bool too_large = false;
  bool cancelled = false;
  bool tls_timed_out = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new header block, so headers of an interim 1xx answer are dropped
    // and those of the final answer remain.
    t->response.headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.push_back(
        {std::string(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1)))});
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Checked before appending, so the stored body never exceeds the limit; a body of exactly that
  // size passes. Returning 0 for a non-empty chunk makes libcurl fail the transfer.
  if (t->response.body.size() + n > kMaxResponseBody) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const RequestBody& body = *t->body;
  // Opens the body on first use and again after OnSeek has dropped the reader, so body.open must
  // be able to start from the beginning more than once.
  if (!t->reader) {
    Result<std::unique_ptr<BodyReader>> opened = body.open();
    if (!opened) {
      t->body_error = opened.error();
      return CURL_READFUNC_ABORT;
    }
    t->reader = std::move(*opened);
  }
  uint64_t left = body.size - t->sent;
  // Asks for no more than the declared size leaves: with 10 bytes declared and 8 sent, want is at
  // most 2 however large the buffer. A surplus in the source is not sent.
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * count));
  // Tells libcurl the upload is complete. This has to come before Read, where 0 bytes means a
  // source that ended too soon.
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
  // libcurl rewinds when it must send the body again, for instance after a reused connection
  // proved dead. Just a return to the start can be served, because readers are used here as
  // forward-only.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t->reader.reset();  // reopened by the next read
  t->sent = 0;
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this even while no data moves, about once a second when idle, so a cancel may
  // take that long to act. A non-zero return aborts the transfer.
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  // Bound the TLS handshake of a new connection, from its start (see
  // OnTlsSetup) until the connection is ready to transfer.
  if (t->handshake_started) {
    curl_off_t ready = 0;
    curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
    // libcurl reports 0 here until the handshake is over. On a reused connection OnTlsSetup does
    // not run, handshake_started stays empty and this limit does not apply.
    if (ready == 0 && std::chrono::steady_clock::now() - *t->handshake_started > t->tls_handshake_timeout) {
      t->tls_timed_out = true;
      return 1;
    }
  }
  return 0;
}

// libcurl sets up the TLS context of a new connection once its TCP
// connection (and any proxy tunnel) stands, just before the handshake.
CURLcode OnTlsSetup(CURL*, void*, void* user) {
  static_cast<Transfer*>(user)->handshake_started = std::chrono::steady_clock::now();
  return CURLE_OK;
}

}  // namespace

RequestBody StringBody(std::string data) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  // The lambda and each reader it makes own a share of the text, so a reader can outlive the
  // RequestBody; each reader starts at position 0.
  return RequestBody{shared->size(), [shared]() -> Result<std::unique_ptr<BodyReader>> {
                       return std::unique_ptr<BodyReader>(std::make_unique<StringReader>(shared));
                     }};
}

TlsRoots TlsRoots::FromProcess() {
  return TlsRoots{Getenv("SSL_CERT_FILE").value_or(""), Getenv("SSL_CERT_DIR").value_or("")};
}

Error TransportError(std::string_view method, std::string_view url, std::string_view reason, bool temporary) {
  Result<Url> parsed = ParseAbsoluteUrl(url);
  std::string shown = parsed ? RedactedUrl(*parsed) : std::string(url);
  Error e = MakeError(ErrorKind::kTransport, std::string(method) + " " + Quote(shown) + ": " + std::string(reason));
  e.temporary = temporary;
  return e;
}

struct HttpTransport::Shared {
  ProxyEnvironment proxies;
  TlsRoots roots;
  std::chrono::milliseconds tls_handshake_timeout{0};
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<CURL*> pool;

  CURL* Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        // Clears the options and the pointers into the previous Perform's stack but keeps open
        // connections, so a pooled handle can reuse them.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) {
    std::lock_guard lock(pool_mu);
    pool.push_back(h);
  }
};

namespace {

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The cast must name the exact type of the array set with CURLSHOPT_USERDATA. One mutex per kind
  // of data lets DNS and TLS session use proceed independently.
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}
void UnlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

std::once_flag curl_init_once;

}  // namespace

HttpTransport::HttpTransport() : HttpTransport(ProxyEnvironment::FromProcess(), TlsRoots::FromProcess()) {}

HttpTransport::HttpTransport(ProxyEnvironment proxies, TlsRoots roots, std::chrono::milliseconds tls_handshake_timeout)
    : shared_(std::make_unique<Shared>()) {
  shared_->tls_handshake_timeout = tls_handshake_timeout;
  // Must precede the other libcurl calls, and runs once per process however many transports exist.
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->proxies = std::move(proxies);
  shared_->roots = std::move(roots);
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, LockShared);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, &shared_->locks);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpTransport::~HttpTransport() {
  // Handles go first, since curl_share_cleanup refuses while a handle still uses the share. A
  // handle in a running Perform is not in the pool, so no call may be active here.
  for (CURL* h : shared_->pool) curl_easy_cleanup(h);
  curl_share_cleanup(shared_->share);
}

Result<TransportResponse> HttpTransport::Perform(const TransportRequest& request) {
  Result<Url> url = ParseAbsoluteUrl(request.url);
  if (!url) return Fail(TransportError(request.method, request.url, url.error().message, false));

  CURL* h = shared_->Acquire();
  if (h == nullptr) return Fail(TransportError(request.method, request.url, "cannot create a transfer", false));
  Transfer t;
  t.handle = h;
  t.cancel = request.cancel;
  t.tls_handshake_timeout = shared_->tls_handshake_timeout;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  bool has_body = request.body != nullptr;
  for (const HttpHeader& header : request.headers) {
    headers = curl_slist_append(headers, (header.name + ": " + header.value).c_str());
  }
  // No "Expect: 100-continue" pause before bodies.
  headers = curl_slist_append(headers, "Expect:");

  std::string proxy = ProxyForUrl(*url, shared_->proxies);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirect answers go back to the caller unfollowed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // ProxyForUrl has already decided. An empty proxy string turns proxies off, and the empty
  // no-proxy list below keeps libcurl from applying the environment's own on top.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!shared_->roots.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, shared_->roots.ca_file.c_str());
  if (!shared_->roots.ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, shared_->roots.ca_dir.c_str());
  if (request.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent->c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnTlsSetup);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || has_body) {
    // Every other method carries a body, possibly empty (Content-Length: 0).
    static const RequestBody kEmpty = StringBody("");
    t.body = has_body ? request.body : &kEmpty;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body->size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    // CURLOPT_UPLOAD makes the request a PUT; this replaces the verb while the upload handling
    // stays.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  long connect_status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  // The handle outlives errbuf in the pool, so its pointer is cleared before the handle is
  // released. The text stays readable below.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // libcurl uses the list without copying it, so it can be freed no earlier than the end of the
  // transfer.
  curl_slist_free_all(headers);
  shared_->Release(h);

  if (rc != CURLE_OK) {
    // Causes noted by the callbacks come first, because libcurl would name just the abort. A body
    // error is returned as it is, without method and URL.
    if (t.body_error) return Fail(*t.body_error);
    if (t.too_large) {
      return Fail(TransportError(request.method, request.url,
                                 "response body larger than " + std::to_string(kMaxResponseBody) + " bytes",
                                 false));
    }
    if (t.cancelled) return Fail(TransportError(request.method, request.url, "request canceled", false));
    if (t.tls_timed_out) {
      return Fail(TransportError(request.method, request.url, "TLS handshake timeout", true));
    }
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // A proxy that refuses the tunnel is no transient network failure.
    bool temporary = IsTemporary(rc) && !(connect_status >= 300);
    return Fail(TransportError(request.method, request.url, StableReason(reason), temporary));
  }
  // A finished exchange is a success whatever its status, so a 404 or 500 reaches the caller as a
  // response.
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace image
