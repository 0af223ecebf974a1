// The HTTP transport against scripted loopback servers: the bound of the TLS
// handshake, cancellation, which TLS handshake failures are temporary, the
// bounds of the other phases of an exchange and IMAGE_HTTP_TIMEOUT, where
// trusted roots come from, and the causes that failures keep.
#include "http/http_transport.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "registry/registry_client.h"
#include "test_support.h"
#include "tls_test_front.h"

namespace image::testing {
namespace {

using std::chrono::milliseconds;

// "OpenSSL/3.0.19", as libcurl names the TLS library in its messages.
std::string OpenSslName() {
  // These functions report the library loaded at run time, so the expected text follows the
  // installed OpenSSL and not the headers of the build.
  return "OpenSSL/" + std::to_string(OPENSSL_version_major()) + "." + std::to_string(OPENSSL_version_minor()) + "." +
         std::to_string(OPENSSL_version_patch());
}

// Performs `request`, cancelling it after `limit` so that a transport that
// never gives up fails the test instead of hanging it.
Result<TransportResponse> PerformBounded(HttpTransport& transport, TransportRequest request,
                                         milliseconds limit = milliseconds(10000)) {
  std::stop_source cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The watchdog sleeps until the transfer is done or the limit has passed, and only in the second
  // case asks for a stop. The caller then sees a "request canceled" error, which fails its check
  // of the message.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The predicate is tested before the first wait as well, so a transfer that ends before this
    // thread gets here is not missed. wait_for returns false only if `done` is still false at the
    // limit.
    if (!cv.wait_for(lock, limit, [&] { return done; })) cancel.request_stop();
  });
  // Replaces any token that the caller had put into its request, so a test that cancels by itself
  // has to call Perform directly.
  request.cancel = cancel.get_token();
  Result<TransportResponse> r = transport.Perform(request);
  {
    // The flag is set under the mutex. Without it the change could fall between the watchdog's
    // test of the predicate and its sleep, the notification would be lost, and the join would last
    // until the limit.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The thread refers to locals of this function, so it must have ended before they go. Destroying
  // a joinable std::thread would also terminate the program.
  watchdog.join();
  return r;
}

TransportRequest Get(const std::string& url) {
  TransportRequest r;
  r.method = "GET";
  r.url = url;
  return r;
}

TEST(HttpTransport, BoundsTheTlsHandshake) {
  HttpTestServer silent;
  silent.SetSilent(true);
  HttpTransport transport(ProxyEnvironment{}, TlsRoots{}, TransportBounds{.tls_handshake = milliseconds(300)});
  TransportRequest request;
  request.method = "GET";
  request.url = "https://" + silent.Authority() + "/v2/";
  auto r = transport.Perform(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "GET \"https://" + silent.Authority() + "/v2/\": TLS handshake timeout");
  EXPECT_TRUE(IsRetriable(r.error()));
}

TEST(HttpTransport, StopEndsTheTransferAtOnceWhateverItWaitsFor) {
  struct Case {
    std::string name;
    std::string scheme;
    bool hold_tls;  // else the request itself is held unanswered
    milliseconds stop_after;
    // How many connections the server should see closed by the client. A request stopped before it
    // starts leaves none.
    size_t want_hangups;
  };
  const std::vector<Case> cases = {
      {.name = "waiting for the answer",
       .scheme = "http",
       .hold_tls = false,
       .stop_after = milliseconds(100),
       .want_hangups = 1},
      {.name = "in the TLS handshake",
       .scheme = "https",
       .hold_tls = true,
       .stop_after = milliseconds(100),
       .want_hangups = 1},
      {.name = "stopped before it starts",
       .scheme = "http",
       .hold_tls = false,
       .stop_after = milliseconds(0),
       .want_hangups = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    if (c.hold_tls) server.HoldTls();
    // The answer is held back, so a plain HTTP request waits until it is stopped. In the TLS case
    // the handshake is held, and no request gets this far.
    server.SetHandler([](const RecordedRequest&) {
      ScriptedResponse held;
      held.hold = true;
      return held;
    });
    HttpTransport transport(ProxyEnvironment{}, TlsRoots{});
    TransportRequest request;
    request.method = "GET";
    request.url = c.scheme + "://" + server.Authority() + "/v2/";
    std::stop_source stop;
    request.cancel = stop.get_token();
    // With a delay of 0 the stop is requested here, before Perform, because the thread below might
    // run only after the transfer has begun. Its own later request_stop then changes nothing.
    if (c.stop_after.count() == 0) stop.request_stop();
    // The jthread joins in its destructor, also when an ASSERT leaves the test early. It is
    // declared after `stop`, so it is destroyed first and never uses a dead stop source.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(c.stop_after);
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = transport.Perform(request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "GET \"" + request.url + "\": request canceled");
    // A cancellation must not look retriable, or a retry loop would start again what its caller
    // has just stopped.
    EXPECT_FALSE(IsRetriable(r.error()));
    // A transfer that missed the stop would wait for the server to give up
    // the held request (kMaxHold).
    EXPECT_LT(took, c.stop_after + milliseconds(2000));
    // Returning early is not enough: the transfer also has to close its connection, which only the
    // server can confirm.
    EXPECT_EQ(server.ClientHangups(c.want_hangups, milliseconds(3000)).size(), c.want_hangups);
  }
}

TEST(HttpTransport, HandshakeCutOffIsTemporaryTlsRefusalIsNot) {
  HttpTestServer backend;
  backend.SetHandler([](const RecordedRequest&) { return Respond(200, "ok"); });
  TlsTestFront front(backend.port());
  const std::string url = "https://" + front.Authority() + "/v2/";
  struct Case {
    std::string name;
    std::optional<HandshakeFault> fault;
    bool trust_test_ca;
    std::string want_reason;
    bool want_temporary;
  };
  const std::vector<Case> cases = {
      {.name = "reset during the handshake",
       .fault = HandshakeFault::kReset,
       .trust_test_ca = true,
       .want_reason = "Recv failure: Connection reset by peer",
       .want_temporary = true},
      {.name = "end of data during the handshake",
       .fault = HandshakeFault::kCloseAfterHello,
       .trust_test_ca = true,
       .want_reason =
           "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 127.0.0.1:" + std::to_string(front.port()),
       .want_temporary = true},
      {.name = "plain HTTP answer",
       .fault = HandshakeFault::kPlainHttpAnswer,
       .trust_test_ca = true,
       .want_reason = OpenSslName() + ": error:0A00010B:SSL routines::wrong version number",
       .want_temporary = false},
      {.name = "certificate of an unknown CA",
       .fault = std::nullopt,
       .trust_test_ca = false,
       .want_reason = "SSL certificate problem: unable to get local issuer certificate (no trusted CA issued the "
                      "certificate: for a private CA, set SSL_CERT_FILE to a file holding it)",
       .want_temporary = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) front.FailNext(1, *c.fault);
    HttpTransport transport(ProxyEnvironment{}, c.trust_test_ca ? TlsRoots{front.ca_file(), ""} : TlsRoots{});
    int before = front.TlsConnections();
    auto r = PerformBounded(transport, Get(url));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "GET \"" + url + "\": " + c.want_reason);
    EXPECT_EQ(r.error().temporary, c.want_temporary);
    EXPECT_EQ(IsRetriable(r.error()), c.want_temporary);
    EXPECT_EQ(front.TlsConnections() - before, 1);
  }
  // With the faults used up, the same front completes the handshake.
  HttpTransport transport(ProxyEnvironment{}, TlsRoots{front.ca_file(), ""});
  auto r = PerformBounded(transport, Get(url));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "ok");
}

// A body source that hands out `chunk` bytes after each pause of `pause`.
class SlowReader : public BodyReader {
 public:
  SlowReader(size_t chunk, milliseconds pause) : chunk_(chunk), pause_(pause) {}
  // Never returns 0, so this source has no end of its own; the size stated in the RequestBody has
  // to limit the upload.
  Result<size_t> Read(std::span<char> buf) override {
    // The pause comes before the bytes, so the transfer has nothing to send for that long, each
    // time it asks for more.
    std::this_thread::sleep_for(pause_);
    size_t n = std::min(buf.size(), chunk_);
    std::fill_n(buf.data(), n, 'x');
    return n;
  }

 private:
  size_t chunk_;
  milliseconds pause_;
};

// Each phase of an exchange waits within its own bound, here 600 ms to
// connect, 800 ms for the first byte of the answer once the request has gone
// out, 1 s without a byte moving while the request goes out or the answer
// comes in, and the failure names the phase and its bound. What moves
// slowly, in either direction, is never stalled, and a slow upload waits
// for its answer only once it has gone out: the slow cases take 2.4 s, with
// a pause of 200 ms between two bytes or chunks.
TEST(HttpTransport, WaitsAreBoundedByPhaseSlowTransfersAreNot) {
  const TransportBounds bounds{.connect = milliseconds(600),
                               .tls_handshake = std::chrono::seconds(10),
                               .first_byte = milliseconds(800),
                               .stall = std::chrono::seconds(1)};
  FullBacklogPort unanswered;
  HttpTestServer silent;
  silent.SetSilent(true);
  HttpTestServer trickling;
  trickling.SetHandler([](const RecordedRequest&) {
    ScriptedResponse r = Respond(200, "123456789012");
    r.trickle = milliseconds(200);
    return r;
  });
  // The head alone, or the head and 5 of the body's 12 bytes, then nothing.
  HttpTestServer stalling;
  stalling.SetHandler([](const RecordedRequest& r) {
    ScriptedResponse stalled = Respond(200, "123456789012");
    stalled.stall_after = r.target.starts_with("/v2/head") ? 0 : 5;
    return stalled;
  });
  // Answers once it has read the whole body, and not a byte before.
  HttpTestServer storing;
  storing.SetHandler([](const RecordedRequest& r) { return Respond(201, std::to_string(r.body.size())); });
  const RequestBody large = StringBody(std::string(64 << 20, 'x'));
  const RequestBody slow{.size = 12000, .open = []() -> Result<std::unique_ptr<BodyReader>> {
                           return std::unique_ptr<BodyReader>(std::make_unique<SlowReader>(1000, milliseconds(200)));
                         }};
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    const RequestBody* body = nullptr;
    std::string want_reason = {};  // after "METHOD "url": "; empty: succeeds
    std::string want_body = {};
    std::string shown_url = {};  // the URL as the failure shows it; empty: `url`
  };
  const std::vector<Case> cases = {
      {.name = "connection never established",
       .method = "GET",
       .url = "http://" + unanswered.Authority() + "/v2/",
       .want_reason = "connection not established within 600 ms"},
      {.name = "silent after accepting",
       .method = "GET",
       .url = "http://" + silent.Authority() + "/v2/",
       .want_reason = "no response within 800 ms of the request"},
      {.name = "upload that is not read",
       .method = "PUT",
       .url = "http://" + silent.Authority() + "/v2/blob",
       .body = &large,
       .want_reason = "request stalled: nothing sent or received for 1 s"},
      {.name = "silent after the head",
       .method = "GET",
       .url = "http://" + stalling.Authority() + "/v2/head?token=secret",
       .want_reason = "response stalled: nothing sent or received for 1 s",
       .shown_url = "http://" + stalling.Authority() + "/v2/head?token=REDACTED"},
      {.name = "body that stops",
       .method = "GET",
       .url = "http://" + stalling.Authority() + "/v2/body",
       .want_reason = "response stalled: nothing sent or received for 1 s"},
      {.name = "slow answer",
       .method = "GET",
       .url = "http://" + trickling.Authority() + "/v2/",
       .want_body = "123456789012"},
      {.name = "slow upload without an answer byte",
       .method = "PUT",
       .url = "http://" + storing.Authority() + "/v2/blob",
       .body = &slow,
       .want_body = "12000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTransport transport(ProxyEnvironment{}, TlsRoots{}, bounds);
    TransportRequest request = Get(c.url);
    request.method = c.method;
    request.body = c.body;
    auto started = std::chrono::steady_clock::now();
    auto r = PerformBounded(transport, request);
    auto took = std::chrono::steady_clock::now() - started;
    if (c.want_reason.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, c.want_body);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              c.method + " \"" + (c.shown_url.empty() ? c.url : c.shown_url) + "\": " + c.want_reason);
    EXPECT_EQ(r.error().kind, ErrorKind::kTransport);
    EXPECT_TRUE(r.error().temporary);
    EXPECT_TRUE(IsRetriable(r.error()));
    // Noticed within a second after the bound; a transport without the bound
    // would wait for the silent server to close the connection (kMaxHold).
    EXPECT_LT(took, kMaxHold - std::chrono::seconds(1));
  }
}

TEST(HttpTransport, TrustedRootsFromBundleOrHashedDirectory) {
  HttpTestServer backend;
  backend.SetHandler([](const RecordedRequest&) { return Respond(200, "ok"); });
  TlsTestFront front(backend.port());
  TempDir dir;
  // A hashed directory as c_rehash makes it: the CA under its subject hash.
  const std::string hashed = dir.Sub("hashed");
  const std::string empty = dir.Sub("empty");
  std::filesystem::create_directory(hashed);
  std::filesystem::create_directory(empty);
  WriteFileOrDie(hashed + "/test-ca.pem", ReadFileOrDie(front.ca_file()));
  RunResult rehash = RunProgram({"openssl", "rehash", hashed});
  ASSERT_EQ(rehash.exit_code, 0) << rehash.err;
  // A bundle of another CA.
  const std::string other_ca = dir.Sub("other-ca.pem");
  RunResult made = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-keyout", dir.Sub("other-ca.key"), "-out", other_ca, "-days", "1", "-subj",
                               "/CN=another CA"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want_error;  // empty: verified
  };
  const std::string refused = "GET \"https://" + front.Authority() +
                              "/v2/\": SSL certificate problem: unable to get local issuer certificate (no trusted CA "
                              "issued the certificate: for a private CA, set SSL_CERT_FILE to a file holding it)";
  const std::vector<Case> cases = {
      {"SSL_CERT_DIR: hashed directory holding the CA", {"SSL_CERT_FILE", "SSL_CERT_DIR=" + hashed}, ""},
      {"SSL_CERT_DIR among others", {"SSL_CERT_FILE", "SSL_CERT_DIR=" + empty + ":" + hashed}, ""},
      {"SSL_CERT_FILE: bundle holding the CA", {"SSL_CERT_FILE=" + front.ca_file(), "SSL_CERT_DIR"}, ""},
      {"SSL_CERT_FILE and SSL_CERT_DIR", {"SSL_CERT_FILE=" + front.ca_file(), "SSL_CERT_DIR=" + empty}, ""},
      {"system roots only", {"SSL_CERT_FILE", "SSL_CERT_DIR"}, refused},
      {"SSL_CERT_DIR without the CA", {"SSL_CERT_FILE", "SSL_CERT_DIR=" + empty}, refused},
      {"SSL_CERT_FILE of another CA", {"SSL_CERT_FILE=" + other_ca, "SSL_CERT_DIR"},
       "GET \"https://" + front.Authority() + "/v2/\": SSL certificate problem: unable to get local issuer certificate "
                                              "(SSL_CERT_FILE " + other_ca +
           " holds no CA that issued the certificate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    HttpTransport transport(ProxyEnvironment{}, TlsRoots::FromProcess());
    auto r = PerformBounded(transport, Get("https://" + front.Authority() + "/v2/"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.want_error);
      EXPECT_FALSE(r.error().temporary);
    }
  }
}

// A bundle (SSL_CERT_FILE) is read only when a certificate chain is to be
// verified: an HTTPS attempt against a plain-HTTP port never touches it. The
// bundle here is unusable, so reading it would show.
TEST(HttpTransport, BundleIsReadOnlyForACertificateChain) {
  // Needs no handler, since the TLS handshake fails before there is a request to answer.
  HttpTestServer plain;
  HttpTestServer backend;
  backend.SetHandler([](const RecordedRequest&) { return Respond(200, "ok"); });
  TlsTestFront front(backend.port());
  TempDir dir;
  const std::string bundle = dir.Sub("roots.pem");
  WriteFileOrDie(bundle, "not a certificate\n");
  struct Case {
    std::string name;
    std::string url;
    std::string want_reason;
  };
  // If the bundle were read up front, both rows would fail with the message about the certificate
  // file. The first one has to report the protocol mismatch, which helps a user who wrote https
  // for a plain HTTP port.
  const std::vector<Case> cases = {
      {"plain-HTTP port", "https://" + plain.Authority() + "/v2/",
       OpenSslName() + ": error:0A00010B:SSL routines::wrong version number"},
      {"TLS server", "https://" + front.Authority() + "/v2/", "error setting certificate file: " + bundle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTransport transport(ProxyEnvironment{}, TlsRoots{bundle, ""});
    auto r = PerformBounded(transport, Get(c.url));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "GET \"" + c.url + "\": " + c.want_reason);
    EXPECT_FALSE(r.error().temporary);
  }
}

// A sink that keeps what it is given, or fails at its first write with
// `failure`.
class RecordingSink : public BodySink {
 public:
  explicit RecordingSink(std::optional<Error> failure = std::nullopt) : failure_(std::move(failure)) {}
  Result<void> Write(std::string_view bytes) override {
    // Counted before the failure is returned, so a failing sink still shows how often it was
    // called.
    ++writes_;
    // The stored error stays in place, so every later write would fail in the same way, and
    // nothing is taken.
    if (failure_) return Fail(*failure_);
    taken_.append(bytes);
    return Ok();
  }
  const std::string& taken() const { return taken_; }
  int writes() const { return writes_; }

 private:
  std::optional<Error> failure_;
  std::string taken_;
  int writes_ = 0;
};

// The body of a 2xx answer goes to the sink and is not collected, so the
// collection's bound does not apply to it; every other body (an error, a
// redirect) is collected within the request's bound, as without a sink.
TEST(HttpTransport, SinkTakesSuccessfulBodiesOthersAreCollectedWithinTheBound) {
  const std::string mib(1 << 20, 'm');
  struct Case {
    std::string name;
    ScriptedResponse answer;
    bool with_sink;
    // The limit for a collected body, in bytes. It is inclusive: with 1024, a body of 1024 bytes
    // is accepted and one of 1025 is refused.
    size_t max_collected;
    std::string want_error = {};  // reason after "GET "url": "; empty: succeeds
    int want_status = 0;
    std::string want_body = {};
    std::string want_taken = {};
  };
  ScriptedResponse large = Respond(200, mib);
  // The 1 MiB text is sent three times, so 3145728 bytes pass a bound of 1024 when they go to the
  // sink.
  large.repeat = 3;
  const std::vector<Case> cases = {
      {.name = "200 to the sink",
       .answer = Respond(200, "hello"),
       .with_sink = true,
       .max_collected = kMaxResponseBody,
       .want_status = 200,
       .want_taken = "hello"},
      {.name = "201 to the sink",
       .answer = Respond(201, "made"),
       .with_sink = true,
       .max_collected = kMaxResponseBody,
       .want_status = 201,
       .want_taken = "made"},
      {.name = "404 collected",
       .answer = Respond(404, R"({"errors":[{"code":"BLOB_UNKNOWN"}]})"),
       .with_sink = true,
       .max_collected = kMaxResponseBody,
       .want_status = 404,
       .want_body = R"({"errors":[{"code":"BLOB_UNKNOWN"}]})"},
      {.name = "redirect collected",
       .answer = Respond(307, "moved", {{"Location", "/elsewhere"}}),
       .with_sink = true,
       .max_collected = kMaxResponseBody,
       .want_status = 307,
       .want_body = "moved"},
      {.name = "3 MiB to the sink past a bound of 1 KiB",
       .answer = large,
       .with_sink = true,
       .max_collected = 1024,
       .want_status = 200,
       .want_taken = mib + mib + mib},
      {.name = "error body past the bound",
       .answer = Respond(500, std::string(2048, 'e')),
       .with_sink = true,
       .max_collected = 1024,
       .want_error = "response body larger than 1024 bytes"},
      {.name = "no sink: collected within the bound",
       .answer = Respond(200, std::string(1024, 'c')),
       .with_sink = false,
       .max_collected = 1024,
       .want_status = 200,
       .want_body = std::string(1024, 'c')},
      {.name = "no sink: past the bound",
       .answer = Respond(200, std::string(1025, 'c')),
       .with_sink = false,
       .max_collected = 1024,
       .want_error = "response body larger than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.Script({c.answer});
    HttpTransport transport(ProxyEnvironment{}, TlsRoots{});
    RecordingSink sink;
    TransportRequest request = Get("http://" + server.Authority() + "/v2/team/app/blobs/b");
    // The request keeps a plain pointer, so the sink has to outlive the transfer. Rows without a
    // sink leave the pointer as Get made it.
    if (c.with_sink) request.body_sink = &sink;
    request.max_collected_body = c.max_collected;
    auto r = PerformBounded(transport, request);
    // Checked before the rows split into success and failure, so it also proves that no byte of an
    // error or redirect body reached the sink.
    EXPECT_EQ(sink.taken(), c.want_taken);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "GET \"" + request.url + "\": " + c.want_error);
      // A body over the bound would be as large again, so a retry is not offered.
      EXPECT_FALSE(r.error().temporary);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->body.size(), c.want_body.size());
    EXPECT_EQ(r->body, c.want_body);
  }
}

// A sink's failure ends the transfer at once, while the server would go on
// sending for kMaxHold, and is the result as it is: its text, kind and
// temporary mark, with no transport context added.
TEST(HttpTransport, FailingSinkEndsTheTransferAtOnceWithItsOwnError) {
  // Two kinds of failure are tried, one temporary and one not, to show that the mark comes from
  // the sink and is not set by the transport.
  Error temporary = MakeError(ErrorKind::kTransport, "pipe to the scanner broke");
  temporary.temporary = true;
  const std::vector<Error> failures = {MakeError("write /tmp/layer: no space left on device"), temporary};
  for (const Error& failure : failures) {
    SCOPED_TRACE(failure.message);
    HttpTestServer server;
    server.SetHandler([](const RecordedRequest&) {
      ScriptedResponse endless = Respond(200, std::string(4096, 'z'));
      // The body has no end, so the transfer can finish early only because of the sink.
      endless.endless = true;
      return endless;
    });
    HttpTransport transport(ProxyEnvironment{}, TlsRoots{});
    RecordingSink sink(failure);
    TransportRequest request = Get("http://" + server.Authority() + "/v2/team/app/blobs/b");
    request.body_sink = &sink;
    const auto started = std::chrono::steady_clock::now();
    // If the sink's error were ignored, the helper would cancel after 10 s, and the checks of the
    // message and the time would both fail.
    auto r = PerformBounded(transport, request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, failure.message);
    EXPECT_EQ(r.error().kind, failure.kind);
    EXPECT_EQ(r.error().temporary, failure.temporary);
    // The error is passed on itself and not wrapped in another one, so it has no cause.
    EXPECT_EQ(r.error().cause, nullptr);
    EXPECT_EQ(IsRetriable(r.error()), failure.temporary);
    // After a failed write the sink is not called again, although the server keeps sending.
    EXPECT_EQ(sink.writes(), 1);
    EXPECT_LT(took, milliseconds(2000));
  }
}

// A failure described by an error of its own keeps that error as its cause,
// whose text the transport's message repeats.
TEST(HttpTransport, FailureKeepsItsCause) {
  // No server is needed: the URL is refused while it is parsed, before a connection is tried.
  HttpTransport transport(ProxyEnvironment{}, TlsRoots{});
  auto r = transport.Perform(Get("http://r:port/v2/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "GET \"http://r:port/v2/\": parse \"http://r:port/v2/\": invalid port \"port\" after host");
  EXPECT_EQ(r.error().kind, ErrorKind::kTransport);
  EXPECT_FALSE(r.error().temporary);
  // ASSERT rather than EXPECT, because the next lines read through the pointer. The chain has
  // three levels, and each message ends with the text of the one below: the request, the URL
  // parser, and the check that found "port" where digits belong.
  ASSERT_NE(r.error().cause, nullptr);
  EXPECT_EQ(r.error().cause->message, "parse \"http://r:port/v2/\": invalid port \"port\" after host");
  ASSERT_NE(r.error().cause->cause, nullptr);
  EXPECT_EQ(r.error().cause->cause->message, "invalid port \"port\" after host");
}

TEST(HttpTimeoutVariable, SetsTheStallBoundToAPositiveNumberOfSeconds) {
  const std::string range = " is not a number of seconds from 0.001 to 86400";
  struct Case {
    std::string value;
    std::optional<milliseconds> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"60", milliseconds(60000)},     {"2.5", milliseconds(2500)},    {"0.001", milliseconds(1)},
      {"007", milliseconds(7000)},     {"86400", milliseconds(86400000)}, {"1.250", milliseconds(1250)},
      {"", std::nullopt},              {"0", std::nullopt},            {"0.000", std::nullopt},
      {"-5", std::nullopt},            {"+5", std::nullopt},           {"5s", std::nullopt},
      {" 5", std::nullopt},            {".5", std::nullopt},           {"5.", std::nullopt},
      {"1.0005", std::nullopt},        {"86400.001", std::nullopt},    {"100000", std::nullopt},
      {"99999999999999999999999", std::nullopt}, {"1e3", std::nullopt}, {"ten", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<milliseconds> got = ParseHttpTimeout(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "IMAGE_HTTP_TIMEOUT \"" + c.value + "\"" + range);
    }
  }
}

// IMAGE_HTTP_TIMEOUT changes the stall bound alone; unset or empty, the
// defaults stand.
TEST(HttpTimeoutVariable, BoundsFromTheProcess) {
  struct Case {
    std::string name;
    std::string env;
    milliseconds want_stall;
  };
  const std::vector<Case> cases = {
      {"unset", "IMAGE_HTTP_TIMEOUT", kStallTimeout},
      {"empty", "IMAGE_HTTP_TIMEOUT=", kStallTimeout},
      {"set", "IMAGE_HTTP_TIMEOUT=300", std::chrono::seconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({c.env});
    Result<TransportBounds> bounds = TransportBoundsFromProcess();
    ASSERT_TRUE(bounds.has_value()) << bounds.error().message;
    EXPECT_EQ(bounds->connect, std::chrono::seconds(30));
    EXPECT_EQ(bounds->tls_handshake, std::chrono::seconds(10));
    EXPECT_EQ(bounds->first_byte, std::chrono::seconds(60));
    EXPECT_EQ(bounds->stall, c.want_stall);
  }
  EXPECT_EQ(kStallTimeout, std::chrono::seconds(60));
  ScopedEnv env({"IMAGE_HTTP_TIMEOUT=soon"});
  Result<TransportBounds> refused = TransportBoundsFromProcess();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "IMAGE_HTTP_TIMEOUT \"soon\" is not a number of seconds from 0.001 to 86400");
}

TEST(TlsRoots, LookupDirectoriesEndWithTheSystemOne) {
  EXPECT_EQ(TlsRoots{}.LookupDirectories(), "/etc/ssl/certs");
  // The system directory is added after the configured ones, which are therefore searched first.
  // The extra parentheses keep the macro from taking the comma inside the braces as the end of its
  // argument.
  EXPECT_EQ((TlsRoots{"", "/a:/b"}.LookupDirectories()), "/a:/b:/etc/ssl/certs");
  ScopedEnv env({"SSL_CERT_FILE=/x/roots.pem", "SSL_CERT_DIR=/y"});
  // FromProcess keeps the values as they are set; the system directory appears only in the result
  // of LookupDirectories, not in ca_dir.
  TlsRoots roots = TlsRoots::FromProcess();
  EXPECT_EQ(roots.ca_file, "/x/roots.pem");
  EXPECT_EQ(roots.ca_dir, "/y");
}

}  // namespace
}  // namespace image::testing
