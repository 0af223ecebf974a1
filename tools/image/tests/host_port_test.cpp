// The host/port splitter under each set of rules its callers use.
#include "http/host_port.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace image {
namespace {

// The rule sets of the callers: URL authorities (and credential-file keys),
// registry components of references, host:port canonicalisation, NO_PROXY
// entries.
constexpr HostPortRules kAuthority = {.digits_only_port = true};
// With both flags, "[a]b]:5" splits into host "[a]b]" and port "5". Under kAuthority the first ']'
// ends the host, and the "b]:5" left over is an error.
constexpr HostPortRules kRegistryComponent = {.bracket_closes_at_last = true, .digits_only_port = true};
// No row with this set expects an error: a '[' without its ']' makes the whole text the host, text
// after the ']' is dropped, and a port may hold letters.
constexpr HostPortRules kLenient = {.lenient_brackets = true};
// More than one colon outside brackets means that there is no port, so "fd00::2" stays whole,
// where kLenient cuts it into "fd00:" and "2".
constexpr HostPortRules kNoProxyEntry = {.lenient_brackets = true, .single_colon_only = true};

TEST(SplitHostPort, EachRuleSet) {
  struct Case {
    std::string_view name;
    std::string_view text;
    HostPortRules rules;
    std::string_view want_host;
    std::string_view want_port;
    // Tells "example.com:" from "example.com": the port is empty in both, but only the first has
    // one.
    bool want_has_port;
    std::string_view want_error;  // empty: success
  };
  // Brackets stay part of the host in the results, so a caller gets "[::1]" and not "::1".
  const Case cases[] = {
      {"name alone", "example.com", kAuthority, "example.com", "", false, ""},
      {"name and port", "example.com:5000", kAuthority, "example.com", "5000", true, ""},
      {"empty port", "example.com:", kAuthority, "example.com", "", true, ""},
      {"empty text", "", kAuthority, "", "", false, ""},
      {"only a port", ":80", kAuthority, "", "80", true, ""},
      {"last colon splits", "a:b:80", kAuthority, "a:b", "80", true, ""},
      {"IPv6 with port", "[::1]:5000", kAuthority, "[::1]", "5000", true, ""},
      {"IPv6 alone", "[::1]", kAuthority, "[::1]", "", false, ""},
      {"IPv6 with empty port", "[::1]:", kAuthority, "[::1]", "", true, ""},
      {"unclosed bracket", "[::1:80", kAuthority, "", "", false, "missing ']' in host"},
      {"text after bracket", "[::1]x", kAuthority, "", "", false, "invalid port after host"},
      {"letters in port", "host:http", kAuthority, "", "", false, "invalid port \"http\" after host"},
      {"letters after bracket", "[::1]:8o", kAuthority, "", "", false, "invalid port \"8o\" after host"},
      {"first bracket closes", "[a]b]:5", kAuthority, "", "", false, "invalid port after host"},
      {"last bracket closes", "[a]b]:5", kRegistryComponent, "[a]b]", "5", true, ""},
      {"registry component port", "localhost:http", kRegistryComponent, "", "", false,
       "invalid port \"http\" after host"},
      {"lenient: unclosed bracket is all host", "[::1:80", kLenient, "[::1:80", "", false, ""},
      {"lenient: text after bracket dropped", "[::1]x", kLenient, "[::1]", "", false, ""},
      {"lenient: any port", "host:http", kLenient, "host", "http", true, ""},
      {"lenient: last colon splits", "fd00::2", kLenient, "fd00:", "2", true, ""},
      {"single colon splits", "example.com:443", kNoProxyEntry, "example.com", "443", true, ""},
      {"bare IPv6 is all host", "fd00::2", kNoProxyEntry, "fd00::2", "", false, ""},
      {"bracketed IPv6 splits", "[fd00::2]:443", kNoProxyEntry, "[fd00::2]", "443", true, ""},
      {"no colon", ".example.com", kNoProxyEntry, ".example.com", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Result<HostPort> got = SplitHostPort(c.text, c.rules);
    // A row that wants an error checks nothing but the message. It has to leave the loop body
    // here, because a failed result has no host or port to read.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want_error);
      continue;
    }
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // successful result. A failed ASSERT leaves the whole test, and later rows do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->host, c.want_host);
    EXPECT_EQ(got->port, c.want_port);
    EXPECT_EQ(got->has_port, c.want_has_port);
  }
}

}  // namespace
}  // namespace image
