#include "registry/registry_client.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "registry/auth_challenge.h"

namespace image {
namespace {

constexpr std::array<int, 7> kRetriedStatuses = {408, 500, 502, 503, 504, 499, 522};
constexpr std::array<int, 5> kRetriedErrorStatuses = {408, 500, 502, 503, 504};
constexpr std::array<std::string_view, 4> kRetriedCodes = {"BLOB_UPLOAD_INVALID", "TOOMANYREQUESTS", "UNKNOWN",
                                                          "UNAVAILABLE"};
constexpr int kMaxRedirects = 10;
// Attempts of one request (sends) and of one operation (runs) before the
// last failure stands, and the waits between them.
constexpr int kMaxAttempts = 3;
constexpr std::array<std::chrono::milliseconds, kMaxAttempts - 1> kRequestWaits = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
constexpr std::array<std::chrono::milliseconds, kMaxAttempts - 1> kOperationWaits = {
    std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)};

template <class C, class V>
bool Contains(const C& c, const V& v) {
  return std::find(c.begin(), c.end(), v) != c.end();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Fills in the random source; an empty `sleep` stays empty and stands for
// the real, cancellable wait (see Wait).
RetryClock CompleteClock(RetryClock clock) {
  if (!clock.random_fraction) {
    clock.random_fraction = [] {
      thread_local std::mt19937 gen{std::random_device{}()};
      return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
  }
  return clock;
}

// Waits `base` lengthened by a random fraction of up to 10 %, or less when
// `cancel` is stopped meanwhile; false when it has been stopped.
bool Wait(const RetryClock& clock, std::chrono::milliseconds base, const std::stop_token& cancel) {
  double extra = std::clamp(clock.random_fraction(), 0.0, 1.0) * 0.1 * static_cast<double>(base.count());
  std::chrono::milliseconds wait = base + std::chrono::milliseconds(static_cast<int64_t>(extra));
  if (clock.sleep) {
    clock.sleep(wait);
  } else {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    woken.wait_for(lock, cancel, wait, [] { return false; });
  }
  return !cancel.stop_requested();
}

std::string Authorization(const RegistryCredentials& creds) {
  if (!creds.registryToken.empty()) return "Bearer " + creds.registryToken;
  if (!creds.username.empty() && !creds.password.empty()) {
    return "Basic " + Base64Encode(creds.username + ":" + creds.password);
  }
  return "";
}

// How one logical request is sent: scheme rule, authorisation per hop,
// User-Agent and cancellation.
struct SendPolicy {
  const std::string* registry = nullptr;       // with client_scheme: the scheme rule applies
  const std::string* client_scheme = nullptr;
  std::optional<std::string> user_agent;
  std::function<std::string(const Url&)> authorize;  // "" for none
  std::stop_token cancel;
};

int64_t ParseContentLength(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 18 || !IsDigits(*text)) return -1;
  int64_t n = 0;
  for (char c : *text) n = n * 10 + (c - '0');
  return n;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme rule: a URL naming the registry's host and port is sent over
// the scheme the API version check settled on, whatever scheme it names.
void ApplySchemeRule(Url& url, const SendPolicy& policy) {
  if (policy.client_scheme != nullptr && CanonicalHostPort(url.Authority(), *policy.client_scheme) ==
                                             CanonicalHostPort(*policy.registry, *policy.client_scheme)) {
    url.scheme = *policy.client_scheme;
  }
}

// One hop of `request` to `url` (`url_text` written), with the method,
// headers and body that redirects have left, authorised by the policy
// unless `authorize` is false.
TransportRequest Hop(const HttpRequest& request, const std::string& method, const Url& url,
                     const std::string& url_text, const std::vector<HttpHeader>& headers,
                     const std::optional<RequestBody>& body, const SendPolicy& policy, bool authorize) {
  TransportRequest hop;
  hop.method = method;
  hop.url = url_text;
  hop.headers = headers;
  if (policy.authorize && authorize) {
    if (std::string auth = policy.authorize(url); !auth.empty()) hop.headers.push_back({"Authorization", auth});
  }
  hop.body = body ? &*body : nullptr;
  hop.user_agent = policy.user_agent;
  hop.cancel = policy.cancel;
  hop.body_sink = request.body_sink;
  hop.max_collected_body = request.max_collected_body;
  return hop;
}

HttpResponse ResponseOf(TransportResponse got, const std::string& method, const std::string& url) {
  HttpResponse response;
  response.status = got.status;
  response.headers = std::move(got.headers);
  response.body = std::move(got.body);
  response.method = method;
  response.url = url;
  response.content_length = ParseContentLength(response.Header("Content-Length"));
  return response;
}

// What a redirect other than 307 and 308 leaves of a request: GET (a HEAD
// stays HEAD), without a body and the headers that describe one.
void ContinueWithGet(std::string& method, std::optional<RequestBody>& body, std::vector<HttpHeader>& headers) {
  if (method != "HEAD") method = "GET";
  body.reset();
  std::erase_if(headers, [](const HttpHeader& h) {
    return EqualFoldAscii(h.name, "Content-Type") || EqualFoldAscii(h.name, "Content-Length");
  });
}

// One request with its redirects, followed here so that the scheme rule and
// the authorisation rule apply to every hop. Once a hop has gone over https,
// no later hop over plain http carries an Authorization header, whatever its
// host: a redirect never downgrades credentials to clear text.
Result<HttpResponse> Exchange(HttpTransport& transport, const HttpRequest& request, const SendPolicy& policy) {
  std::string method = request.method;
  std::string url_text = request.url;
  std::optional<RequestBody> body = request.body;
  std::vector<HttpHeader> headers = request.headers;
  bool been_on_https = false;
  for (int redirects = 0;; ++redirects) {
    Result<Url> url = ParseAbsoluteUrl(url_text);
    if (!url) return Fail(TransportError(method, url_text, url.error(), false));
    url->has_fragment = false;
    ApplySchemeRule(*url, policy);
    url_text = FormatUrl(*url);
    const bool downgraded = been_on_https && url->scheme != "https";
    been_on_https = been_on_https || url->scheme == "https";
    Result<TransportResponse> got =
        transport.Perform(Hop(request, method, *url, url_text, headers, body, policy, /*authorize=*/!downgraded));
    if (!got) return Fail(got.error());

    HttpResponse response = ResponseOf(std::move(*got), method, url_text);
    std::optional<std::string> location = response.Header("Location");
    if (!IsRedirect(response.status) || !location) return response;
    Result<Url> ref = ParseUrlReference(*location);
    if (!ref) return Fail(TransportError(method, url_text, ref.error(), false));
    Url next = ResolveReference(*url, *ref);
    next.has_fragment = false;
    url_text = FormatUrl(next);
    if (redirects == kMaxRedirects) return Fail(TransportError(method, url_text, "stopped after 10 redirects", false));
    if (response.status != 307 && response.status != 308) ContinueWithGet(method, body, headers);
  }
}

// The request-level retry around Exchange, for requests that are not part
// of a retried operation and whose answer goes to no sink.
Result<HttpResponse> SendRetrying(HttpTransport& transport, const RetryClock& clock, const HttpRequest& request,
                                  const SendPolicy& policy) {
  bool retry = !request.in_retried_operation && request.body_sink == nullptr;
  for (int send = 1;; ++send) {
    Result<HttpResponse> r = Exchange(transport, request, policy);
    bool again = retry && send < kMaxAttempts &&
                 (r ? Contains(kRetriedStatuses, r->status) : IsRetriable(r.error()));
    if (!again || policy.cancel.stop_requested()) return r;
    if (!Wait(clock, kRequestWaits[static_cast<size_t>(send - 1)], policy.cancel)) return r;
  }
}

struct ErrorEntry {
  std::string code;
  std::string message;
  std::optional<std::string> detail;
};

std::vector<ErrorEntry> ParseErrorBody(std::string_view body) {
  static constexpr std::string_view kTop[] = {"errors"};
  static constexpr std::string_view kEntry[] = {"code", "message", "detail"};
  std::vector<ErrorEntry> entries;
  Result<void> decoded = json::Decode(body, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kTop, [&](size_t) {
      entries.clear();
      d.ReadArray([&] {
        ErrorEntry e;
        d.ReadObject(kEntry, [&](size_t i) {
          if (i == 0) {
            d.ReadString(e.code);
          } else if (i == 1) {
            d.ReadString(e.message);
          } else if (d.Peek() == json::Type::kNull) {
            d.Skip();
            e.detail.reset();
          } else {
            e.detail = std::string(d.Raw());
          }
        });
        entries.push_back(std::move(e));
      });
    });
  });
  if (!decoded) return {};
  return entries;
}

std::string EntryText(const ErrorEntry& e) {
  std::string text = e.code + ": " + e.message;
  if (e.detail) text += "; " + *e.detail;
  return text;
}

// ---- The API version check and the race of the two schemes ----

// One registry's API version check, over either scheme.
struct ApiCheck {
  HttpTransport* transport = nullptr;
  const RetryClock* clock = nullptr;
  const std::string* registry = nullptr;

  // GET scheme://registry/v2/, answered 200 or 401.
  Result<HttpResponse> Run(const std::string& scheme, const std::stop_token& cancel) const {
    HttpRequest request;
    request.method = "GET";
    request.url = scheme + "://" + *registry + "/v2/";
    SendPolicy policy;
    policy.cancel = cancel;
    Result<HttpResponse> r = SendRetrying(*transport, *clock, request, policy);
    if (!r) return r;
    if (Result<void> ok = CheckResponse(*r, {200, 401}); !ok) return Fail(ok.error());
    return r;
  }
};

struct CheckOutcome {
  std::string scheme;
  HttpResponse response;
};

// The results of the two checks of a race, shared with the threads that run
// them, so that a loser can still end after the race has been decided.
struct RaceResults {
  std::mutex mu;
  std::condition_variable_any changed;
  std::optional<Result<HttpResponse>> https;  // guarded by mu
  std::optional<Result<HttpResponse>> http;   // guarded by mu
};

enum class RaceState { kPending, kHttpsWon, kHttpWon, kBothFailed };

bool Succeeded(const std::optional<Result<HttpResponse>>& result) { return result && result->has_value(); }

// The first check to succeed wins (HTTPS when both have, by the time this is
// asked); the race is lost once both have failed.
RaceState Decide(const RaceResults& results) {
  if (Succeeded(results.https)) return RaceState::kHttpsWon;
  if (Succeeded(results.http)) return RaceState::kHttpWon;
  if (results.https && results.http) return RaceState::kBothFailed;
  return RaceState::kPending;
}

// Stores one check's result in `slot` (a member of `results`).
void Record(RaceResults& results, std::optional<Result<HttpResponse>>& slot, Result<HttpResponse> result) {
  std::lock_guard lock(results.mu);
  slot = std::move(result);
  results.changed.notify_all();
}

// Whether the plain-HTTP check is to run: it waits up to `delay` for the
// HTTPS check, and runs as soon as that has failed, or after the delay with
// HTTPS still pending; not once HTTPS has succeeded or `stop` is requested
// (the race is over).
bool AwaitHttpStart(RaceResults& results, std::chrono::milliseconds delay, const std::stop_token& stop) {
  std::unique_lock lock(results.mu);
  results.changed.wait_for(lock, stop, delay, [&] { return results.https.has_value(); });
  return !stop.stop_requested() && !Succeeded(results.https);
}

// Waits until the race is decided: the winner's scheme and answer, or both
// failures joined by "; ", HTTPS's first (each keeping its kind).
Result<CheckOutcome> AwaitOutcome(RaceResults& results) {
  std::unique_lock lock(results.mu);
  RaceState state = RaceState::kPending;
  results.changed.wait(lock, [&] {
    state = Decide(results);
    return state != RaceState::kPending;
  });
  if (state == RaceState::kHttpsWon) return CheckOutcome{"https", std::move(**results.https)};
  if (state == RaceState::kHttpWon) return CheckOutcome{"http", std::move(**results.http)};
  return Fail(Join(results.https->error(), "; ", results.http->error()));
}

// The HTTPS check raced against plain HTTP, which starts `http_delay` after
// it or as soon as it has failed; the first success wins. Both checks are
// stopped once the race is decided, and the loser is not waited for: the
// two threads are left in `losers`, to be joined before `check`'s transport,
// clock and registry go away.
Result<CheckOutcome> RaceSchemes(const ApiCheck& check, std::chrono::milliseconds http_delay,
                                 std::vector<std::jthread>& losers) {
  auto results = std::make_shared<RaceResults>();
  std::jthread https_check([results, check](std::stop_token stop) {
    Record(*results, results->https, check.Run("https", stop));
  });
  std::jthread http_check([results, check, http_delay](std::stop_token stop) {
    if (!AwaitHttpStart(*results, http_delay, stop)) return;
    Record(*results, results->http, check.Run("http", stop));
  });
  Result<CheckOutcome> outcome = AwaitOutcome(*results);
  https_check.request_stop();
  http_check.request_stop();
  losers.push_back(std::move(https_check));
  losers.push_back(std::move(http_check));
  return outcome;
}

// ---- Token requests ----

// What a token fetch asks with: the credentials and the scopes.
struct TokenGrant {
  std::optional<RegistryCredentials> credentials;
  std::vector<std::string> scopes;
};

// The form POST of the refresh-token grant to `realm`.
HttpRequest RefreshTokenRequest(const std::string& realm, const std::string& service,
                                const std::string& identity_token, const std::vector<std::string>& scopes) {
  QueryParams form = {{"scope", JoinStrings(scopes, " ")},
                      {"client_id", std::string(kRegistryClientId)},
                      {"grant_type", "refresh_token"},
                      {"refresh_token", identity_token}};
  if (!service.empty()) form.emplace_back("service", service);
  HttpRequest post;
  post.method = "POST";
  post.url = realm;
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = StringBody(EncodeQuery(std::move(form)));
  return post;
}

// The GET of `realm` with the scopes and the service added to its query.
HttpRequest TokenRequest(Url realm, const std::string& service, const std::vector<std::string>& scopes) {
  QueryParams query = realm.has_query ? ParseQuery(realm.query) : QueryParams{};
  for (const std::string& s : scopes) query.emplace_back("scope", s);
  query.emplace_back("service", service);
  realm.query = EncodeQuery(std::move(query));
  realm.has_query = true;
  HttpRequest get;
  get.method = "GET";
  get.url = FormatUrl(realm);
  return get;
}

// What a token service answers.
struct TokenAnswer {
  std::string token;          // access_token, else token
  std::string refresh_token;  // "" when none
};

// Reads a token service's answer. Error: the JSON decoder's, or "no token
// in bearer response:\n%s" with the body, a refresh token in it redacted.
Result<TokenAnswer> ReadTokenResponse(const std::string& body) {
  static constexpr std::string_view kMembers[] = {"token", "access_token", "refresh_token"};
  std::string token, access_token, refresh_token;
  Result<void> decoded = json::Decode(body, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kMembers, [&](size_t i) {
      d.ReadString(i == 0 ? token : i == 1 ? access_token : refresh_token);
    });
  });
  if (!decoded) return Fail(decoded.error());
  if (!access_token.empty()) token = access_token;
  if (token.empty()) {
    // The body is shown, but never a refresh token it may carry.
    std::string shown = body;
    if (!refresh_token.empty()) {
      for (size_t at = shown.find(refresh_token); at != std::string::npos;
           at = shown.find(refresh_token, at + 8)) {
        shown.replace(at, refresh_token.size(), "REDACTED");
      }
    }
    return Fail("no token in bearer response:\n" + shown);
  }
  return TokenAnswer{std::move(token), std::move(refresh_token)};
}

}  // namespace

// A client bound to one registry. Open settles the scheme and the
// authentication mode before the client is shared; after that only the
// token state changes, under its lock, while parallel sends read it.
class RegistryClient {
 public:
  RegistryClient(std::string registry, std::optional<RegistryCredentials> credentials, RetryClock clock,
                 std::unique_ptr<HttpTransport> transport)
      : registry_(std::move(registry)),
        clock_(std::move(clock)),
        transport_(std::move(transport)),
        credentials_(std::move(credentials)) {}
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  /// The API version check and, after a bearer challenge, the first token
  /// for the scope of `access` in `ref`'s repository.
  Result<void> Open(const ImageReference& ref, RegistryAccess access, std::chrono::milliseconds http_race_delay);
  std::string BaseUrl() const { return scheme_ + "://" + registry_; }
  Result<HttpResponse> Send(const HttpRequest& request, const std::stop_token& cancel);
  Result<void> RetryOperation(const std::function<Result<void>()>& operation, const std::stop_token& cancel) const;

 private:
  Result<CheckOutcome> CheckRegistry(std::chrono::milliseconds http_race_delay);
  Result<void> FetchToken(const std::stop_token& cancel);
  Result<void> AcceptTokenResponse(const HttpResponse& response);
  TokenGrant Grant() const;
  void SetToken(std::string token);
  void AddChallengedScopes(const std::vector<std::string>& challenges);
  std::string RegistryAuthorization(const Url& url) const;
  SendPolicy RegistryPolicy(const std::stop_token& cancel) const;

  // Fixed at construction.
  const std::string registry_;
  const RetryClock clock_;
  const std::unique_ptr<HttpTransport> transport_;

  // Settled by Open, before the client is shared.
  std::string scheme_;  // "https" or "http"
  bool bearer_ = false;
  std::string realm_;
  std::string service_;

  // The token state, and the credentials that token fetches use: replaced
  // by token fetches while parallel sends read them.
  mutable std::shared_mutex mu_;
  std::optional<RegistryCredentials> credentials_;  // guarded by mu_
  std::vector<std::string> scopes_;                 // guarded by mu_
  std::string token_;                               // guarded by mu_

  // API version checks that lost the race: stopped when they lost, so they
  // end at once without anyone waiting for them. Declared last so that they
  // are joined first, before the transport and clock they use go away.
  std::vector<std::jthread> race_losers_;
};

Result<void> RegistryClient::Open(const ImageReference& ref, RegistryAccess access,
                                  std::chrono::milliseconds http_race_delay) {
  Result<CheckOutcome> check = CheckRegistry(http_race_delay);
  if (!check) return Fail(check.error());
  scheme_ = check->scheme;
  if (check->response.status != 401) return Ok();

  Challenge challenge = PickChallenge(check->response.HeaderValues("WWW-Authenticate"));
  if (challenge.scheme != "bearer") return Ok();
  auto realm = challenge.params.find("realm");
  if (realm == challenge.params.end()) {
    return Fail("malformed www-authenticate, missing realm: " + FormatChallengeParams(challenge.params));
  }
  bearer_ = true;
  realm_ = realm->second;
  if (auto service = challenge.params.find("service"); service != challenge.params.end()) {
    service_ = service->second;
  }
  {
    std::unique_lock lock(mu_);
    scopes_ = {access == RegistryAccess::kPull ? PullScope(ref) : PushScope(ref)};
  }
  return FetchToken({});
}

// The check over HTTPS; for candidates, raced against plain HTTP.
Result<CheckOutcome> RegistryClient::CheckRegistry(std::chrono::milliseconds http_race_delay) {
  const ApiCheck check{transport_.get(), &clock_, &registry_};
  if (IsPlainHttpCandidate(registry_)) return RaceSchemes(check, http_race_delay, race_losers_);
  Result<HttpResponse> r = check.Run("https", {});
  if (!r) return Fail(r.error());
  return CheckOutcome{"https", std::move(*r)};
}

// A registry token is the token as it is; else the refresh-token grant when
// there is an identity token (a service without it answers 404: then as if
// there were none), else a GET of the realm with the credentials (only to
// the realm's host).
Result<void> RegistryClient::FetchToken(const std::stop_token& cancel) {
  const TokenGrant grant = Grant();
  const std::optional<RegistryCredentials>& creds = grant.credentials;
  if (creds && !creds->registryToken.empty()) {
    SetToken(creds->registryToken);
    return Ok();
  }
  SendPolicy policy;
  policy.registry = &registry_;
  policy.client_scheme = &scheme_;
  policy.user_agent = std::string(kRegistryUserAgent);
  policy.cancel = cancel;

  if (creds && !creds->identityToken.empty()) {
    Result<HttpResponse> r = SendRetrying(
        *transport_, clock_, RefreshTokenRequest(realm_, service_, creds->identityToken, grant.scopes), policy);
    if (!r) return Fail(r.error());
    if (r->status != 404) return AcceptTokenResponse(*r);
  }

  Result<Url> realm = ParseAbsoluteUrl(realm_);
  if (!realm) return Fail(realm.error());
  policy.authorize = [creds, realm_authority = realm->Authority()](const Url& url) -> std::string {
    if (!creds || url.Authority() != realm_authority) return "";
    return Authorization(*creds);
  };
  Result<HttpResponse> r = SendRetrying(*transport_, clock_, TokenRequest(*realm, service_, grant.scopes), policy);
  if (!r) return Fail(r.error());
  return AcceptTokenResponse(*r);
}

// Takes the token of a 200 answer, and its refresh token, if any, as the
// credentials of later fetches.
Result<void> RegistryClient::AcceptTokenResponse(const HttpResponse& response) {
  if (Result<void> ok = CheckResponse(response, {200}); !ok) return ok;
  Result<TokenAnswer> answer = ReadTokenResponse(response.body);
  if (!answer) return Fail(answer.error());
  std::unique_lock lock(mu_);
  token_ = std::move(answer->token);
  if (!answer->refresh_token.empty()) {
    credentials_ = RegistryCredentials{"", "", std::move(answer->refresh_token), ""};
  }
  return Ok();
}

TokenGrant RegistryClient::Grant() const {
  std::shared_lock lock(mu_);
  return TokenGrant{credentials_, scopes_};
}

void RegistryClient::SetToken(std::string token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
}

// Puts the scopes that `challenges` (WWW-Authenticate values) ask for and
// the client lacks in front of its scopes, in their order.
void RegistryClient::AddChallengedScopes(const std::vector<std::string>& challenges) {
  std::unique_lock lock(mu_);
  std::vector<std::string> fresh;
  for (const std::string& v : challenges) {
    std::optional<Challenge> c = ParseChallenge(v);
    if (!c) continue;
    auto scope = c->params.find("scope");
    if (scope != c->params.end() && !Contains(scopes_, scope->second) && !Contains(fresh, scope->second)) {
      fresh.push_back(scope->second);
    }
  }
  scopes_.insert(scopes_.begin(), fresh.begin(), fresh.end());
}

// Basic mode: the credentials, to the registry's host only. Bearer mode:
// the token, to the registry's host and port only.
std::string RegistryClient::RegistryAuthorization(const Url& url) const {
  std::shared_lock lock(mu_);
  if (!bearer_) {
    if (!credentials_ || url.Authority() != registry_) return "";
    return Authorization(*credentials_);
  }
  if (CanonicalHostPort(url.Authority(), url.scheme) == CanonicalHostPort(registry_, scheme_)) {
    return "Bearer " + token_;
  }
  return "";
}

SendPolicy RegistryClient::RegistryPolicy(const std::stop_token& cancel) const {
  SendPolicy p;
  p.registry = &registry_;
  p.client_scheme = &scheme_;
  p.user_agent = std::string(kRegistryUserAgent);
  p.authorize = [this](const Url& url) { return RegistryAuthorization(url); };
  p.cancel = cancel;
  return p;
}

// A bearer challenge of an answer 401 that asks for scopes the client lacks
// gets a new token with them, and the request is sent again.
Result<HttpResponse> RegistryClient::Send(const HttpRequest& request, const std::stop_token& cancel) {
  const SendPolicy policy = RegistryPolicy(cancel);
  Result<HttpResponse> r = SendRetrying(*transport_, clock_, request, policy);
  if (!r || !bearer_ || r->status != 401) return r;
  std::vector<std::string> challenges = r->HeaderValues("WWW-Authenticate");
  if (challenges.empty()) return r;
  AddChallengedScopes(challenges);
  if (Result<void> fetched = FetchToken(cancel); !fetched) return Fail(fetched.error());
  return SendRetrying(*transport_, clock_, request, policy);
}

Result<void> RegistryClient::RetryOperation(const std::function<Result<void>()>& operation,
                                            const std::stop_token& cancel) const {
  for (int run = 1;; ++run) {
    Result<void> r = operation();
    if (r || run == kMaxAttempts || !IsRetriable(r.error()) || cancel.stop_requested()) return r;
    if (!Wait(clock_, kOperationWaits[static_cast<size_t>(run - 1)], cancel)) return r;
  }
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (EqualFoldAscii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const HttpHeader& h : headers) {
    if (EqualFoldAscii(h.name, name)) values.push_back(h.value);
  }
  return values;
}

Result<std::shared_ptr<RegistryClient>> openRegistryClient(const ImageReference& ref) {
  return openRegistryClient(ref, RegistryClientOptions{});
}

Result<std::shared_ptr<RegistryClient>> openRegistryClient(const ImageReference& ref,
                                                           const RegistryClientOptions& options) {
  Result<TransportBounds> bounds =
      options.bounds ? Result<TransportBounds>(*options.bounds) : TransportBoundsFromProcess();
  if (!bounds) return Fail(bounds.error());
  Result<std::optional<RegistryCredentials>> creds =
      options.credentials ? options.credentials(ref) : resolveRegistryCredentials(ref);
  if (!creds) return Fail(creds.error());
  auto client = std::make_shared<RegistryClient>(
      ref.registry, std::move(*creds), CompleteClock(options.clock),
      std::make_unique<HttpTransport>(options.proxies ? *options.proxies : ProxyEnvironment::FromProcess(),
                                      TlsRoots::FromProcess(), *bounds));
  if (Result<void> opened = client->Open(ref, options.access, options.http_race_delay); !opened) {
    return Fail(opened.error());
  }
  return client;
}

std::string RegistryBaseUrl(const RegistryClient& client) { return client.BaseUrl(); }

Result<HttpResponse> Send(RegistryClient& client, HttpRequest request, std::stop_token cancel) {
  return client.Send(request, cancel);
}

Result<void> CheckResponse(const HttpResponse& response, std::span<const int> accepted) {
  if (Contains(accepted, response.status)) return Ok();
  std::vector<ErrorEntry> entries = ParseErrorBody(response.body);
  std::string detail;
  if (entries.size() == 1) {
    detail = EntryText(entries[0]);
  } else if (entries.size() > 1) {
    detail = "multiple errors returned: ";
    for (size_t i = 0; i < entries.size(); ++i) detail += (i ? "; " : "") + EntryText(entries[i]);
  } else {
    detail = "unexpected status code " + std::to_string(response.status) + " " +
             std::string(StatusText(response.status));
    if (!response.body.empty()) {
      detail += ": " + response.body;
    } else if (response.method == "HEAD") {
      detail += " (HEAD responses have no body, use GET for details)";
    }
  }
  Error e = MakeError(ErrorKind::kRegistry, response.method + " " + RedactUrl(response.url) + ": " + detail);
  e.http_status = response.status;
  for (const ErrorEntry& entry : entries) e.registry_codes.push_back(entry.code);
  return Fail(std::move(e));
}

bool IsRetriable(const Error& error) {
  if (const Error* e = FindKind(error, ErrorKind::kRegistry)) {
    if (e->registry_codes.empty()) return Contains(kRetriedErrorStatuses, e->http_status);
    return std::all_of(e->registry_codes.begin(), e->registry_codes.end(),
                       [](const std::string& code) { return Contains(kRetriedCodes, code); });
  }
  if (const Error* e = FindKind(error, ErrorKind::kTransport)) return e->temporary;
  return false;
}

Result<void> RetryOperation(RegistryClient& client, const std::function<Result<void>()>& operation,
                            std::stop_token cancel) {
  return client.RetryOperation(operation, cancel);
}

}  // namespace image
