// URL reading, writing and resolution, the query form encoding, and the
// helpers on URL texts (resolution, an added query parameter, redaction).
// The input holds up to four lines: a base URL, a reference, and a query
// parameter's name and value.
//
// Properties:
// - a URL reference that parses is written back as its text (the scheme in
//   lower case), and the written text parses to the same URL;
// - ParseAbsoluteUrl accepts exactly the references with a scheme and a host;
// - a refusal names the text;
// - resolution against an absolute base gives a URL that parses and is
//   written back as itself, with the base's or the reference's scheme, no
//   fragment, the base's authority unless the reference names one, no "."
//   or ".." segment in a path it computed, and for a reference without path
//   the base's path and the reference's query, else the base's;
// - the form encoding reads back by ParseQuery as the pairs in name order;
// - AddQueryParameter adds the pair and keeps everything but the query;
// - RedactUrl keeps the URL's parts, drops the fragment, masks a password
//   and shows every query value but those of the kept names as REDACTED.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "http/http_url.h"

namespace image::fuzzing {
namespace {

bool SameAuthority(const Url& a, const Url& b) {
  return a.has_authority == b.has_authority && a.has_userinfo == b.has_userinfo && a.userinfo == b.userinfo &&
         a.host == b.host && a.has_port == b.has_port && a.port == b.port;
}

bool SameUrl(const Url& a, const Url& b) {
  return a.scheme == b.scheme && SameAuthority(a, b) && a.path == b.path && a.has_query == b.has_query &&
         a.query == b.query && a.has_fragment == b.has_fragment && a.fragment == b.fragment;
}

QueryParams SortedByName(QueryParams params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return params;
}

bool HasDotSegment(std::string_view path) {
  for (const std::string& segment : SplitAll(path, '/')) {
    if (segment == "." || segment == "..") return true;
  }
  return false;
}

// Parses `text`, checks the reading and writing properties, and returns the URL.
std::optional<Url> CheckParse(std::string_view text) {
  const Result<Url> url = ParseUrlReference(text);
  const Result<Url> absolute = ParseAbsoluteUrl(text);
  if (!url) {
    Check(url.error().message.starts_with("parse " + Quote(text) + ": "), "refusal names the text",
          url.error().message);
    Check(!absolute, "an absolute URL is a URL reference");
    return std::nullopt;
  }
  Check(absolute.has_value() == (!url->scheme.empty() && url->has_authority && !url->host.empty()),
        "ParseAbsoluteUrl accepts exactly the references with a scheme and a host", text);
  if (!absolute) {
    Check(absolute.error().message.starts_with("parse " + Quote(text) + ": "), "refusal names the text");
  }
  std::string expected(text);
  if (!url->scheme.empty()) expected = url->scheme + ":" + expected.substr(url->scheme.size() + 1);
  const std::string written = FormatUrl(*url);
  Check(written == expected, "a URL is written back as its text", written);
  const Result<Url> again = ParseUrlReference(written);
  Check(again.has_value() && SameUrl(*again, *url), "the written text parses to the same URL", written);
  return *url;
}

void CheckResolution(std::string_view base_text, const Url& ref, std::string_view ref_text) {
  const Result<Url> base = ParseAbsoluteUrl(base_text);
  const Result<std::string> resolved = ResolveUrl(base_text, ref_text);
  if (!base) {
    Check(!resolved, "no resolution against a malformed base");
    return;
  }
  Check(resolved.has_value(), "a reference resolves against an absolute base");
  const Result<Url> url = ParseUrlReference(*resolved);
  Check(url.has_value(), "a resolved URL parses", *resolved);
  Check(FormatUrl(*url) == *resolved, "a resolved URL is written back as itself", *resolved);
  Check(url->scheme == (ref.scheme.empty() ? base->scheme : ref.scheme), "resolved scheme", *resolved);
  Check(!url->has_fragment, "a resolved URL has no fragment", *resolved);
  if (ref.scheme.empty() && !ref.has_authority) {
    Check(SameAuthority(*url, *base), "a reference without authority keeps the base's", *resolved);
    if (ref.path.empty()) {
      Check(url->path == base->path, "a reference without path keeps the base's path", *resolved);
      const Url& query_from = ref.has_query ? ref : *base;
      Check(url->has_query == query_from.has_query && url->query == query_from.query, "resolved query",
            *resolved);
      return;
    }
  }
  Check(!HasDotSegment(url->path), "a computed path has no dot segments", *resolved);
}

void CheckQueryEncoding(QueryParams params) {
  const std::string encoded = EncodeQuery(params);
  for (char c : encoded) {
    Check(IsAsciiAlnum(c) || std::string_view("-_.~+%=&").find(c) != std::string_view::npos,
          "the form encoding uses only safe characters", encoded);
  }
  const QueryParams read = ParseQuery(encoded);
  Check(read == SortedByName(std::move(params)), "the form encoding reads back in name order", encoded);
}

void CheckAddQueryParameter(std::string_view text, const std::optional<Url>& url, std::string_view name,
                            std::string_view value) {
  const std::string added = AddQueryParameter(text, name, value);
  if (!url) {
    Check(added.starts_with(text), "a parameter added to a malformed URL is appended", added);
    return;
  }
  const Result<Url> result = ParseUrlReference(added);
  Check(result.has_value(), "a URL with an added parameter parses", added);
  Url unchanged = *result;
  unchanged.has_query = url->has_query;
  unchanged.query = url->query;
  Check(SameUrl(unchanged, *url), "adding a parameter changes only the query", added);
  QueryParams expected = url->has_query ? ParseQuery(url->query) : QueryParams{};
  expected.emplace_back(name, value);
  Check(result->has_query && ParseQuery(result->query) == SortedByName(std::move(expected)),
        "the added parameter joins the others in name order", added);
}

void CheckRedaction(std::string_view text, const std::optional<Url>& url) {
  static constexpr std::string_view kKept[] = {"scope", "service", "mount", "from", "digest", "n", "last"};
  const std::string redacted = RedactUrl(text);
  if (!url) {
    Check(redacted == text, "a malformed URL is shown as it is", redacted);
    return;
  }
  const Result<Url> shown = ParseUrlReference(redacted);
  Check(shown.has_value(), "a redacted URL parses", redacted);
  Check(!shown->has_fragment, "a redacted URL has no fragment", redacted);
  Check(shown->scheme == url->scheme && shown->host == url->host && shown->has_port == url->has_port &&
            shown->port == url->port && shown->path == url->path && shown->has_userinfo == url->has_userinfo,
        "redaction keeps the URL's parts", redacted);
  const size_t colon = url->userinfo.find(':');
  Check(shown->userinfo == (colon == std::string::npos ? url->userinfo : url->userinfo.substr(0, colon) + ":xxxxx"),
        "redaction masks the password", redacted);
  const QueryParams original = url->has_query ? ParseQuery(url->query) : QueryParams{};
  const QueryParams params = shown->has_query ? ParseQuery(shown->query) : QueryParams{};
  Check(params.size() == original.size(), "redaction keeps every parameter", redacted);
  for (const auto& [name, value] : params) {
    const bool kept = std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept);
    Check(kept || value == "REDACTED", "redaction hides the values of other parameters", redacted);
  }
}

void Run(InputReader in) {
  const std::string_view base_text = in.Piece('\n');
  const std::string_view ref_text = in.Piece('\n');
  const std::string_view name = in.Piece('\n');
  const std::string_view value = in.Rest();

  const std::optional<Url> base = CheckParse(base_text);
  const std::optional<Url> ref = CheckParse(ref_text);
  if (ref) {
    CheckResolution(base_text, *ref, ref_text);
  } else {
    Check(!ResolveUrl(base_text, ref_text), "a malformed reference does not resolve");
  }
  QueryParams params = ParseQuery(ref_text);
  params.emplace_back(name, value);
  CheckQueryEncoding(std::move(params));
  CheckAddQueryParameter(base_text, base, name, value);
  CheckRedaction(base_text, base);
  (void)CanonicalHostPort(base_text, name);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(image::fuzzing::InputReader(data, size));
  return 0;
}
