// WWW-Authenticate values: their reading, and the choice of one challenge
// among several.
#include "registry/auth_challenge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace image {
namespace {

// A Bearer challenge is chosen over one listed before it, as with Negotiate followed by Bearer;
// without a Bearer the first value wins, so "Negotiate abc" beats NTLM. Scheme and parameter names
// come out in lower case. Reading stops at the first malformed parameter: "a=1 b=2" keeps a:1, and
// an unterminated quote keeps nothing.
TEST(Challenges, ParsingAndChoice) {
  struct Case {
    std::vector<std::string> values;
    std::string want_scheme;
    std::string want_params;
  };
  const std::vector<Case> cases = {
      {{R"(Bearer realm="https://auth.io/token",service="registry.io",scope="repository:a:pull")"}, "bearer",
       "map[realm:https://auth.io/token scope:repository:a:pull service:registry.io]"},
      {{R"(BASIC Realm="a \"quoted\" \\ realm")"}, "basic", R"(map[realm:a "quoted" \ realm])"},
      {{"Negotiate", "Bearer realm=x"}, "bearer", "map[realm:x]"},
      {{"Negotiate abc", "NTLM"}, "negotiate", "map[]"},
      {{R"(Bearer realm="unterminated)"}, "bearer", "map[]"},
      {{"Bearer a=1 b=2"}, "bearer", "map[a:1]"},
      {{"=bad"}, "=bad", "map[]"},
      {{}, "", "map[]"},
  };
  for (const Case& c : cases) {
    // The empty list has no first value to name the trace by.
    SCOPED_TRACE(c.values.empty() ? "none" : c.values[0]);
    Challenge got = PickChallenge(c.values);
    EXPECT_EQ(got.scheme, c.want_scheme);
    EXPECT_EQ(FormatChallengeParams(got.params), c.want_params);
  }
}

}  // namespace
}  // namespace image
