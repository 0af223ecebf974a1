// Real executables for tests, built at test time with the installed Go
// toolchain (and gcc where present). Each fixture is built once into a cache
// directory under the build tree, keyed by its recipe and guarded by a file
// lock, so parallel test processes share the result.
#pragma once

#include <string>

namespace image::testing {

enum class Fixture {
  kStaticAmd64,     // CGO_ENABLED=0 linux/amd64, -ldflags with a blank in it
  kStaticArm64,     // CGO_ENABLED=0 linux/arm64
  kStaticAmd64Git,  // CGO_ENABLED=0 linux/amd64 built inside a git repository
  kCgoAmd64,        // CGO_ENABLED=1 linux/amd64, dynamically linked (needs gcc)
  kStaticC,         // a C program linked with gcc -static
  kStampedAmd64,    // the released program, linux/amd64, -ldflags of the release (kStampLdflags)
};

/// Path of the fixture's binary. On failure returns "" and sets `why`.
std::string FixturePath(Fixture fixture, std::string* why);

/// The commit of the repository that kStaticAmd64Git was built in ("" if unbuilt).
std::string FixtureRevision();

/// `go env GOVERSION`, for example "go1.19.8".
std::string GoToolchainVersion();

/// The directory under the build tree that holds the cached fixtures (created).
std::string FixtureCacheRoot();

/// Holds an exclusive lock on the fixture cache for its lifetime, so that one
/// process builds a fixture while the others wait for it.
class FixtureCacheLock {
 public:
  FixtureCacheLock();
  ~FixtureCacheLock();
  FixtureCacheLock(const FixtureCacheLock&) = delete;
  FixtureCacheLock& operator=(const FixtureCacheLock&) = delete;

 private:
  int fd_ = -1;
};

/// The -ldflags value that kStaticAmd64 was built with.
inline constexpr char kFixtureLdflags[] = "-X 'main.note=with blanks'";

/// The version and commit that kStampedAmd64 is stamped with.
inline constexpr char kStampVersion[] = "v1.4.0-3-g0123456";
inline constexpr char kStampCommit[] = "0123456789abcdef0123456789abcdef01234567";

/// The -ldflags value that kStampedAmd64 was built with, composed as the
/// release build composes it. That build also passes -trimpath, with which the
/// go command leaves the flags out of the build information; kStampedAmd64 is
/// built without it, so that they are recorded.
inline constexpr char kStampLdflags[] =
    "-s -w -X example.com/plinthcove/internal/buildinfo.version=v1.4.0-3-g0123456"
    " -X example.com/plinthcove/internal/buildinfo.commit=0123456789abcdef0123456789abcdef01234567"
    " -X example.com/plinthcove/internal/buildinfo.dirty=false";

}  // namespace image::testing

/// Declares `var` as the fixture's path; skips the test when it cannot be
/// built because an optional tool (gcc, static libc) is missing, and fails it
/// for any other reason.
#define IMAGE_FIXTURE_OR_SKIP(var, fixture)                              \
  std::string var;                                                       \
  do {                                                                   \
    std::string why_;                                                    \
    var = ::image::testing::FixturePath(fixture, &why_);                 \
    if (var.empty()) GTEST_SKIP() << why_;                               \
  } while (0)

#define IMAGE_FIXTURE(var, fixture)                                      \
  std::string var;                                                       \
  do {                                                                   \
    std::string why_;                                                    \
    var = ::image::testing::FixturePath(fixture, &why_);                 \
    ASSERT_FALSE(var.empty()) << why_;                                   \
  } while (0)
