/*
 * Checks how a textual image reference is split into registry, repository and tag or digest, and
 * which names and token scopes are derived from the parts. Each test walks a table and puts the
 * case's text into the failure trace. The accepting test feeds one parsed reference through the
 * derived-name functions, while the rejecting test needs nothing but the error. Two further tables
 * take plain strings: registry hosts that may be reached over plain HTTP, and the wording that
 * explains a faulty reference. ReferenceFault is checked apart from the parser, since the two do
 * not judge every text alike.
 */
#include "registry/registry_reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace image {
namespace {

// Defined before kDigest on purpose: within one file, globals are initialised in the order of
// their definitions, and kDigest is built from this one.
const std::string kHex(64, 'a');
const std::string kDigest = "sha256:" + kHex;

// One accepted text and what must come out of it. The repository is the parsed field, the
// repository_path what RepositoryPath makes of it: "app" gives "app" and "library/app".
struct ParsedCase {
  std::string text;
  std::string registry;
  std::string repository;
  ReferenceKind kind;
  // Holds the bare tag, or for a digest the whole "sha256:<hex>" with its algorithm prefix.
  std::string identifier;
  std::string repository_path;
  std::string full_name;
};

// The part before the first slash is a registry only if it looks like a host: "localhost:5000/app"
// has a port, but "localhost/app" becomes a repository on index.docker.io. Without a slash,
// "host:5000" is repository "host" with tag "5000". A digest outranks a tag, so
// "app:v1@sha256:..." loses "v1" from its full name. A one-word Docker Hub repository parses as
// "app" with a tag but as "library/app" with a digest; its path is "library/app" either way.
TEST(ParseImageReference, AcceptsAndDerivesTexts) {
  const std::vector<ParsedCase> cases = {
      {"app", "index.docker.io", "app", ReferenceKind::kTag, "latest", "library/app",
       "index.docker.io/library/app:latest"},
      {"team/app:v1", "index.docker.io", "team/app", ReferenceKind::kTag, "v1", "team/app",
       "index.docker.io/team/app:v1"},
      {"docker.io/app", "index.docker.io", "app", ReferenceKind::kTag, "latest", "library/app",
       "index.docker.io/library/app:latest"},
      {"index.docker.io/team/app:1", "index.docker.io", "team/app", ReferenceKind::kTag, "1", "team/app",
       "index.docker.io/team/app:1"},
      {"localhost:5000/team/app", "localhost:5000", "team/app", ReferenceKind::kTag, "latest", "team/app",
       "localhost:5000/team/app:latest"},
      {"localhost/app", "index.docker.io", "localhost/app", ReferenceKind::kTag, "latest", "localhost/app",
       "index.docker.io/localhost/app:latest"},
      {"localhost:5000/app:1.0", "localhost:5000", "app", ReferenceKind::kTag, "1.0", "app",
       "localhost:5000/app:1.0"},
      {"host:5000", "index.docker.io", "host", ReferenceKind::kTag, "5000", "library/host",
       "index.docker.io/library/host:5000"},
      {"ab", "index.docker.io", "ab", ReferenceKind::kTag, "latest", "library/ab",
       "index.docker.io/library/ab:latest"},
      {"app:V1.0-RC_2", "index.docker.io", "app", ReferenceKind::kTag, "V1.0-RC_2", "library/app",
       "index.docker.io/library/app:V1.0-RC_2"},
      {"app:" + std::string(128, 't'), "index.docker.io", "app", ReferenceKind::kTag, std::string(128, 't'),
       "library/app", "index.docker.io/library/app:" + std::string(128, 't')},
      {"app:.x", "index.docker.io", "app", ReferenceKind::kTag, ".x", "library/app",
       "index.docker.io/library/app:.x"},
      {"reg.example/team//app/", "reg.example", "team//app/", ReferenceKind::kTag, "latest", "team//app/",
       "reg.example/team//app/:latest"},
      {"Reg.Example:/app", "Reg.Example:", "app", ReferenceKind::kTag, "latest", "app",
       "Reg.Example:/app:latest"},
      {"[::1]:5000/app", "[::1]:5000", "app", ReferenceKind::kTag, "latest", "app", "[::1]:5000/app:latest"},
      {"10.0.0.1/app", "10.0.0.1", "app", ReferenceKind::kTag, "latest", "app", "10.0.0.1/app:latest"},
      {"localhost:5000/app@" + kDigest, "localhost:5000", "app", ReferenceKind::kDigest, kDigest, "app",
       "localhost:5000/app@" + kDigest},
      {"localhost:5000/app:v1@" + kDigest, "localhost:5000", "app", ReferenceKind::kDigest, kDigest, "app",
       "localhost:5000/app@" + kDigest},
      {"app@" + kDigest, "index.docker.io", "library/app", ReferenceKind::kDigest, kDigest, "library/app",
       "index.docker.io/library/app@" + kDigest},
      {"docker.io/team/app@" + kDigest, "index.docker.io", "team/app", ReferenceKind::kDigest, kDigest,
       "team/app", "index.docker.io/team/app@" + kDigest},
  };
  for (const ParsedCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ImageReference> ref = parseImageReference(c.text);
    // Must be an ASSERT, because the lines below dereference the result. The message is streamed
    // only on failure, when an error is there to read.
    ASSERT_TRUE(ref.has_value()) << ref.error().message;
    EXPECT_EQ(ref->registry, c.registry);
    EXPECT_EQ(ref->repository, c.repository);
    EXPECT_EQ(ref->kind, c.kind);
    EXPECT_EQ(ref->identifier, c.identifier);
    // The input is kept verbatim, even where the registry was rewritten from "docker.io" to
    // "index.docker.io".
    EXPECT_EQ(ref->text, c.text);
    EXPECT_EQ(RepositoryPath(*ref), c.repository_path);
    EXPECT_EQ(RepositoryName(*ref), c.registry + "/" + c.repository_path);
    EXPECT_EQ(FullName(*ref), c.full_name);
    // Scopes name the repository path without the registry, so "app" on Docker Hub asks for
    // "repository:library/app:push,pull".
    EXPECT_EQ(PushScope(*ref), "repository:" + c.repository_path + ":push,pull");
    EXPECT_EQ(PullScope(*ref), "repository:" + c.repository_path + ":pull");
  }
}

// Several entries sit one step past an accepted text: a tag of 129 characters against 128, the
// one-letter repository "a" against "ab", a digest of 63 hex digits against 64.
TEST(ParseImageReference, RejectsWithTheWholeText) {
  const std::vector<std::string> cases = {
      "",
      "a",
      "App",
      "team/App",
      "localhost:5000/app:",
      "app:" + std::string(129, 't'),
      "app:v/1x:",
      "app:v!",
      "app@sha256:" + std::string(64, 'A'),
      "app@sha256:" + std::string(63, 'a'),
      "app@sha512:" + std::string(64, 'a'),
      "app@" + kDigest + "@" + kDigest,
      "user@localhost:5000/app",
      "localhost:http/app",
      "local host:5000/app",
      "reg.example%41/app",
      "reg.example\t/app",
      "reg.example?/app",
      "[::1/app",
      "[::1]x/app",
      "reg.example/" + std::string(256, 'a'),
      "reg.example/a",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Result<ImageReference> ref = parseImageReference(text);
    ASSERT_FALSE(ref.has_value());
    // The same message for every fault, with the input unshortened; for the empty text it ends
    // right after the colon and space.
    EXPECT_EQ(ref.error().message, "could not parse reference: " + text);
  }
}

// Near misses mark the edges: 172.16 to 172.31 count as private, 172.15 and 172.32 do not. A bare
// "localhost" is refused though "localhost:5000" passes, while "registry.local" passes with or
// without a port. An octet with a leading zero, an empty port and a six-digit port are refused,
// and suffixes are matched in lower case.
TEST(IsPlainHttpCandidate, FollowsTheLocalAndPrivateRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.10:5000", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255:1", true},
      {"localhost:5000", true},
      {"127.0.0.1:5000", true},
      {"127.0.0.10:5000", true},
      {"[::1]:5000", true},
      {"[fd00::1]:5000", true},
      {"registry.local", true},
      {"registry.local:5000", true},
      {"registry.localhost", true},
      {"registry.localhost:8080", true},
      {"172.32.0.1:5000", false},
      {"172.15.0.1", false},
      {"192.169.0.1", false},
      {"010.0.0.1", false},
      {"10.0.0", false},
      {"[fd00::2]:5000", false},
      {"localhost", false},
      {"localhost.example:5000", false},
      {"registry.local:123456", false},
      {"registry.local:", false},
      {"registry.LOCAL", false},
      {"index.docker.io", false},
      {"ghcr.io", false},
  };
  for (const auto& [registry, want] : cases) {
    SCOPED_TRACE(registry);
    EXPECT_EQ(IsPlainHttpCandidate(registry), want);
  }
}

// What a command that explains a refusal says of a reference, first fault
// first; the grammar's own message is the same for all of them.
TEST(ReferenceFault, SaysWhatIsWrong) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  // The shared ending of both messages about a forbidden character.
  const std::string paths = R"(, which a repository path may not (lower-case letters, digits, "_", "-", "." and "/"))";
  struct Case {
    std::string text;
    // Empty when no fault is found.
    std::string want;
  };
  // Only the last colon starts the tag, so "app:v1:v2" leaves "app:v1" as the path and the
  // complaint is about ":". Empty components are faults here, although parseImageReference accepts
  // "reg.example/team//app/".
  const std::vector<Case> cases = {
      {"ghcr.io/org/plinthcove:v1", ""},
      {"ghcr.io/org/plinthcove@" + digest, ""},
      {"localhost:5000/team/app", ""},
      {"app", ""},
      {"https://ghcr.io/org/plinthcove", R"(it names a scheme ("https://"): name the registry host alone)"},
      {"ghcr.io/ORG/plinthcove", R"(its repository path has upper case ("ORG"): repository paths are lower case)"},
      {"Ghcr.io/org/app", ""},  // the host is not the path
      {"team//app", "its repository path has an empty component"},
      {"ghcr.io/team/app/", "its repository path has an empty component"},
      {"ghcr.io/team/app:v1:v2", R"(its repository path holds ":")" + paths},
      {"team/app!", R"(its repository path holds "!")" + paths},
      {"ghcr.io/team/app@sha256:12", R"(its digest "sha256:12" is not sha256:<64 lower-case hex digits>)"},
      {"ghcr.io/team/app:", R"(its tag "" is not 1 to 128 letters, digits, "_", "." or "-")"},
      {"ghcr.io/team/app:v 1", R"(its tag "v 1" is not 1 to 128 letters, digits, "_", "." or "-")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReferenceFault(c.text), c.want);
  }
}

}  // namespace
}  // namespace image
