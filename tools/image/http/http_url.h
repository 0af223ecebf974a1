// URL handling for the registry client: a small RFC 3986 reader and writer,
// reference resolution for Location headers, the form encoding of queries,
// and the redaction used in messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace image {

struct Url {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;
  std::string host;  // as written; an IPv6 literal keeps its brackets
  bool has_port = false;
  std::string port;  // digits, possibly empty
  std::string path;  // as written (escapes kept)
  bool has_query = false;
  std::string query;  // raw, without "?"
  bool has_fragment = false;
  std::string fragment;

  /// host, plus ":" and the port when one is written.
  std::string Authority() const;
};

/// Whether `s` is a URL scheme: a letter, then letters, digits, "+", "-"
/// and ".".
bool IsUrlScheme(std::string_view s);

/// Reads a URI reference (absolute or relative).
/// Error: "parse %q: <reason>".
Result<Url> ParseUrlReference(std::string_view text);
/// Reads an absolute URL with a scheme and a host.
/// Error: "parse %q: <reason>".
Result<Url> ParseAbsoluteUrl(std::string_view text);

std::string FormatUrl(const Url& url);

/// The port a URL of `scheme` uses when it names none: "443" for "https",
/// "80" for "http", "" for any other scheme.
std::string_view DefaultPort(std::string_view scheme);

/// `authority` as host:port, the port defaulting to 443 for "https" and 80
/// for "http" when none (or an empty one) is written.
std::string CanonicalHostPort(std::string_view authority, std::string_view scheme);

/// RFC 3986 section 5.2 resolution of `ref` against `base`.
Url ResolveReference(const Url& base, const Url& ref);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

/// Splits a raw query at "&" and decodes names and values ("+" is a blank);
/// pairs with malformed escapes are dropped.
QueryParams ParseQuery(std::string_view raw);
/// The standard form encoding: names sorted (stably), "name=value" joined
/// by "&", everything but letters, digits and "-_.~" escaped, blank as "+".
std::string EncodeQuery(QueryParams params);
/// Escapes one query component as EncodeQuery does.
std::string QueryEscape(std::string_view s);

/// Resolves `ref` (a Location header's value) against the absolute URL `base`
/// (RFC 3986 reference resolution), without a fragment. Error: "parse %q:
/// ..." for malformed input.
Result<std::string> ResolveUrl(std::string_view base, std::string_view ref);

/// `url` with `name`=`value` added to its query, the query written again in
/// the standard form encoding with names in sorted order. A text that does
/// not read as a URL reference gets "?" or "&" and the escaped pair appended.
std::string AddQueryParameter(std::string_view url, std::string_view name, std::string_view value);

/// `url` as shown in messages: values of query parameters other than scope,
/// service, mount, from, digest, n and last replaced by "REDACTED" (names
/// sorted), a password in the user information masked, the fragment left
/// out.
std::string RedactUrl(const Url& url);
/// The same for a URL text; a text that does not read as a URL reference is
/// shown as it is.
std::string RedactUrl(std::string_view url);

}  // namespace image
