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

}  // namespace
}  // namespace image
