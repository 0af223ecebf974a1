// The registry client over TLS, against a scripted server behind a TLS
// front: handshakes cut off by the network are retried, once a request has
// gone over https no redirect takes its credentials to plain http, and a
// token service's redirect to another host gets none.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"
#include "test_support.h"
#include "tls_test_front.h"

namespace image::testing {
namespace {

using std::chrono::milliseconds;

ImageReference RefFor(const std::string& registry) {
  return ImageReference{registry, "team/app", ReferenceKind::kTag, "v1", registry + "/team/app:v1"};
}

// Options with fixed credentials, no proxies, a clock that records waits
// instead of sleeping, and an HTTPS check that has all the time it needs to
// win the race against plain HTTP.
RegistryClientOptions OptionsFor(std::optional<RegistryCredentials> creds, std::vector<milliseconds>& waits) {
  RegistryClientOptions o;
  o.credentials = [creds](const ImageReference&) -> Result<std::optional<RegistryCredentials>> { return creds; };
  o.proxies = ProxyEnvironment{};
  auto mu = std::make_shared<std::mutex>();
  o.clock.sleep = [&waits, mu](milliseconds d) {
    std::lock_guard lock(*mu);
    waits.push_back(d);
  };
  o.clock.random_fraction = [] { return 0.5; };
  o.http_race_delay = std::chrono::seconds(30);
  return o;
}

const RegistryCredentials kAlice{"alice", "s3cret", "", ""};
constexpr char kAliceBasic[] = "Basic YWxpY2U6czNjcmV0";

std::string AuthOf(const RecordedRequest& r) { return r.Header("Authorization").value_or("<none>"); }

// Every answer closes its connection, so that each request opens (and
// handshakes) a new one.
ScriptedResponse Closing(ScriptedResponse r) {
  r.headers.emplace_back("Connection", "close");
  return r;
}

TEST(RegistryClientTls, HandshakesCutOffAreRetried) {
  struct Case {
    std::string name;
    HandshakeFault fault;
    bool in_operation;
    std::vector<milliseconds> want_waits;
  };
  const std::vector<Case> cases = {
      {.name = "reset, request-level retry",
       .fault = HandshakeFault::kReset,
       .in_operation = false,
       .want_waits = {milliseconds(105), milliseconds(315)}},
      {.name = "end of data, request-level retry",
       .fault = HandshakeFault::kCloseAfterHello,
       .in_operation = false,
       .want_waits = {milliseconds(105), milliseconds(315)}},
      {.name = "reset, operation-level retry",
       .fault = HandshakeFault::kReset,
       .in_operation = true,
       .want_waits = {milliseconds(1050), milliseconds(3150)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer backend;
    backend.SetHandler([](const RecordedRequest&) { return Closing(Respond(200, "ok")); });
    TlsTestFront front(backend.port());
    ScopedEnv env({"SSL_CERT_FILE=" + front.ca_file(), "SSL_CERT_DIR"});
    std::vector<milliseconds> waits;
    auto client = openRegistryClient(RefFor(front.Authority()), OptionsFor(kAlice, waits));
    ASSERT_TRUE(client.has_value()) << client.error().message;
    ASSERT_EQ(RegistryBaseUrl(**client), "https://" + front.Authority());

    front.FailNext(2, c.fault);
    HttpRequest get{.method = "GET",
                    .url = RegistryBaseUrl(**client) + "/v2/team/app/manifests/v1",
                    .in_retried_operation = c.in_operation};
    Result<HttpResponse> r = Fail("not sent");
    Result<void> run = RetryOperation(**client, [&]() -> Result<void> {
      r = Send(**client, get);
      if (!r) return Fail(r.error());
      return Ok();
    });
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(front.TlsConnections(), 4);  // the check, two cut off, the one that succeeds
    EXPECT_EQ(waits, c.want_waits);
  }
}

TEST(RegistryClientTls, TlsRefusalsAreNotRetried) {
  HttpTestServer backend;
  backend.SetHandler([](const RecordedRequest&) { return Closing(Respond(200, "ok")); });
  TlsTestFront front(backend.port());
  ScopedEnv env({"SSL_CERT_FILE=" + front.ca_file(), "SSL_CERT_DIR"});
  std::vector<milliseconds> waits;
  auto client = openRegistryClient(RefFor(front.Authority()), OptionsFor(kAlice, waits));
  ASSERT_TRUE(client.has_value()) << client.error().message;
  front.FailNext(1, HandshakeFault::kPlainHttpAnswer);
  HttpRequest get{.method = "GET", .url = RegistryBaseUrl(**client) + "/v2/team/app/manifests/v1"};
  auto r = Send(**client, get);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(IsRetriable(r.error()));
  EXPECT_EQ(front.TlsConnections(), 2);
  EXPECT_EQ(waits, std::vector<milliseconds>{});
}

// A plain-HTTP registry whose token service is at https://FRONT/token, and
// whose /token redirects: to plain http on the same host and port (once, or
// twice in a row), or to another host over https. Only the request to the
// realm's host over https carries the credentials.
TEST(RegistryClientTls, TokenFetchRedirectedElsewhereCarriesNoCredentials) {
  struct Hop {
    std::string origin;  // "scheme://host", the front's port added
    std::string path;
  };
  struct Case {
    std::string name;
    std::vector<Hop> hops;  // after the realm; the last one answers with the token
    std::vector<std::string> want_seen;  // by the token service after the realm's request
    int want_tls_connections;
  };
  const std::string realm_request =
      "GET /token?scope=repository%3Ateam%2Fapp%3Apush%2Cpull&service=reg " + std::string(kAliceBasic);
  const std::vector<Case> cases = {
      {.name = "to plain http on the same host",
       .hops = {{.origin = "http://127.0.0.1", .path = "/token-plain"}},
       .want_seen = {"GET /token-plain <none>"},
       .want_tls_connections = 1},
      {.name = "to plain http twice: https, http, http",
       .hops = {{.origin = "http://127.0.0.1", .path = "/plain"},
                {.origin = "http://127.0.0.1", .path = "/token-plain"}},
       .want_seen = {"GET /plain <none>", "GET /token-plain <none>"},
       .want_tls_connections = 1},
      {.name = "to another host over https",
       .hops = {{.origin = "https://localhost", .path = "/token-elsewhere"}},
       .want_seen = {"GET /token-elsewhere <none>"},
       .want_tls_connections = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer token_service;
    TlsTestFront front(token_service.port());
    token_service.SetHandler([&c, &front](const RecordedRequest& r) {
      const std::string port = ":" + std::to_string(front.port());
      if (r.target.starts_with("/token?")) {
        return Respond(302, "", {{"Location", c.hops[0].origin + port + c.hops[0].path}});
      }
      for (size_t i = 0; i + 1 < c.hops.size(); ++i) {
        if (r.target == c.hops[i].path) {
          return Respond(302, "", {{"Location", c.hops[i + 1].origin + port + c.hops[i + 1].path}});
        }
      }
      return Respond(200, R"({"token":"t1"})");
    });
    HttpTestServer registry;
    registry.SetHandler([&front](const RecordedRequest& r) {
      if (r.target == "/v2/") {
        return Respond(401, "", {{"WWW-Authenticate", "Bearer realm=\"https://" + front.Authority() +
                                                          "/token\",service=\"reg\""}});
      }
      return Respond(200, "ok");
    });
    ScopedEnv env({"SSL_CERT_FILE=" + front.ca_file(), "SSL_CERT_DIR"});
    std::vector<milliseconds> waits;
    RegistryClientOptions options = OptionsFor(kAlice, waits);
    options.http_race_delay = milliseconds(300);
    auto client = openRegistryClient(RefFor(registry.Authority()), options);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    std::vector<std::string> seen;
    for (const RecordedRequest& r : token_service.Requests()) seen.push_back(r.Line() + " " + AuthOf(r));
    std::vector<std::string> want_seen = {realm_request};
    want_seen.insert(want_seen.end(), c.want_seen.begin(), c.want_seen.end());
    EXPECT_EQ(seen, want_seen);
    EXPECT_EQ(front.TlsConnections(), c.want_tls_connections);
    // The token the last hop gave is the one the registry sees.
    HttpRequest get{.method = "GET", .url = RegistryBaseUrl(**client) + "/v2/team/app/manifests/v1"};
    ASSERT_TRUE(Send(**client, get).has_value());
    EXPECT_EQ(AuthOf(registry.Requests().back()), "Bearer t1");
  }
}

// A plain-HTTP registry that redirects a request to https storage, which
// sends it back to the registry over http: that last hop carries no
// credentials, neither Basic ones nor the bearer token.
TEST(RegistryClientTls, RequestRedirectedBackToHttpCarriesNoCredentials) {
  struct Case {
    std::string name;
    bool bearer;
    std::string want_first_auth;
  };
  const std::vector<Case> cases = {
      {.name = "basic mode", .bearer = false, .want_first_auth = kAliceBasic},
      {.name = "bearer mode", .bearer = true, .want_first_auth = "Bearer t1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer registry;
    HttpTestServer storage;
    TlsTestFront front(storage.port());
    storage.SetHandler([&registry](const RecordedRequest&) {
      return Respond(307, "", {{"Location", "http://" + registry.Authority() + "/v2/team/app/blobs/back"}});
    });
    registry.SetHandler([&](const RecordedRequest& r) {
      if (r.target == "/v2/") {
        if (!c.bearer) return Respond(200);
        return Respond(401, "", {{"WWW-Authenticate", "Bearer realm=\"http://" + registry.Authority() + "/token\""}});
      }
      if (r.target.starts_with("/token")) return Respond(200, R"({"token":"t1"})");
      if (r.target == "/v2/team/app/blobs/there") {
        return Respond(307, "", {{"Location", "https://" + front.Authority("localhost") + "/storage"}});
      }
      return Respond(200, "ok");
    });
    ScopedEnv env({"SSL_CERT_FILE=" + front.ca_file(), "SSL_CERT_DIR"});
    std::vector<milliseconds> waits;
    RegistryClientOptions options = OptionsFor(kAlice, waits);
    options.http_race_delay = milliseconds(300);
    auto client = openRegistryClient(RefFor(registry.Authority()), options);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    ASSERT_EQ(RegistryBaseUrl(**client), "http://" + registry.Authority());
    HttpRequest get{.method = "GET",
                    .url = RegistryBaseUrl(**client) + "/v2/team/app/blobs/there",
                    .in_retried_operation = true};
    auto r = Send(**client, get);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->url, "http://" + registry.Authority() + "/v2/team/app/blobs/back");
    std::vector<std::string> seen;
    for (const RecordedRequest& req : registry.Requests()) {
      if (req.target.starts_with("/v2/team/")) seen.push_back(req.Line() + " " + AuthOf(req));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /v2/team/app/blobs/there " + c.want_first_auth,
                                              "GET /v2/team/app/blobs/back <none>"}));
    ASSERT_EQ(storage.Requests().size(), 1u);
    EXPECT_EQ(AuthOf(storage.Requests()[0]), "<none>");
  }
}

// The scheme rule stays: an https registry that redirects to http on its own
// host is still reached over https, with its credentials.
TEST(RegistryClientTls, RedirectToTheRegistryHostKeepsHttps) {
  HttpTestServer backend;
  TlsTestFront front(backend.port());
  backend.SetHandler([&front](const RecordedRequest& r) {
    if (r.target == "/v2/team/app/blobs/there") {
      return Respond(302, "", {{"Location", "http://" + front.Authority() + "/v2/team/app/blobs/back"}});
    }
    return Respond(200, "ok");
  });
  ScopedEnv env({"SSL_CERT_FILE=" + front.ca_file(), "SSL_CERT_DIR"});
  std::vector<milliseconds> waits;
  auto client = openRegistryClient(RefFor(front.Authority()), OptionsFor(kAlice, waits));
  ASSERT_TRUE(client.has_value()) << client.error().message;
  HttpRequest get{.method = "GET",
                  .url = RegistryBaseUrl(**client) + "/v2/team/app/blobs/there",
                  .in_retried_operation = true};
  auto r = Send(**client, get);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->url, "https://" + front.Authority() + "/v2/team/app/blobs/back");
  std::vector<std::string> seen;
  for (const RecordedRequest& req : backend.Requests()) seen.push_back(req.Line() + " " + AuthOf(req));
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /v2/ <none>", "GET /v2/team/app/blobs/there " + std::string(kAliceBasic),
                                            "GET /v2/team/app/blobs/back " + std::string(kAliceBasic)}));
  EXPECT_EQ(front.TlsConnections(), 1);
}

}  // namespace
}  // namespace image::testing
