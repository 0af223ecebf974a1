/*
 * Splits URL text into the parts of a Url, writes them back, resolves references, and turns
 * queries into name and value pairs and back. URL text enters through ParseUrlReference;
 * ResolveUrl, AddQueryParameter and the text form of RedactUrl then change the parsed Url and end
 * in FormatUrl. Path, query and fragment keep their escapes, so decoding happens just in
 * ParseQuery. The has_ flags, not emptiness, record whether a part was written, which lets "a?"
 * and "a" survive a round trip as different texts.
 */
#include "http/http_url.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "http/host_port.h"

namespace image {
namespace {

// An authority's host and port: the port, when written, is all digits.
constexpr HostPortRules kAuthorityRules = {.digits_only_port = true};

Error ParseError(std::string_view text, std::string_view reason) {
  return MakeError("parse " + Quote(text) + ": " + std::string(reason));
}
Error ParseError(std::string_view text, const Error& cause) { return Wrap("parse " + Quote(text) + ": ", cause); }

// Decodes one query component; false on a malformed escape.
bool QueryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the component: with "a%4" i is 1 and i + 2 equals the size 3,
      // so the escape is cut short and decoding fails.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Works on a copy that shrinks from the front while finished segments gather in output. For
  // "/a/b/../c" output grows to "/a/b", the "/../" step cuts it to "/a" and leaves "/c", and the
  // result is "/a/c".
  std::string input(in);
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Dropping three characters keeps the slash that starts the next segment. The last segment
      // of output goes with its slash; with nothing left to drop, a surplus ".." has no effect, so
      // "/../x" becomes "/x".
      input = input == "/.." ? "/" : input.substr(3);
      size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // A segment moves together with its leading slash, so the search starts after that slash;
      // starting at 0 would find it again and move nothing, and the loop would not end.
      size_t start = input[0] == '/' ? 1 : 0;
      size_t next = input.find('/', start);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

}  // namespace

bool IsUrlScheme(std::string_view s) {
  if (s.empty() || !IsAsciiLetter(s[0])) return false;
  for (char c : s) {
    if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string Url::Authority() const { return has_port ? host + ":" + port : host; }

Result<Url> ParseUrlReference(std::string_view text) {
  Url url;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return Fail(ParseError(text, "invalid character in URL"));
    }
  }
  std::string_view rest = text;
  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" before any "/?#".
  size_t colon = rest.find(':');
  size_t delim = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && (delim == std::string_view::npos || colon < delim)) {
    if (!IsUrlScheme(rest.substr(0, colon))) {
      return Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
    url.scheme = LowerAscii(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  // The fragment is cut first because it may hold a "?": "p#a?b" has fragment "a?b" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    url.has_authority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_userinfo = true;
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    Result<HostPort> split = SplitHostPort(authority, kAuthorityRules);
    if (!split) return Fail(ParseError(text, split.error()));
    url.host = std::string(split->host);
    url.has_port = split->has_port;
    url.port = std::string(split->port);
  }
  url.path = std::string(rest);
  return url;
}

Result<Url> ParseAbsoluteUrl(std::string_view text) {
  Result<Url> url = ParseUrlReference(text);
  if (!url) return url;
  if (url->scheme.empty()) return Fail(ParseError(text, "missing protocol scheme"));
  if (!url->has_authority || url->host.empty()) return Fail(ParseError(text, "missing host"));
  return url;
}

std::string FormatUrl(const Url& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (url.has_userinfo) out += url.userinfo + "@";
    out += url.Authority();
  } else if (url.path.starts_with("//")) {
    // Without an authority a path beginning with "//" would read as one:
    // write an empty authority before it.
    out += "//";
  }
  out += url.path;
  if (url.has_query) out += "?" + url.query;
  if (url.has_fragment) out += "#" + url.fragment;
  return out;
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string CanonicalHostPort(std::string_view authority, std::string_view scheme) {
  // These rules accept every text.
  HostPort split = SplitHostPort(authority, {.lenient_brackets = true}).value_or(HostPort{authority, {}, false});
  std::string result(split.host);
  result += ':';
  // For https both "h" and "h:" become "h:443". A scheme without a default port leaves the result
  // ending in a colon.
  result += split.port.empty() ? DefaultPort(scheme) : split.port;
  return result;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
  } else {
    if (ref.has_authority) {
      t = ref;
      t.path = RemoveDotSegments(ref.path);
    } else {
      t = base;
      if (ref.path.empty()) {
        t.path = base.path;
        if (ref.has_query) {
          t.has_query = true;
          t.query = ref.query;
        }
      } else {
        if (ref.path.starts_with("/")) {
          t.path = RemoveDotSegments(ref.path);
        } else {
          std::string merged;
          if (base.has_authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            size_t last = base.path.rfind('/');
            // Keeps the base path up to its last slash: "/a/b" and "c" merge to "/a/c".
            merged = (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) + ref.path;
          }
          t.path = RemoveDotSegments(merged);
        }
        // Once the reference names a path the base query no longer applies, even when the
        // reference has none.
        t.has_query = ref.has_query;
        t.query = ref.query;
      }
    }
    t.scheme = base.scheme;
  }
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams params;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first "=", so "a=b=c" has the value "b=c"; a bare "a" gets an empty value, and
    // EncodeQuery later writes it as "a=".
    size_t eq = pair.find('=');
    std::string name;
    std::string value;
    if (!QueryUnescape(pair.substr(0, eq), name)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), value)) continue;
    params.emplace_back(std::move(name), std::move(value));
  }
  return params;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The unsigned byte keeps both table indexes within 0 to 15: 0xC3 gives 12 and 3, written
      // "%C3".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHexDigits[b >> 4];
      out += kUpperHexDigits[b & 15];
    }
  }
  return out;
}

std::string EncodeQuery(QueryParams params) {
  // Equal names keep their given order, so "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

std::string RedactUrl(const Url& url) {
  static constexpr std::array<std::string_view, 7> kKept = {"scope", "service", "mount", "from",
                                                           "digest", "n", "last"};
  Url shown = url;
  if (shown.has_userinfo) {
    if (size_t colon = shown.userinfo.find(':'); colon != std::string::npos) {
      shown.userinfo = shown.userinfo.substr(0, colon) + ":xxxxx";
    }
  }
  if (shown.has_query) {
    QueryParams params = ParseQuery(shown.query);
    for (auto& [name, value] : params) {
      if (std::find(kKept.begin(), kKept.end(), name) == kKept.end()) value = "REDACTED";
    }
    shown.query = EncodeQuery(std::move(params));
    shown.has_query = !shown.query.empty();
  }
  shown.has_fragment = false;
  return FormatUrl(shown);
}

std::string RedactUrl(std::string_view url) {
  Result<Url> u = ParseUrlReference(url);
  if (!u) return std::string(url);
  return RedactUrl(*u);
}

Result<std::string> ResolveUrl(std::string_view base, std::string_view ref) {
  Result<Url> b = ParseAbsoluteUrl(base);
  if (!b) return Fail(b.error());
  Result<Url> r = ParseUrlReference(ref);
  if (!r) return Fail(r.error());
  Url resolved = ResolveReference(*b, *r);
  resolved.has_fragment = false;
  return FormatUrl(resolved);
}

std::string AddQueryParameter(std::string_view url, std::string_view name, std::string_view value) {
  Result<Url> u = ParseUrlReference(url);
  if (!u) return std::string(url) + (url.find('?') == std::string_view::npos ? "?" : "&") + QueryEscape(name) +
                  "=" + QueryEscape(value);
  QueryParams params = u->has_query ? ParseQuery(u->query) : QueryParams{};
  // Adds a pair even when the name exists already; the stable sort puts it after its namesakes.
  // Pairs that ParseQuery could not decode are gone from the rewritten query.
  params.emplace_back(name, value);
  u->query = EncodeQuery(std::move(params));
  u->has_query = true;
  return FormatUrl(*u);
}

}  // namespace image
