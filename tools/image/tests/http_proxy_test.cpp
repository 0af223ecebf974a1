// The proxy of a request: the proxy variables of the environment, and the
// NO_PROXY rules.
#include "http/http_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_url.h"
#include "test_support.h"

namespace image::testing {
namespace {

// An upper-case variable wins only if it has a value: HTTPS_PROXY hides its lower-case form, while
// the empty HTTP_PROXY lets http_proxy supply "lower:2".
TEST(Proxies, EnvironmentPrefersUpperCaseForms) {
  ScopedEnv scoped({"HTTPS_PROXY=upper:1", "https_proxy=lower:1", "HTTP_PROXY=", "http_proxy=lower:2", "NO_PROXY",
                    "no_proxy=.internal"});
  ProxyEnvironment env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.https_proxy, "upper:1");
  EXPECT_EQ(env.http_proxy, "lower:2");
  EXPECT_EQ(env.no_proxy, ".internal");
}

TEST(Proxies, ChoiceFollowsEnvironmentRules) {
  struct Case {
    std::string url;
    ProxyEnvironment env;
    // Empty means that the request goes direct.
    std::string want;
  };
  const ProxyEnvironment both{"https://secure-proxy:3128", "proxy:8080", ""};
  // An entry "example.com" also covers r.example.com, but ".example.com" does not cover
  // example.com itself. An entry with a port matches only that port: "r.example.com:443" misses a
  // URL with :5000 and matches an https URL without a port, whose default is 443.
  const std::vector<Case> cases = {
      {"https://r.example.com/v2/", both, "https://secure-proxy:3128"},
      {"http://r.example.com/v2/", both, "http://proxy:8080"},
      {"http://localhost:5000/v2/", both, ""},
      {"http://127.0.0.5:5000/v2/", both, ""},
      {"http://[::1]:5000/v2/", both, ""},
      {"https://r.example.com/v2/", {"", "proxy:8080", ""}, ""},
      {"https://r.example.com/v2/", {"p:1", "", "*"}, ""},
      {"https://r.example.com/v2/", {"p:1", "", "example.com"}, ""},
      {"https://example.com/v2/", {"p:1", "", ".example.com"}, "http://p:1"},
      {"https://a.example.com/v2/", {"p:1", "", " .example.com "}, ""},
      {"https://r.example.com:5000/v2/", {"p:1", "", "r.example.com:443"}, "http://p:1"},
      {"https://r.example.com/v2/", {"p:1", "", "r.example.com:443"}, ""},
      {"https://10.1.2.3/v2/", {"p:1", "", "10.0.0.0/8"}, ""},
      {"https://11.1.2.3/v2/", {"p:1", "", "10.0.0.0/8,foo"}, "http://p:1"},
      {"https://[fd00::2]:5000/v2/", {"p:1", "", "fd00::2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " no_proxy=" + c.env.no_proxy);
    auto url = ParseAbsoluteUrl(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(ProxyForUrl(*url, c.env), c.want);
  }
}

}  // namespace
}  // namespace image::testing
