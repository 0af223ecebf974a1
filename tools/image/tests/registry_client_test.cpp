// The registry client against the scripted loopback server: API check and
// scheme race, Basic and bearer authorisation, token fetches, redirects,
// retries (of stalled exchanges too) and failure texts.
#include "registry/registry_client.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "registry/registry_reference.h"
#include "registry_server.h"
#include "client_harness.h"
#include "test_support.h"

namespace image::testing {
namespace {

using std::chrono::milliseconds;

ImageReference RefFor(const std::string& registry) {
  return ImageReference{registry, "team/app", ReferenceKind::kTag, "v1", registry + "/team/app:v1"};
}


RegistryCredentials UserPass(const std::string& user, const std::string& pass) {
  return RegistryCredentials{user, pass, "", ""};
}

std::string BasicHeader(const std::string& user_pass) {
  // Known encodings, spelled out so that the test checks the encoder.
  if (user_pass == "alice:s3cret") return "Basic YWxpY2U6czNjcmV0";
  return "?";
}

Result<HttpResponse> Get(RegistryClient& client, const std::string& path) {
  HttpRequest r;
  r.method = "GET";
  r.url = RegistryBaseUrl(client) + path;
  return Send(client, r);
}

std::string AuthOf(const RecordedRequest& r) { return r.Header("Authorization").value_or("<none>"); }

TEST(RegistryClient, BasicModeAuthorisesRegistryRequestsByCredentials) {
  struct Case {
    std::string name;
    std::optional<RegistryCredentials> creds;
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      {"anonymous", std::nullopt, "<none>"},
      {"user and password", UserPass("alice", "s3cret"), BasicHeader("alice:s3cret")},
      {"registry token wins", RegistryCredentials{"alice", "s3cret", "", "rtok"}, "Bearer rtok"},
      {"user without password", UserPass("alice", ""), "<none>"},
      {"identity token only", RegistryCredentials{"", "", "idt", ""}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.Script({Respond(200), Respond(200, "{}")});
    Harness h{c.creds};
    auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    EXPECT_EQ(RegistryBaseUrl(**client), "http://" + server.Authority());
    auto r = Get(**client, "/v2/team/app/tags/list");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{}");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Line(), "GET /v2/");
    EXPECT_EQ(AuthOf(reqs[0]), "<none>");
    EXPECT_EQ(reqs[0].Header("User-Agent"), std::nullopt);
    EXPECT_EQ(reqs[1].Line(), "GET /v2/team/app/tags/list");
    EXPECT_EQ(AuthOf(reqs[1]), c.want_auth);
    EXPECT_EQ(reqs[1].Header("User-Agent"), std::string(kRegistryUserAgent));
  }
}

TEST(RegistryClient, ApiCheckRetriesTransientStatuses) {
  HttpTestServer server;
  server.Script({Respond(503), Respond(503), Respond(200)});
  Harness h;
  auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /v2/", "GET /v2/", "GET /v2/"}));
  EXPECT_EQ(*h.waits, (std::vector<milliseconds>{milliseconds(105), milliseconds(315)}));
}

TEST(RegistryClient, ApiCheckFailuresJoinBothSchemes) {
  HttpTestServer server;
  server.Script({Respond(503), Respond(503), Respond(503, "busy")});
  Harness h;
  std::string registry = server.Authority();
  auto client = openRegistryClient(RefFor(registry), h.Options());
  ASSERT_FALSE(client.has_value());
  // The scripted server answers the TLS hello as a plain-HTTP server does.
  const std::string openssl = "OpenSSL/" + std::to_string(OPENSSL_version_major()) + "." +
                              std::to_string(OPENSSL_version_minor()) + "." + std::to_string(OPENSSL_version_patch());
  EXPECT_EQ(client.error().message,
            "GET \"https://" + registry + "/v2/\": " + openssl +
                ": error:0A00010B:SSL routines::wrong version number; GET http://" + registry +
                "/v2/: unexpected status code 503 Service Unavailable: busy");
  // Both failures keep their kinds: the HTTPS handshake's and the HTTP status.
  EXPECT_TRUE(HasKind(client.error(), ErrorKind::kTransport));
  const Error* status = FindKind(client.error(), ErrorKind::kRegistry);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->http_status, 503);
}

TEST(RegistryClient, PlainHttpRegistryOnLocalhostUsesHttpForLaterRequests) {
  HttpTestServer server;
  server.SetHandler([](const RecordedRequest&) { return Respond(200); });
  Harness h;
  std::string registry = server.Authority("localhost");
  auto client = openRegistryClient(RefFor(registry), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(RegistryBaseUrl(**client), "http://" + registry);
  // A URL naming https for the registry's host is sent over the client's scheme.
  HttpRequest r{.method = "HEAD", .url = "https://" + registry + "/v2/team/app/blobs/sha256:aa"};
  auto resp = Send(**client, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->url, "http://" + registry + "/v2/team/app/blobs/sha256:aa");
  EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /v2/", "HEAD /v2/team/app/blobs/sha256:aa"}));
}

TEST(RegistryClient, PublicHostIsOnlyTriedOverHttps) {
  // The HTTPS check goes through the proxy as a tunnel; the proxy refuses it.
  HttpTestServer proxy;
  proxy.SetHandler([](const RecordedRequest&) { return Respond(403); });
  Harness h;
  RegistryClientOptions o = h.Options();
  o.proxies = ProxyEnvironment{proxy.Authority(), proxy.Authority(), ""};
  auto client = openRegistryClient(RefFor("registry.example.com"), o);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message, "GET \"https://registry.example.com/v2/\": CONNECT tunnel failed, response 403");
  EXPECT_EQ(proxy.RequestLines(), (std::vector<std::string>{"CONNECT registry.example.com:443"}));
}

TEST(RegistryClient, LoopbackRegistryIsNeverProxied) {
  HttpTestServer proxy;
  HttpTestServer server;
  server.SetHandler([](const RecordedRequest&) { return Respond(200); });
  Harness h;
  RegistryClientOptions o = h.Options();
  o.proxies = ProxyEnvironment{proxy.Authority(), proxy.Authority(), ""};
  auto client = openRegistryClient(RefFor(server.Authority("localhost")), o);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  ASSERT_TRUE(Get(**client, "/v2/team/app/tags/list").has_value());
  EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /v2/", "GET /v2/team/app/tags/list"}));
  EXPECT_EQ(proxy.RequestLines(), std::vector<std::string>{});
}

// A registry with a token service on the same server, under /token.
struct TokenServer {
  HttpTestServer server;
  std::mutex mu;
  std::vector<std::string> token_bodies;  // answers of /token, in order; the last repeats
  size_t token_calls = 0;
  int post_status = 200;
  std::string challenge_extra = ",service=\"reg\"";

  TokenServer() {
    server.SetHandler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      std::string realm = "Bearer realm=\"http://" + server.Authority() + "/token\"" + challenge_extra;
      if (r.target == "/v2/") return Respond(401, "", {{"WWW-Authenticate", realm}});
      if (r.target.starts_with("/token")) {
        if (r.method == "POST" && post_status != 200) return Respond(post_status);
        std::string body = token_bodies[std::min(token_calls, token_bodies.size() - 1)];
        ++token_calls;
        return Respond(200, body);
      }
      if (r.target.starts_with("/v2/other/") && r.Header("Authorization") == "Bearer t1") {
        return Respond(401, "", {{"WWW-Authenticate", realm + ",scope=\"repository:other:pull\""}});
      }
      return Respond(200, "ok");
    });
  }
};

TEST(RegistryClient, BearerTokenFetchVariants) {
  const std::string scope = "scope=repository%3Ateam%2Fapp%3Apush%2Cpull";
  struct Case {
    std::string name;
    std::optional<RegistryCredentials> creds;
    int post_status;
    std::string token_body;
    std::vector<std::string> want_token_requests;  // "METHOD target auth [body]"
    std::string want_auth;                          // on the registry request
  };
  const std::vector<Case> cases = {
      {.name = "user and password: GET with Basic",
       .creds = UserPass("alice", "s3cret"),
       .post_status = 200,
       .token_body = R"({"token":"t1"})",
       .want_token_requests = {"GET /token?" + scope + "&service=reg " + BasicHeader("alice:s3cret")},
       .want_auth = "Bearer t1"},
      {.name = "anonymous: GET without authorization",
       .creds = std::nullopt,
       .post_status = 200,
       .token_body = R"({"token":"t1"})",
       .want_token_requests = {"GET /token?" + scope + "&service=reg <none>"},
       .want_auth = "Bearer t1"},
      {.name = "access_token wins over token",
       .creds = std::nullopt,
       .post_status = 200,
       .token_body = R"({"token":"t0","access_token":"t1"})",
       .want_token_requests = {"GET /token?" + scope + "&service=reg <none>"},
       .want_auth = "Bearer t1"},
      {.name = "only access_token",
       .creds = std::nullopt,
       .post_status = 200,
       .token_body = R"({"access_token":"t1","expires_in":60})",
       .want_token_requests = {"GET /token?" + scope + "&service=reg <none>"},
       .want_auth = "Bearer t1"},
      {.name = "identity token: form POST",
       .creds = RegistryCredentials{"", "", "idt", ""},
       .post_status = 200,
       .token_body = R"({"token":"t1"})",
       .want_token_requests = {"POST /token <none> client_id=plinthcove-image&grant_type=refresh_token&"
                               "refresh_token=idt&scope=repository%3Ateam%2Fapp%3Apush%2Cpull&service=reg"},
       .want_auth = "Bearer t1"},
      {.name = "identity token: POST 404, then GET",
       .creds = RegistryCredentials{"", "", "idt", ""},
       .post_status = 404,
       .token_body = R"({"token":"t1"})",
       .want_token_requests = {"POST /token <none> client_id=plinthcove-image&grant_type=refresh_token&"
                               "refresh_token=idt&scope=repository%3Ateam%2Fapp%3Apush%2Cpull&service=reg",
                               "GET /token?" + scope + "&service=reg <none>"},
       .want_auth = "Bearer t1"},
      {.name = "registry token: nothing fetched",
       .creds = RegistryCredentials{"alice", "s3cret", "", "rtok"},
       .post_status = 200,
       .token_body = "",
       .want_token_requests = {},
       .want_auth = "Bearer rtok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenServer ts;
    ts.post_status = c.post_status;
    ts.token_bodies = {c.token_body};
    Harness h{c.creds};
    auto client = openRegistryClient(RefFor(ts.server.Authority()), h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto r = Get(**client, "/v2/team/app/manifests/v1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> token_requests;
    std::string registry_auth;
    for (const RecordedRequest& req : ts.server.Requests()) {
      if (req.target.starts_with("/token")) {
        std::string line = req.Line() + " " + AuthOf(req);
        if (req.method == "POST") {
          line += " " + req.body;
          EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
        }
        token_requests.push_back(line);
      }
      if (req.target == "/v2/team/app/manifests/v1") registry_auth = AuthOf(req);
    }
    EXPECT_EQ(token_requests, c.want_token_requests);
    EXPECT_EQ(registry_auth, c.want_auth);
  }
}

// The first token is asked for the scope of the access the client is
// opened for, in the realm's query or in the refresh-token form.
TEST(RegistryClient, FirstTokenAsksForTheScopeOfTheAccess) {
  struct Case {
    std::string name;
    std::optional<RegistryAccess> access;  // nullopt: the options' default
    std::optional<RegistryCredentials> creds;
    std::string want_token_request;  // "METHOD target [body]"
  };
  const std::string form = "POST /token client_id=plinthcove-image&grant_type=refresh_token&refresh_token=idt&";
  const std::vector<Case> cases = {
      {"default: push", std::nullopt, UserPass("alice", "s3cret"),
       "GET /token?scope=repository%3Ateam%2Fapp%3Apush%2Cpull&service=reg"},
      {"push", RegistryAccess::kPush, UserPass("alice", "s3cret"),
       "GET /token?scope=repository%3Ateam%2Fapp%3Apush%2Cpull&service=reg"},
      {"pull", RegistryAccess::kPull, UserPass("alice", "s3cret"),
       "GET /token?scope=repository%3Ateam%2Fapp%3Apull&service=reg"},
      {"pull, anonymous", RegistryAccess::kPull, std::nullopt,
       "GET /token?scope=repository%3Ateam%2Fapp%3Apull&service=reg"},
      {"pull with an identity token", RegistryAccess::kPull, RegistryCredentials{"", "", "idt", ""},
       form + "scope=repository%3Ateam%2Fapp%3Apull&service=reg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenServer ts;
    ts.token_bodies = {R"({"token":"t1"})"};
    Harness h{c.creds};
    RegistryClientOptions options = h.Options();
    if (c.access) options.access = *c.access;
    auto client = openRegistryClient(RefFor(ts.server.Authority()), options);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto r = Get(**client, "/v2/team/app/manifests/v1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> lines;
    for (const RecordedRequest& req : ts.server.Requests()) {
      lines.push_back(req.Line() + (req.method == "POST" ? " " + req.body : "") +
                      (req.target.starts_with("/v2/team/") ? " " + AuthOf(req) : ""));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"GET /v2/", c.want_token_request,
                                               "GET /v2/team/app/manifests/v1 Bearer t1"}));
  }
}

TEST(RegistryClient, BearerChallengeForFurtherScopeFetchesNewToken) {
  TokenServer ts;
  ts.token_bodies = {R"({"token":"t1","refresh_token":"r1"})", R"({"token":"t2"})"};
  Harness h{UserPass("alice", "s3cret")};
  auto client = openRegistryClient(RefFor(ts.server.Authority()), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto r = Get(**client, "/v2/other/blobs/sha256:aa");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  auto reqs = ts.server.Requests();
  std::vector<std::string> lines;
  for (const RecordedRequest& req : reqs) lines.push_back(req.Line() + " " + AuthOf(req) + " " + req.body);
  // The refresh token of the first answer replaces the credentials for the
  // second fetch, which asks for the new scope first.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "GET /v2/ <none> ",
                       "GET /token?scope=repository%3Ateam%2Fapp%3Apush%2Cpull&service=reg " +
                           BasicHeader("alice:s3cret") + " ",
                       "GET /v2/other/blobs/sha256:aa Bearer t1 ",
                       "POST /token <none> client_id=plinthcove-image&grant_type=refresh_token&refresh_token=r1&"
                       "scope=repository%3Aother%3Apull+repository%3Ateam%2Fapp%3Apush%2Cpull&service=reg",
                       "GET /v2/other/blobs/sha256:aa Bearer t2 ",
                   }));
}

TEST(RegistryClient, ChallengeSelection) {
  struct Case {
    std::string name;
    HeaderList challenges = {};
    std::optional<RegistryCredentials> creds = std::nullopt;
    std::string want_error = {};       // of opening; empty: opens
    std::string want_token_line = {};  // empty: no token request
    std::string want_auth = {};        // on a later registry request
  };
  const std::vector<Case> cases = {
      {.name = "negotiate then bearer",
       .challenges = {{"WWW-Authenticate", "Negotiate"},
                      {"WWW-Authenticate", "Bearer realm=\"http://HOST/token\""}},
       .want_token_line = "GET /token?scope=repository%3Ateam%2Fapp%3Apush%2Cpull&service=",
       .want_auth = "Bearer tok"},
      {.name = "no challenge: basic mode, anonymous", .want_auth = "<none>"},
      {.name = "no challenge: basic mode with credentials",
       .creds = UserPass("alice", "s3cret"),
       .want_auth = BasicHeader("alice:s3cret")},
      {.name = "basic challenge",
       .challenges = {{"WWW-Authenticate", "Basic realm=\"reg\""}},
       .creds = UserPass("alice", "s3cret"),
       .want_auth = BasicHeader("alice:s3cret")},
      {.name = "unparseable challenge", .challenges = {{"WWW-Authenticate", "  ,"}}, .want_auth = "<none>"},
      {.name = "bearer without realm",
       .challenges = {{"WWW-Authenticate", "Bearer service=\"reg\", scope=\"a b\""}},
       .want_error = "malformed www-authenticate, missing realm: map[scope:a b service:reg]"},
      {.name = "realm after a malformed parameter is lost",
       .challenges = {{"WWW-Authenticate", "Bearer service=reg, =x, realm=\"http://HOST/token\""}},
       .want_error = "malformed www-authenticate, missing realm: map[service:reg]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    HeaderList challenges = c.challenges;
    for (auto& [k, v] : challenges) {
      if (size_t at = v.find("HOST"); at != std::string::npos) v.replace(at, 4, server.Authority());
    }
    server.SetHandler([challenges](const RecordedRequest& r) {
      if (r.target == "/v2/") return Respond(401, "", challenges);
      if (r.target.starts_with("/token")) return Respond(200, R"({"token":"tok"})");
      return Respond(200);
    });
    Harness h{c.creds};
    auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message, c.want_error);
      continue;
    }
    ASSERT_TRUE(client.has_value()) << client.error().message;
    ASSERT_TRUE(Get(**client, "/v2/team/app/tags/list").has_value());
    auto reqs = server.Requests();
    std::string token_line;
    for (const RecordedRequest& r : reqs) {
      if (r.target.starts_with("/token")) token_line = r.Line();
    }
    EXPECT_EQ(token_line, c.want_token_line);
    EXPECT_EQ(AuthOf(reqs.back()), c.want_auth);
  }
}

TEST(RegistryClient, MalformedTokenResponsesFailOpening) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // HOST stands for the server's authority
  };
  const std::vector<Case> cases = {
      {.name = "not JSON",
       .status = 200,
       .body = "token=abc",
       .want = "invalid character 'o' in literal true (expecting 'r')"},
      {.name = "trailing data",
       .status = 200,
       .body = R"({"token":"a"} x)",
       .want = "invalid character 'x' after top-level value"},
      {.name = "empty token",
       .status = 200,
       .body = R"({"token":""})",
       .want = "no token in bearer response:\n{\"token\":\"\"}"},
      {.name = "refresh token never shown",
       .status = 200,
       .body = R"({"refresh_token":"sekrit"})",
       .want = "no token in bearer response:\n{\"refresh_token\":\"REDACTED\"}"},
      {.name = "token of the wrong type",
       .status = 200,
       .body = R"({"token":5})",
       .want = "json: cannot unmarshal number into field token of type string"},
      {.name = "token service refuses",
       .status = 401,
       .body = R"({"errors":[{"code":"UNAUTHORIZED","message":"bad password"}]})",
       .want = "GET http://HOST/token?scope=repository%3Ateam%2Fapp%3Apush%2Cpull&service=reg: UNAUTHORIZED: "
               "bad password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenServer ts;
    ts.token_bodies = {c.body};
    if (c.status != 200) {
      ts.server.SetHandler([&ts, &c](const RecordedRequest& r) {
        if (r.target == "/v2/") {
          return Respond(401, "", {{"WWW-Authenticate",
                                    "Bearer realm=\"http://" + ts.server.Authority() + "/token\",service=reg"}});
        }
        return Respond(c.status, c.body);
      });
    }
    Harness h{UserPass("alice", "s3cret")};
    auto client = openRegistryClient(RefFor(ts.server.Authority()), h.Options());
    ASSERT_FALSE(client.has_value());
    std::string want = c.want;
    if (size_t at = want.find("HOST"); at != std::string::npos) want.replace(at, 4, ts.server.Authority());
    EXPECT_EQ(client.error().message, want);
  }
}

TEST(RegistryClient, RedirectsFollowMethodRulesAndNeverCarryAuthorizationElsewhere) {
  struct Case {
    std::string name;
    int status;
    std::string want_storage_line;  // "METHOD body"
  };
  const std::vector<Case> cases = {
      {"307 repeats the PUT with its body", 307, "PUT blob-bytes"},
      {"308 repeats the PUT with its body", 308, "PUT blob-bytes"},
      {"303 continues with GET without body", 303, "GET "},
      {"301 continues with GET without body", 301, "GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer storage;  // reached as localhost: another host than the registry
    storage.SetHandler([](const RecordedRequest&) { return Respond(201); });
    HttpTestServer registry;
    std::string location = "http://" + storage.Authority("localhost") + "/upload?sig=secret";
    registry.SetHandler([&](const RecordedRequest& r) {
      if (r.target == "/v2/") return Respond(200);
      return Respond(c.status, "", {{"Location", location}});
    });
    Harness h{UserPass("alice", "s3cret")};
    auto client = openRegistryClient(RefFor(registry.Authority()), h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    HttpRequest put{.method = "PUT",
                    .url = RegistryBaseUrl(**client) + "/v2/team/app/blobs/uploads/1",
                    .headers = {{"Content-Type", "application/octet-stream"}},
                    .body = StringBody("blob-bytes"),
                    .in_retried_operation = true};
    auto r = Send(**client, put);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->url, location);
    auto at_registry = registry.Requests();
    ASSERT_EQ(at_registry.size(), 2u);
    EXPECT_EQ(AuthOf(at_registry[1]), BasicHeader("alice:s3cret"));
    EXPECT_EQ(at_registry[1].body, "blob-bytes");
    auto at_storage = storage.Requests();
    ASSERT_EQ(at_storage.size(), 1u);
    EXPECT_EQ(at_storage[0].method + " " + at_storage[0].body, c.want_storage_line);
    EXPECT_EQ(at_storage[0].target, "/upload?sig=secret");
    EXPECT_EQ(AuthOf(at_storage[0]), "<none>");
  }
}

TEST(RegistryClient, HeadStaysHeadAcrossRedirects) {
  HttpTestServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/v2/") return Respond(200);
    if (r.target == "/there") return Respond(200, "", {{"Content-Length", "42"}});
    return Respond(302, "", {{"Location", "/there"}});
  });
  Harness h;
  auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto r = Send(**client, HttpRequest{.method = "HEAD", .url = RegistryBaseUrl(**client) + "/here"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->content_length, 42);
  EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /v2/", "HEAD /here", "HEAD /there"}));
}

// A Location that does not read as a URL ends the request with a transport
// failure whose cause is the parse failure.
TEST(RegistryClient, MalformedLocationIsTheFailuresCause) {
  HttpTestServer server;
  server.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/v2/") return Respond(200);
    return Respond(302, "", {{"Location", "http://r:port/x"}});
  });
  Harness h;
  auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto r = Send(**client, HttpRequest{.method = "GET", .url = RegistryBaseUrl(**client) + "/here"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "GET \"http://" + server.Authority() +
                                   "/here\": parse \"http://r:port/x\": invalid port \"port\" after host");
  EXPECT_EQ(r.error().kind, ErrorKind::kTransport);
  ASSERT_NE(r.error().cause, nullptr);
  EXPECT_EQ(r.error().cause->message, "parse \"http://r:port/x\": invalid port \"port\" after host");
  EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /v2/", "GET /here"}));
}

TEST(RegistryClient, EndlessRedirectsStopAfterTen) {
  HttpTestServer server;
  std::atomic<int> n{0};
  server.SetHandler([&n](const RecordedRequest& r) {
    if (r.target == "/v2/") return Respond(200);
    return Respond(302, "", {{"Location", "/loop/" + std::to_string(++n) + "?token=abc&n=1"}});
  });
  Harness h;
  auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  HttpRequest get{.method = "GET", .url = RegistryBaseUrl(**client) + "/loop/0", .in_retried_operation = true};
  auto r = Send(**client, get);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "GET \"http://" + server.Authority() + "/loop/11?n=1&token=REDACTED\": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 12u);  // the check, the request and ten redirects
  EXPECT_FALSE(IsRetriable(r.error()));
}

TEST(RegistryClient, ConnectionsClosedMidBodyAreRetriedAtRequestLevelOnly) {
  struct Case {
    std::string name;
    bool in_operation;
    size_t want_sends;
    std::vector<milliseconds> want_waits;
  };
  const std::vector<Case> cases = {
      {.name = "request-level retry",
       .in_operation = false,
       .want_sends = 3,
       .want_waits = {milliseconds(105), milliseconds(315)}},
      {.name = "inside a retried operation", .in_operation = true, .want_sends = 1, .want_waits = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.SetHandler([](const RecordedRequest& r) {
      if (r.target == "/v2/") return Respond(200);
      ScriptedResponse cut = Respond(200, std::string(100, 'x'));
      cut.close_mid_body = true;
      return cut;
    });
    Harness h;
    auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    HttpRequest get{.method = "GET",
                    .url = RegistryBaseUrl(**client) + "/v2/team/app/manifests/v1",
                    .in_retried_operation = c.in_operation};
    auto r = Send(**client, get);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "GET \"http://" + server.Authority() +
                                     "/v2/team/app/manifests/v1\": transfer closed with 50 bytes remaining to read");
    EXPECT_TRUE(IsRetriable(r.error()));
    EXPECT_EQ(server.Requests().size(), 1 + c.want_sends);
    EXPECT_EQ(*h.waits, c.want_waits);
  }
}

// A silent or stalled exchange is a temporary failure under both retry
// rules: the request is sent three times in all, each time on a new
// connection (the check's answer closes its own), by the request-level
// retry or by a retried operation's runs, and the last failure stands. A
// slow answer that keeps moving (1.6 s in all, a byte every 200 ms) arrives
// at the first send.
TEST(RegistryClient, StalledExchangesAreSentThreeTimesSlowOnesOnce) {
  struct Case {
    std::string name;
    bool silent = false;  // connections are accepted and never read from
    std::optional<size_t> stall_after = std::nullopt;
    milliseconds trickle{0};
    bool in_operation = false;
    std::string want_reason = {};  // empty: succeeds
    int want_sends = 3;
    std::vector<milliseconds> want_waits = {milliseconds(105), milliseconds(315)};
  };
  const std::vector<Case> cases = {
      {.name = "silent after accepting", .silent = true, .want_reason = "no response within 600 ms of the request"},
      {.name = "silent after the head",
       .stall_after = 0,
       .want_reason = "response stalled: nothing sent or received for 800 ms"},
      {.name = "body that stops",
       .stall_after = 3,
       .want_reason = "response stalled: nothing sent or received for 800 ms"},
      {.name = "body that stops, in a retried operation",
       .stall_after = 3,
       .in_operation = true,
       .want_reason = "response stalled: nothing sent or received for 800 ms",
       .want_waits = {milliseconds(1050), milliseconds(3150)}},
      {.name = "slow body", .trickle = milliseconds(200), .want_sends = 1, .want_waits = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.SetHandler([&c](const RecordedRequest& r) {
      if (r.target == "/v2/") return Respond(200, "", {{"Connection", "close"}});
      ScriptedResponse answer = Respond(200, "manifest");
      answer.stall_after = c.stall_after;
      answer.trickle = c.trickle;
      return answer;
    });
    Harness h;
    RegistryClientOptions options = h.Options();
    options.bounds = TransportBounds{.connect = std::chrono::seconds(10),
                                     .tls_handshake = std::chrono::seconds(10),
                                     .first_byte = milliseconds(600),
                                     .stall = milliseconds(800)};
    auto client = openRegistryClient(RefFor(server.Authority()), options);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    const int before = server.ConnectionCount();
    server.SetSilent(c.silent);
    const HttpRequest get{.method = "GET",
                          .url = RegistryBaseUrl(**client) + "/v2/team/app/manifests/v1",
                          .in_retried_operation = c.in_operation};
    Result<HttpResponse> r = Fail("not sent");
    if (c.in_operation) {
      Result<void> ran = RetryOperation(**client, [&]() -> Result<void> {
        r = Send(**client, get);
        if (!r) return Fail(r.error());
        return Ok();
      });
      EXPECT_EQ(ran.has_value(), r.has_value());
    } else {
      r = Send(**client, get);
    }
    EXPECT_EQ(server.ConnectionCount() - before, c.want_sends);
    EXPECT_EQ(*h.waits, c.want_waits);
    if (c.want_reason.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->body, "manifest");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "GET \"http://" + server.Authority() + "/v2/team/app/manifests/v1\": " + c.want_reason);
    EXPECT_TRUE(IsRetriable(r.error()));
  }
}

TEST(RegistryClient, OperationRetryRunsRetriableFailuresThreeTimes) {
  HttpTestServer server;
  server.Script({Respond(200)});
  Harness h;
  auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  struct Case {
    std::string name;
    int status;
    std::string body;
    int want_runs;
  };
  const std::vector<Case> cases = {
      {.name = "500 with empty body", .status = 500, .body = "", .want_runs = 3},
      {.name = "UNAVAILABLE entry", .status = 400, .body = R"({"errors":[{"code":"UNAVAILABLE"}]})", .want_runs = 3},
      {.name = "MANIFEST_INVALID entry",
       .status = 400,
       .body = R"({"errors":[{"code":"MANIFEST_INVALID","message":"bad"}]})",
       .want_runs = 1},
      {.name = "500 with entries of other codes",
       .status = 500,
       .body = R"({"errors":[{"code":"DENIED"}]})",
       .want_runs = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.waits->clear();
    int runs = 0;
    Result<void> r = RetryOperation(**client, [&]() -> Result<void> {
      ++runs;
      HttpResponse resp;
      resp.status = c.status;
      resp.body = c.body;
      resp.method = "PUT";
      resp.url = "http://r/v2/x";
      auto checked = CheckResponse(resp, {201});
      if (!checked) return Fail(Wrap("upload: ", checked.error()));
      return Ok();
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(runs, c.want_runs);
    std::vector<milliseconds> want_waits;
    if (c.want_runs == 3) want_waits = {milliseconds(1050), milliseconds(3150)};
    EXPECT_EQ(*h.waits, want_waits);
  }
}

TEST(RegistryClient, ParallelSendsShareOneClient) {
  HttpTestServer server;
  server.SetHandler([](const RecordedRequest& r) { return Respond(200, r.target); });
  Harness h{UserPass("alice", "s3cret")};
  auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/v2/team/app/blobs/" + std::to_string(t) + "-" + std::to_string(i);
        HttpRequest put{.method = "PUT", .url = RegistryBaseUrl(**client) + path, .body = StringBody(path)};
        auto r = Send(**client, put);
        if (r && r->body == path) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  // Connections are pooled: one per parallel sender (the API check's among
  // them) and the refused HTTPS attempt.
  EXPECT_LE(server.ConnectionCount(), 5);
}

TEST(RegistryClient, FileBodiesStreamAndReopen) {
  TempDir dir;
  std::string path = dir.Sub("blob");
  WriteFileOrDie(path, std::string(300000, 'b'));
  HttpTestServer server;
  std::atomic<int> puts{0};
  server.SetHandler([&puts](const RecordedRequest& r) {
    if (r.target == "/v2/") return Respond(200);
    if (++puts == 1) return Respond(307, "", {{"Location", "/again"}});
    return Respond(201, std::to_string(r.body.size()));
  });
  Harness h;
  auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto patch = [&](RequestBody body) {
    return Send(**client, HttpRequest{.method = "PATCH",
                                      .url = RegistryBaseUrl(**client) + "/up",
                                      .body = std::move(body),
                                      .in_retried_operation = true});
  };
  auto r = patch(FileBody(path, 300000));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "300000");

  // A missing file and a short file fail with their own texts.
  auto missing = patch(FileBody(dir.Sub("none"), 5));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + dir.Sub("none") + ": no such file or directory");
  auto short_body = patch(FileBody(path, 300001));
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().message, "request body ended after 300000 of 300001 bytes");
}

TEST(RegistryClient, LosingHttpsCheckIsAbandonedAtOnce) {
  // The HTTPS check hangs in its TLS handshake; plain HTTP, started after
  // the race's delay of 300 ms, answers at once.
  HttpTestServer server;
  server.HoldTls();
  server.SetHandler([](const RecordedRequest&) { return Respond(200); });
  Harness h;
  const auto started = std::chrono::steady_clock::now();
  auto client = openRegistryClient(RefFor(server.Authority()), h.Options());
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(RegistryBaseUrl(**client), "http://" + server.Authority());
  // A client that waited for the HTTPS check, or started HTTP only after
  // it, would wait for the server to give up the held handshake (kMaxHold).
  EXPECT_GE(opened - started, milliseconds(300));
  EXPECT_LT(opened - started, milliseconds(2000));
  // The TLS connection was given up by the client, not ended by the server,
  // and while the client is still open: a check left running would hold it
  // until the server's cap.
  auto hangups = server.ClientHangups(1, milliseconds(3000));
  ASSERT_EQ(hangups.size(), 1u);
  EXPECT_LT(hangups[0] - opened, milliseconds(2000));
  EXPECT_EQ(server.RequestLines(), std::vector<std::string>{"GET /v2/"});
}

TEST(RegistryClient, HttpsAnsweringWithinTheRaceDelayWins) {
  auto registry = StartRegistry({"", "", true});
  ASSERT_NE(registry, nullptr);
  // One port for both schemes: TLS is relayed to the registry after 100 ms,
  // plain HTTP would be answered at once. The race's delay leaves the
  // handshake all the time it needs on a loaded machine.
  HttpTestServer front;
  front.RelayTls(std::stoi(registry->host().substr(registry->host().rfind(':') + 1)), milliseconds(100));
  front.SetHandler([](const RecordedRequest&) { return Respond(200); });
  ScopedEnv env({"SSL_CERT_FILE=" + registry->ca_file(), "SSL_CERT_DIR"});
  Harness h;
  RegistryClientOptions options = h.Options();
  options.http_race_delay = milliseconds(2000);
  auto client = openRegistryClient(RefFor(front.Authority()), options);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(RegistryBaseUrl(**client), "https://" + front.Authority());
  // Closing the client joins the stopped plain-HTTP check: it never sent.
  client->reset();
  EXPECT_EQ(front.RequestLines(), std::vector<std::string>{});
}

TEST(RegistryErrorText, DetailFromBodyAndRedactedUrl) {
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    int status;
    std::string body;
    std::string want;
    bool want_retriable;
  };
  const std::vector<Case> cases = {
      {.name = "one entry",
       .method = "PUT",
       .url = "https://r.io/v2/a/manifests/v1",
       .status = 400,
       .body = R"({"errors":[{"code":"MANIFEST_INVALID","message":"manifest invalid"}]})",
       .want = "PUT https://r.io/v2/a/manifests/v1: MANIFEST_INVALID: manifest invalid",
       .want_retriable = false},
      {.name = "entry with detail",
       .method = "PUT",
       .url = "https://r.io/v2/a/manifests/v1",
       .status = 400,
       .body = R"({"errors":[{"code":"MANIFEST_BLOB_UNKNOWN","message":"blob unknown",)"
               R"("detail":{"digest":"sha256:ab"}}]})",
       .want = "PUT https://r.io/v2/a/manifests/v1: MANIFEST_BLOB_UNKNOWN: blob unknown; {\"digest\":\"sha256:ab\"}",
       .want_retriable = false},
      {.name = "several entries",
       .method = "GET",
       .url = "https://r.io/v2/a/tags/list",
       .status = 503,
       .body = R"({"errors":[{"code":"UNAVAILABLE","message":"down"},{"code":"TOOMANYREQUESTS","message":"slow"}]})",
       .want = "GET https://r.io/v2/a/tags/list: multiple errors returned: UNAVAILABLE: down; TOOMANYREQUESTS: slow",
       .want_retriable = true},
      {.name = "retriable and non-retriable entries",
       .method = "PUT",
       .url = "https://r.io/v2/a/manifests/v1",
       .status = 400,
       .body = R"({"errors":[{"code":"UNAVAILABLE","message":"down"},{"code":"MANIFEST_INVALID","message":"bad"}]})",
       .want = "PUT https://r.io/v2/a/manifests/v1: multiple errors returned: UNAVAILABLE: down; MANIFEST_INVALID: bad",
       .want_retriable = false},
      {.name = "body without entries",
       .method = "GET",
       .url = "https://r.io/v2/",
       .status = 502,
       .body = "<html>bad gateway</html>",
       .want = "GET https://r.io/v2/: unexpected status code 502 Bad Gateway: <html>bad gateway</html>",
       .want_retriable = true},
      {.name = "empty errors list",
       .method = "GET",
       .url = "https://r.io/v2/",
       .status = 404,
       .body = R"({"errors":[]})",
       .want = "GET https://r.io/v2/: unexpected status code 404 Not Found: {\"errors\":[]}",
       .want_retriable = false},
      {.name = "empty body, HEAD",
       .method = "HEAD",
       .url = "https://r.io/v2/a/blobs/sha256:ab",
       .status = 403,
       .body = "",
       .want = "HEAD https://r.io/v2/a/blobs/sha256:ab: unexpected status code 403 Forbidden (HEAD responses have no "
               "body, use GET for details)",
       .want_retriable = false},
      {.name = "empty body, GET",
       .method = "GET",
       .url = "https://r.io/v2/",
       .status = 500,
       .body = "",
       .want = "GET https://r.io/v2/: unexpected status code 500 Internal Server Error",
       .want_retriable = true},
      {.name = "query values redacted, names sorted",
       .method = "PUT",
       .url = "https://r.io/v2/a/blobs/uploads/u?_state=abc&digest=sha256%3Aab&X-Amz-Signature=s1&n=3",
       .status = 400,
       .body = "",
       .want = "PUT https://r.io/v2/a/blobs/uploads/u?X-Amz-Signature=REDACTED&_state=REDACTED&digest=sha256%3Aab&n=3: "
               "unexpected status code 400 Bad Request",
       .want_retriable = false},
      {.name = "password masked",
       .method = "GET",
       .url = "https://bob:hunter2@r.io/v2/?scope=repository%3Aa%3Apull&service=r.io",
       .status = 401,
       .body = "",
       .want = "GET https://bob:xxxxx@r.io/v2/?scope=repository%3Aa%3Apull&service=r.io: unexpected status code 401 "
               "Unauthorized",
       .want_retriable = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    r.method = c.method;
    r.url = c.url;
    Result<void> checked = CheckResponse(r, {200, 201});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, c.want);
    EXPECT_EQ(IsRetriable(checked.error()), c.want_retriable);
  }
  HttpResponse ok;
  ok.status = 201;
  EXPECT_TRUE(CheckResponse(ok, {200, 201}).has_value());
}

}  // namespace
}  // namespace image::testing
