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
    if (policy.client_scheme != nullptr &&
        CanonicalHostPort(url->Authority(), *policy.client_scheme) ==
            CanonicalHostPort(*policy.registry, *policy.client_scheme)) {
      url->scheme = *policy.client_scheme;
    }
    url_text = FormatUrl(*url);
    TransportRequest hop;
    hop.method = method;
    hop.url = url_text;
    hop.headers = headers;
    bool downgraded = been_on_https && url->scheme != "https";
    been_on_https = been_on_https || url->scheme == "https";
    if (policy.authorize && !downgraded) {
      if (std::string auth = policy.authorize(*url); !auth.empty()) hop.headers.push_back({"Authorization", auth});
    }
    hop.body = body ? &*body : nullptr;
    hop.user_agent = policy.user_agent;
    hop.cancel = policy.cancel;
    Result<TransportResponse> got = transport.Perform(hop);
    if (!got) return Fail(got.error());

    HttpResponse response;
    response.status = got->status;
    response.headers = std::move(got->headers);
    response.body = std::move(got->body);
    response.method = method;
    response.url = url_text;
    response.content_length = ParseContentLength(response.Header("Content-Length"));
    int s = response.status;
    std::optional<std::string> location = response.Header("Location");
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && location) {
      Result<Url> ref = ParseUrlReference(*location);
      if (!ref) return Fail(TransportError(method, url_text, ref.error(), false));
      Url next = ResolveReference(*url, *ref);
      next.has_fragment = false;
      std::string next_text = FormatUrl(next);
      if (redirects == kMaxRedirects) {
        return Fail(TransportError(method, next_text, "stopped after 10 redirects", false));
      }
      url_text = next_text;
      if (s != 307 && s != 308) {
        if (method != "HEAD") method = "GET";
        body.reset();
        std::erase_if(headers, [](const HttpHeader& h) {
          return EqualFoldAscii(h.name, "Content-Type") || EqualFoldAscii(h.name, "Content-Length");
        });
      }
      continue;
    }
    return response;
  }
}

// The request-level retry around Exchange.
Result<HttpResponse> SendRetrying(HttpTransport& transport, const RetryClock& clock, const HttpRequest& request,
                                  const SendPolicy& policy) {
  bool retry = !request.in_retried_operation;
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

}  // namespace

class RegistryClient {
 public:
  std::string registry;
  std::string scheme;
  bool bearer = false;
  std::string realm;
  std::string service;
  RetryClock clock;
  std::unique_ptr<HttpTransport> transport;

  // Token state, and the credentials that token fetches use.
  mutable std::shared_mutex mu;
  std::optional<RegistryCredentials> credentials;
  std::vector<std::string> scopes;
  std::string token;

  SendPolicy RegistryPolicy() {
    SendPolicy p;
    p.registry = &registry;
    p.client_scheme = &scheme;
    p.user_agent = std::string(kRegistryUserAgent);
    p.authorize = [this](const Url& url) { return RegistryAuthorization(url); };
    return p;
  }

  // API version checks that lost the race: stopped when they lost, so they
  // end at once without anyone waiting for them; joined here, before the
  // transport and clock they use go away.
  std::vector<std::jthread> race_losers;

  std::string RegistryAuthorization(const Url& url) const {
    std::shared_lock lock(mu);
    if (!bearer) {
      if (!credentials || url.Authority() != registry) return "";
      return Authorization(*credentials);
    }
    if (CanonicalHostPort(url.Authority(), url.scheme) == CanonicalHostPort(registry, scheme)) {
      return "Bearer " + token;
    }
    return "";
  }
};

namespace {

Result<void> StoreTokenResponse(RegistryClient& c, const HttpResponse& response) {
  static constexpr std::string_view kMembers[] = {"token", "access_token", "refresh_token"};
  std::string token, access_token, refresh_token;
  Result<void> decoded = json::Decode(response.body, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kMembers, [&](size_t i) {
      d.ReadString(i == 0 ? token : i == 1 ? access_token : refresh_token);
    });
  });
  if (!decoded) return decoded;
  if (!access_token.empty()) token = access_token;
  if (token.empty()) {
    // The body is shown, but never a refresh token it may carry.
    std::string shown = response.body;
    if (!refresh_token.empty()) {
      for (size_t at = shown.find(refresh_token); at != std::string::npos;
           at = shown.find(refresh_token, at + 8)) {
        shown.replace(at, refresh_token.size(), "REDACTED");
      }
    }
    return Fail("no token in bearer response:\n" + shown);
  }
  std::unique_lock lock(c.mu);
  c.token = std::move(token);
  if (!refresh_token.empty()) c.credentials = RegistryCredentials{"", "", refresh_token, ""};
  return Ok();
}

Result<void> FetchToken(RegistryClient& c, const std::stop_token& cancel) {
  std::optional<RegistryCredentials> creds;
  std::vector<std::string> scopes;
  {
    std::shared_lock lock(c.mu);
    creds = c.credentials;
    scopes = c.scopes;
  }
  if (creds && !creds->registryToken.empty()) {
    std::unique_lock lock(c.mu);
    c.token = creds->registryToken;
    return Ok();
  }
  SendPolicy policy;
  policy.registry = &c.registry;
  policy.client_scheme = &c.scheme;
  policy.user_agent = std::string(kRegistryUserAgent);
  policy.cancel = cancel;

  if (creds && !creds->identityToken.empty()) {
    std::string joined;
    for (const std::string& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    QueryParams form = {{"scope", joined},
                        {"client_id", std::string(kRegistryClientId)},
                        {"grant_type", "refresh_token"},
                        {"refresh_token", creds->identityToken}};
    if (!c.service.empty()) form.emplace_back("service", c.service);
    HttpRequest post;
    post.method = "POST";
    post.url = c.realm;
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    post.body = StringBody(EncodeQuery(std::move(form)));
    Result<HttpResponse> r = SendRetrying(*c.transport, c.clock, post, policy);
    if (!r) return Fail(r.error());
    if (r->status != 404) {
      if (Result<void> ok = CheckResponse(*r, {200}); !ok) return ok;
      return StoreTokenResponse(c, *r);
    }
  }

  Result<Url> realm = ParseAbsoluteUrl(c.realm);
  if (!realm) return Fail(realm.error());
  QueryParams query = realm->has_query ? ParseQuery(realm->query) : QueryParams{};
  for (const std::string& s : scopes) query.emplace_back("scope", s);
  query.emplace_back("service", c.service);
  realm->query = EncodeQuery(std::move(query));
  realm->has_query = true;
  HttpRequest get;
  get.method = "GET";
  get.url = FormatUrl(*realm);
  std::string realm_authority = realm->Authority();
  policy.authorize = [creds, realm_authority](const Url& url) -> std::string {
    if (!creds || url.Authority() != realm_authority) return "";
    return Authorization(*creds);
  };
  Result<HttpResponse> r = SendRetrying(*c.transport, c.clock, get, policy);
  if (!r) return Fail(r.error());
  if (Result<void> ok = CheckResponse(*r, {200}); !ok) return ok;
  return StoreTokenResponse(c, *r);
}

// One API version check over `scheme`.
Result<HttpResponse> CheckApi(HttpTransport& transport, const RetryClock& clock, const std::string& scheme,
                              const std::string& registry, const std::stop_token& cancel) {
  HttpRequest request;
  request.method = "GET";
  request.url = scheme + "://" + registry + "/v2/";
  SendPolicy policy;
  policy.cancel = cancel;
  Result<HttpResponse> r = SendRetrying(transport, clock, request, policy);
  if (!r) return r;
  if (Result<void> ok = CheckResponse(*r, {200, 401}); !ok) return Fail(ok.error());
  return r;
}

struct CheckOutcome {
  std::string scheme;
  HttpResponse response;
};

// The results of the two checks of a race, shared with the threads that
// run them so that a loser can end after the race has been decided.
struct RaceResults {
  std::mutex mu;
  std::condition_variable_any changed;
  std::optional<Result<HttpResponse>> https, http;
};

// The check over HTTPS, raced against plain HTTP for candidates. The loser
// is stopped as soon as the race is decided and not waited for: its thread
// is left in `client.race_losers`.
Result<CheckOutcome> CheckRegistry(RegistryClient& client, std::chrono::milliseconds http_delay) {
  HttpTransport& transport = *client.transport;
  const RetryClock& clock = client.clock;
  const std::string& registry = client.registry;
  if (!IsPlainHttpCandidate(registry)) {
    Result<HttpResponse> r = CheckApi(transport, clock, "https", registry, {});
    if (!r) return Fail(r.error());
    return CheckOutcome{"https", std::move(*r)};
  }
  auto results = std::make_shared<RaceResults>();
  std::jthread https_check([results, &transport, &clock, &registry](std::stop_token stop) {
    Result<HttpResponse> r = CheckApi(transport, clock, "https", registry, stop);
    std::lock_guard lock(results->mu);
    results->https = std::move(r);
    results->changed.notify_all();
  });
  std::jthread http_check([results, &transport, &clock, &registry, http_delay](std::stop_token stop) {
    {
      std::unique_lock lock(results->mu);
      results->changed.wait_for(lock, stop, http_delay, [&] { return results->https.has_value(); });
      if (stop.stop_requested() || (results->https && results->https->has_value())) return;  // HTTPS won
    }
    Result<HttpResponse> r = CheckApi(transport, clock, "http", registry, stop);
    std::lock_guard lock(results->mu);
    results->http = std::move(r);
    results->changed.notify_all();
  });
  std::optional<Result<CheckOutcome>> outcome;
  {
    std::unique_lock lock(results->mu);
    std::optional<Result<HttpResponse>>& https = results->https;
    std::optional<Result<HttpResponse>>& http = results->http;
    results->changed.wait(lock, [&] { return (https && *https) || (http && *http) || (https && http); });
    if (https && *https) {
      outcome = CheckOutcome{"https", std::move(**https)};
    } else if (http && *http) {
      outcome = CheckOutcome{"http", std::move(**http)};
    } else {
      outcome = Fail(https->error().message + "; " + http->error().message);
    }
  }
  https_check.request_stop();
  http_check.request_stop();
  client.race_losers.push_back(std::move(https_check));
  client.race_losers.push_back(std::move(http_check));
  return std::move(*outcome);
}

}  // namespace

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
  Result<std::optional<RegistryCredentials>> creds =
      options.credentials ? options.credentials(ref) : resolveRegistryCredentials(ref);
  if (!creds) return Fail(creds.error());

  auto client = std::make_shared<RegistryClient>();
  client->registry = ref.registry;
  client->credentials = std::move(*creds);
  client->clock = CompleteClock(options.clock);
  client->transport = options.proxies ? std::make_unique<HttpTransport>(*options.proxies, TlsRoots::FromProcess())
                                      : std::make_unique<HttpTransport>();

  Result<CheckOutcome> check = CheckRegistry(*client, options.http_race_delay);
  if (!check) return Fail(check.error());
  client->scheme = check->scheme;
  if (check->response.status != 401) return client;

  Challenge challenge = PickChallenge(check->response.HeaderValues("WWW-Authenticate"));
  if (challenge.scheme != "bearer") return client;
  auto realm = challenge.params.find("realm");
  if (realm == challenge.params.end()) {
    return Fail("malformed www-authenticate, missing realm: " + FormatChallengeParams(challenge.params));
  }
  client->bearer = true;
  client->realm = realm->second;
  if (auto service = challenge.params.find("service"); service != challenge.params.end()) {
    client->service = service->second;
  }
  client->scopes = {PushScope(ref)};
  if (Result<void> fetched = FetchToken(*client, {}); !fetched) return Fail(fetched.error());
  return client;
}

std::string RegistryBaseUrl(const RegistryClient& client) { return client.scheme + "://" + client.registry; }

Result<HttpResponse> Send(RegistryClient& client, HttpRequest request, std::stop_token cancel) {
  SendPolicy policy = client.RegistryPolicy();
  policy.cancel = cancel;
  Result<HttpResponse> r = SendRetrying(*client.transport, client.clock, request, policy);
  if (!r || !client.bearer || r->status != 401) return r;
  std::vector<std::string> values = r->HeaderValues("WWW-Authenticate");
  if (values.empty()) return r;
  {
    std::unique_lock lock(client.mu);
    std::vector<std::string> fresh;
    for (const std::string& v : values) {
      std::optional<Challenge> c = ParseChallenge(v);
      if (!c) continue;
      auto scope = c->params.find("scope");
      if (scope != c->params.end() && !Contains(client.scopes, scope->second) && !Contains(fresh, scope->second)) {
        fresh.push_back(scope->second);
      }
    }
    client.scopes.insert(client.scopes.begin(), fresh.begin(), fresh.end());
  }
  if (Result<void> fetched = FetchToken(client, cancel); !fetched) return Fail(fetched.error());
  return SendRetrying(*client.transport, client.clock, request, policy);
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
  for (const Error* e = &error; e != nullptr; e = e->cause.get()) {
    if (e->kind == ErrorKind::kRegistry) {
      if (e->registry_codes.empty()) return Contains(kRetriedErrorStatuses, e->http_status);
      return std::all_of(e->registry_codes.begin(), e->registry_codes.end(),
                         [](const std::string& code) { return Contains(kRetriedCodes, code); });
    }
    if (e->kind == ErrorKind::kTransport) return e->temporary;
  }
  return false;
}

Result<void> RetryOperation(RegistryClient& client, const std::function<Result<void>()>& operation,
                            std::stop_token cancel) {
  for (int run = 1;; ++run) {
    Result<void> r = operation();
    if (r || run == kMaxAttempts || !IsRetriable(r.error()) || cancel.stop_requested()) return r;
    if (!Wait(client.clock, kOperationWaits[static_cast<size_t>(run - 1)], cancel)) return r;
  }
}

}  // namespace image
