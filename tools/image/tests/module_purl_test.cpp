/*
 * Checks how Go module coordinates from build information become package URLs, and how a replaced
 * module resolves to the one whose code was built. The tests are tables: a row holds an input and
 * the exact result expected, and the loop below the table adds the row to the failure trace.
 * ResolveModule's rows tie the parts together: their package URLs have the form checked for
 * GoModulePurl, and their local flag agrees with the rule checked for IsDirectoryPath.
 */
#include "attest/module_purl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace image {
namespace {

TEST(ModulePurl, GoModulePurl) {
  struct Case {
    std::string path, version, want;
  };
  // Bytes outside the plain set are percent-encoded one by one in upper-case hex. Slashes stay as
  // separators, while an @ within the path becomes %40 and can't be taken for the one before the
  // version. An empty version drops that @ too.
  const std::vector<Case> cases = {
      {"example.com/plinthcove", "v1.4.0", "pkg:golang/example.com/plinthcove@v1.4.0"},
      {"golang.org/x/sys", "v0.20.0", "pkg:golang/golang.org/x/sys@v0.20.0"},
      // Case stays: Go module paths are case-sensitive.
      {"github.com/BurntSushi/toml", "v1.3.2", "pkg:golang/github.com/BurntSushi/toml@v1.3.2"},
      {"github.com/legacy/lib", "v2.0.0+incompatible", "pkg:golang/github.com/legacy/lib@v2.0.0%2Bincompatible"},
      {"gopkg.in/yaml.v3", "v3.0.1", "pkg:golang/gopkg.in/yaml.v3@v3.0.1"},
      {"example.com/a_b/c~d/e-f", "v0.0.0-20240501123456-0123456789ab",
       "pkg:golang/example.com/a_b/c~d/e-f@v0.0.0-20240501123456-0123456789ab"},
      {"example.com/with space/x@y", "v1.0.0", "pkg:golang/example.com/with%20space/x%40y@v1.0.0"},
      {"example.com/caf\xc3\xa9", "v1.0.0", "pkg:golang/example.com/caf%C3%A9@v1.0.0"},
      {"onesegment", "v1.0.0", "pkg:golang/onesegment@v1.0.0"},
      {"example.com/plinthcove", "", "pkg:golang/example.com/plinthcove"},
      {"example.com/x", "v1.0.0-rc.1+build:7", "pkg:golang/example.com/x@v1.0.0-rc.1%2Bbuild%3A7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.version);
    EXPECT_EQ(GoModulePurl(c.path, c.version), c.want);
  }
}

// The standard library as scanners match it, from the Go version the build
// information records.
TEST(ModulePurl, GoStandardLibrary) {
  struct Case {
    std::string go_version, version, purl;
  };
  const std::vector<Case> cases = {
      {"go1.22.1", "go1.22.1", "pkg:golang/stdlib@1.22.1"},
      {"go1.21rc2", "go1.21rc2", "pkg:golang/stdlib@1.21rc2"},
      {"go1.21.0 X:boringcrypto", "go1.21.0", "pkg:golang/stdlib@1.21.0"},
      {"devel go1.23-abcdef Tue Jan 2 00:00:00 2024 +0000", "devel", "pkg:golang/stdlib@devel"},
      {"go", "go", "pkg:golang/stdlib@go"},
      {"", "", "pkg:golang/stdlib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.go_version);
    const GoStdlib stdlib = GoStandardLibrary(c.go_version);
    EXPECT_EQ(stdlib.name, "stdlib");
    EXPECT_EQ(stdlib.version, c.version);
    EXPECT_EQ(stdlib.purl, c.purl);
  }
}

TEST(ModulePurl, ResolveModuleNamesTheCodeBuilt) {
  // Builds a replacement record with no replacement of its own; the shared pointer keeps it alive
  // while the rows are copied into the vector.
  const auto replaced_by = [](std::string path, std::string version, std::string sum) {
    return std::make_shared<const ModuleRecord>(ModuleRecord{std::move(path), std::move(version), std::move(sum), nullptr});
  };
  struct Case {
    std::string name;
    ModuleRecord module;
    ResolvedModule want;
    bool want_local;
  };
  // A replacement supplies path, version and sum, and the original survives as path@version in the
  // last field. A directory sets local and leaves version, sum and package URL empty, even when
  // its recorded version is (devel).
  const std::vector<Case> cases = {
      {"plain", {"golang.org/x/sys", "v0.20.0", "h1:sum=", nullptr},
       {"golang.org/x/sys", "v0.20.0", "h1:sum=", "pkg:golang/golang.org/x/sys@v0.20.0", ""}, false},
      {"no sum", {"golang.org/x/sys", "v0.20.0", "", nullptr},
       {"golang.org/x/sys", "v0.20.0", "", "pkg:golang/golang.org/x/sys@v0.20.0", ""}, false},
      {"replaced by a module", {"github.com/old/mod", "v1.0.0", "h1:old=", replaced_by("github.com/new/mod", "v1.1.0", "h1:new=")},
       {"github.com/new/mod", "v1.1.0", "h1:new=", "pkg:golang/github.com/new/mod@v1.1.0", "github.com/old/mod@v1.0.0"},
       false},
      {"replaced by a directory", {"example.com/vendored", "v0.3.0", "", replaced_by("../vendored", "", "")},
       {"../vendored", "", "", "", "example.com/vendored@v0.3.0"}, true},
      // The go command records a directory's version as "(devel)".
      {"replaced by a directory, (devel)", {"example.com/vendored", "v0.3.0", "", replaced_by("./third_party/v", "(devel)", "")},
       {"./third_party/v", "", "", "", "example.com/vendored@v0.3.0"}, true},
      {"replaced by an absolute directory", {"example.com/vendored", "v0.3.0", "", replaced_by("/src/v", "(devel)", "")},
       {"/src/v", "", "", "", "example.com/vendored@v0.3.0"}, true},
      {"a module path with dots is no directory", {"example.com/a", "v1.0.0", "", replaced_by(".hidden.example/a", "v1.0.1", "h1:x=")},
       {".hidden.example/a", "v1.0.1", "h1:x=", "pkg:golang/.hidden.example/a@v1.0.1", "example.com/a@v1.0.0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedModule got = ResolveModule(c.module);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.sum, c.want.sum);
    EXPECT_EQ(got.purl, c.want.purl);
    EXPECT_EQ(got.replaces, c.want.replaces);
    EXPECT_EQ(got.local, c.want_local);
  }
}

TEST(ModulePurl, IsDirectoryPath) {
  struct Case {
    std::string path;
    bool want;
  };
  // A leading . or .. counts only when the path ends there or a slash or backslash follows, so ..x
  // and .x/y are not directories. A drive letter counts with its colon and slash, whatever
  // platform runs the test.
  const std::vector<Case> cases = {
      {".", true},          {"..", true},         {"./x", true},          {"../x", true},       {"/abs/x", true},
      {".\\x", true},       {"..\\x", true},      {"\\x", true},          {"C:\\x", true},      {"c:/x", true},
      {"example.com/x", false}, {".x/y", false}, {"..x", false},        {"x/./y", false},     {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsDirectoryPath(c.path), c.want);
  }
}

// The go command applies the last of repeated settings.
TEST(ModulePurl, BuildSettingIsTheLastOfItsName) {
  BuildInformation info;
  info.settings = {{"-ldflags", "-s"}, {"CGO_ENABLED", "0"}, {"-ldflags", "-s -w"}};
  // The earlier -s is passed over, not joined with the later value.
  EXPECT_EQ(BuildSetting(info, "-ldflags"), "-s -w");
  EXPECT_EQ(BuildSetting(info, "CGO_ENABLED"), "0");
  // An absent name gives nullopt, which a caller can tell from an empty value.
  EXPECT_EQ(BuildSetting(info, "GOOS"), std::nullopt);
}

}  // namespace
}  // namespace image
