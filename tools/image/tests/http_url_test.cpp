// URL helpers on texts: resolution of Location values, an added query
// parameter, and the redaction of URLs in messages.
#include "http/http_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace image {
namespace {

TEST(Urls, ResolveAndAddQuery) {
  struct Case {
    std::string base, ref, want;
  };
  const std::vector<Case> resolve = {
      {"http://r:5000/v2/a/blobs/uploads/", "/v2/a/blobs/uploads/u1?_state=x", "http://r:5000/v2/a/blobs/uploads/u1?_state=x"},
      {"http://r:5000/v2/a/blobs/uploads/", "u2", "http://r:5000/v2/a/blobs/uploads/u2"},
      {"http://r:5000/v2/a/b", "../c/./d", "http://r:5000/v2/c/d"},
      {"http://r:5000/v2/a?q=1", "?z=2", "http://r:5000/v2/a?z=2"},
      {"https://r/v2/a", "//s3.example:443/bucket/x#frag", "https://s3.example:443/bucket/x"},
      {"https://r/v2/a", "HTTP://Other/x", "http://Other/x"},
      // No authority, and a path that dot segments leave beginning with
      // "//": written with an empty authority, so that the text names no
      // host (written plainly it would name evil.example).
      {"https://r/v2/a", "http:/..//evil.example/x", "http:////evil.example/x"},
  };
  for (const Case& c : resolve) {
    SCOPED_TRACE(c.ref);
    auto got = ResolveUrl(c.base, c.ref);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  Result<Url> hostless = ParseAbsoluteUrl("http:////evil.example/x");
  ASSERT_FALSE(hostless.has_value());
  auto bad = ResolveUrl("http://r/v2/", "http://r:port/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "parse \"http://r:port/x\": invalid port \"port\" after host");

  EXPECT_EQ(AddQueryParameter("http://r/v2/a/blobs/uploads/u?_state=b+c&a=%2F", "digest", "sha256:ab"),
            "http://r/v2/a/blobs/uploads/u?_state=b+c&a=%2F&digest=sha256%3Aab");
  EXPECT_EQ(AddQueryParameter("http://r/u", "digest", "sha256:ab"), "http://r/u?digest=sha256%3Aab");
}

TEST(RedactUrl, HidesPasswordsAndQueryValuesButTheKeptOnes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://r.io/v2/a/blobs/uploads/u?_state=abc&digest=sha256%3Aab&n=3#frag",
       "https://r.io/v2/a/blobs/uploads/u?_state=REDACTED&digest=sha256%3Aab&n=3"},
      {"https://r.io/t?token=t&scope=a&service=b&mount=c&from=d&last=e",
       "https://r.io/t?from=d&last=e&mount=c&scope=a&service=b&token=REDACTED"},
      {"https://bob:hunter2@r.io/v2/", "https://bob:xxxxx@r.io/v2/"},
      {"https://bob@r.io/v2/", "https://bob@r.io/v2/"},
      {"/v2/a/blobs/uploads/u?sig=s", "/v2/a/blobs/uploads/u?sig=REDACTED"},
      {"https://r.io/v2/?", "https://r.io/v2/"},
      // Not a URL reference: shown as it is.
      {"http://r:port/x?sig=s", "http://r:port/x?sig=s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactUrl(c.text), c.want);
    if (Result<Url> url = ParseUrlReference(c.text)) {
      EXPECT_EQ(RedactUrl(*url), c.want);
    }
  }
}

}  // namespace
}  // namespace image
