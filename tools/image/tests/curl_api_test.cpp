// The libcurl wrapper: what a missing library and a refused option read.
#include "http/curl_api.h"

#include <gtest/gtest.h>

#include <string>

namespace image {
namespace {

// The expected text ends in the dynamic loader's own words for a missing file, so the test depends
// on the platform's loader as well as on the wrapper's prefix.
TEST(CurlApi, MissingLibraryNamesThePackage) {
  Result<CurlApi> api = LoadCurlLibrary("libcurl-absent.so.4");
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().message,
            "cannot load libcurl-absent.so.4 (install the Debian package libcurl4): libcurl-absent.so.4: cannot open "
            "shared object file: No such file or directory");
}

// The accepted call comes first: it shows that the library knows the option, so the later failure
// can only come from the value "http,nosuch". The text after the colon is libcurl's.
TEST(CurlApi, RefusedOptionIsAnErrorNamingIt) {
  Result<const CurlApi*> api = LoadCurl();
  ASSERT_TRUE(api.has_value()) << api.error().message;
  Result<CurlEasy> easy = CurlEasy::Create(**api);
  ASSERT_TRUE(easy.has_value()) << easy.error().message;
  EXPECT_TRUE(easy->Set(IMAGE_CURL_OPTION(CURLOPT_PROTOCOLS_STR), "http,https").has_value());
  Result<void> refused = easy->Set(IMAGE_CURL_OPTION(CURLOPT_PROTOCOLS_STR), "http,nosuch");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "set CURLOPT_PROTOCOLS_STR: Unsupported protocol");
}

}  // namespace
}  // namespace image
