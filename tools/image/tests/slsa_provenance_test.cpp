/*
 * Pins the SLSA provenance written for a release: which JSON comes out of Go build information
 * plus the release's own facts, and which facts the decoder takes back from it. Encoding is
 * checked byte for byte, member order included, so changing the output means changing the expected
 * strings here. Decoding is checked by a round trip whose module list must equal the one
 * ProvenanceModules derives straight from the build information. Both directions refuse incomplete
 * input, with messages compared in full.
 */
#include "attest/slsa_provenance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "attest_fixtures.h"

namespace image::testing {
namespace {

// Leaves out the dirty flag and the invocation id, which keep their defaults: "dirty" is written
// as false and runDetails gets no metadata. The test that needs them sets both on its copy.
ProvenanceRelease SampleRelease() {
  return {"https://github.com/example/plinthcove", "refs/tags/v1.4.0", kSampleRevision, "v1.4.0", "linux/amd64",
          std::string(kLocalBuilderId)};
}

TEST(SlsaProvenance, ReleaseBuilderId) {
  struct Case {
    std::string name;
    std::optional<std::string> server, workflow;
    std::string want;
  };
  // A CI builder id is the server, "/" and the workflow joined, and it needs both parts to be set
  // and not empty. Half of the pair, as in server "" with workflow "w@r", falls back to the local
  // builder id instead of giving a broken URL such as "/w@r".
  const std::vector<Case> cases = {
      {"CI", "https://github.com", "example/plinthcove/.github/workflows/release.yml@refs/tags/v1.4.0",
       "https://github.com/example/plinthcove/.github/workflows/release.yml@refs/tags/v1.4.0"},
      {"no CI", std::nullopt, std::nullopt, "https://example.com/plinthcove/release/builder/local"},
      {"no workflow", "https://github.com", std::nullopt, "https://example.com/plinthcove/release/builder/local"},
      {"no server", std::nullopt, "example/plinthcove/.github/workflows/release.yml@refs/heads/main",
       "https://example.com/plinthcove/release/builder/local"},
      {"empty workflow", "https://github.com", "", "https://example.com/plinthcove/release/builder/local"},
      {"empty server", "", "w@r", "https://example.com/plinthcove/release/builder/local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReleaseBuilderId(c.server, c.workflow), c.want);
  }
}

TEST(SlsaProvenance, DescribesTheBuild) {
  Result<std::string> provenance = EncodeSlsaProvenance(SampleBuildInformation(), SampleRelease());
  ASSERT_TRUE(provenance) << provenance.error().message;
  EXPECT_EQ(*provenance,
            R"({"buildDefinition":{"buildType":"https://example.com/plinthcove/release/build-all/v1",)"
            R"("externalParameters":{"repository":"https://github.com/example/plinthcove","ref":"refs/tags/v1.4.0","dirty":false,)"
            R"("version":"v1.4.0","platform":"linux/amd64"},)"
            R"("internalParameters":{"goVersion":"go1.22.3","cgo":false,)"
            R"("buildFlags":["-buildmode=exe","-compiler=gc","-tags=netgo,osusergo","-trimpath=true"]},)"
            R"("resolvedDependencies":[)"
            R"({"uri":"git+https://github.com/example/plinthcove","digest":{"gitCommit":")" +
                std::string(kSampleRevision) + R"("}},)"
            R"({"uri":"pkg:golang/golang.org/x/sys@v0.20.0","name":"golang.org/x/sys",)"
            R"("annotations":{"goModuleSum":"h1:Od9JTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8Y="}},)"
            R"({"uri":"pkg:golang/github.com/BurntSushi/toml@v1.3.2","name":"github.com/BurntSushi/toml",)"
            R"("annotations":{"goModuleSum":"h1:o7IhLm0Msx3BaB+n3Ag7L8EVlByGnpq14C4YWiu/gL8="}},)"
            R"({"uri":"pkg:golang/github.com/new/mod@v1.1.0","name":"github.com/new/mod",)"
            R"("annotations":{"goModuleSum":"h1:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ=",)"
            R"("goModuleReplaces":"github.com/old/mod@v1.0.0"}},)"
            R"({"uri":"pkg:golang/github.com/legacy/lib@v2.0.0%2Bincompatible","name":"github.com/legacy/lib",)"
            R"("annotations":{"goModuleSum":"h1:ZZZZJTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8="}},)"
            R"({"uri":"file:../vendored","name":"../vendored",)"
            R"("annotations":{"goModuleReplaces":"example.com/vendored@v0.3.0"}}]},)"
            R"("runDetails":{"builder":{"id":"https://example.com/plinthcove/release/builder/local"}}})");
}

// cgo on, the linker flags recorded (a build without -trimpath), no
// dependencies.
TEST(SlsaProvenance, RecordsCgoAndLinkerFlags) {
  BuildInformation info;
  info.goVersion = "go1.19.8";
  // The main module yields no dependency entry of its own; the expected list holds just the source
  // repository.
  info.mainModule = {"example.com/plinthcove", "(devel)", "", nullptr};
  // The two settings that start with "-" become key=value build flags, and a value with blanks and
  // quotes stays one string. CGO_ENABLED is not listed as a flag but shows up as the cgo boolean.
  info.settings = {{"-compiler", "gc"}, {"-ldflags", "-s -w -X 'main.note=a b'"}, {"CGO_ENABLED", "1"}};
  ProvenanceRelease release = SampleRelease();
  // An empty ref is accepted and written as "", unlike an empty repository, platform or builder
  // id, which the encoder refuses.
  release.ref = "";
  Result<std::string> provenance = EncodeSlsaProvenance(info, release);
  ASSERT_TRUE(provenance) << provenance.error().message;
  EXPECT_EQ(*provenance,
            R"({"buildDefinition":{"buildType":"https://example.com/plinthcove/release/build-all/v1",)"
            R"("externalParameters":{"repository":"https://github.com/example/plinthcove","ref":"","dirty":false,)"
            R"("version":"v1.4.0","platform":"linux/amd64"},)"
            R"("internalParameters":{"goVersion":"go1.19.8","cgo":true,)"
            R"("buildFlags":["-compiler=gc","-ldflags=-s -w -X 'main.note=a b'"]},)"
            R"("resolvedDependencies":[{"uri":"git+https://github.com/example/plinthcove","digest":{"gitCommit":")" +
                std::string(kSampleRevision) + R"("}}]},)"
            R"("runDetails":{"builder":{"id":"https://example.com/plinthcove/release/builder/local"}}})");
}

// cgo is on only where the build information records CGO_ENABLED=1; build
// information without the setting is of a build without cgo.
TEST(SlsaProvenance, CgoIsOnOnlyWhereRecorded) {
  struct Case {
    std::string name;
    std::optional<std::string> cgo_enabled;  // nullopt: no setting
    std::string want;                        // the internal parameters up to the build flags
  };
  const std::vector<Case> cases = {
      {"no CGO_ENABLED setting", std::nullopt, R"("internalParameters":{"goVersion":"go1.22.3","cgo":false,)"},
      {"CGO_ENABLED=0", "0", R"("internalParameters":{"goVersion":"go1.22.3","cgo":false,)"},
      {"CGO_ENABLED=1", "1", R"("internalParameters":{"goVersion":"go1.22.3","cgo":true,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInformation info = SampleBuildInformation();
    // Removes the sample's own setting, if it has one, so that an appended pair is the sole
    // CGO_ENABLED in the list and the nullopt case truly has none.
    std::erase_if(info.settings, [](const auto& setting) { return setting.first == "CGO_ENABLED"; });
    if (c.cgo_enabled) info.settings.push_back({"CGO_ENABLED", *c.cgo_enabled});
    Result<std::string> provenance = EncodeSlsaProvenance(info, SampleRelease());
    ASSERT_TRUE(provenance) << provenance.error().message;
    const size_t from = provenance->find(R"("internalParameters":)");
    const size_t to = provenance->find(R"("buildFlags":)");
    // substr throws std::out_of_range when from is npos, and to - from would wrap around if to
    // came first. The piece compared below ends with the comma before buildFlags.
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << *provenance;
    EXPECT_EQ(provenance->substr(from, to - from), c.want);
  }
}

// What the encoder writes, the decoder reads back as verify-release needs
// it; the same inputs give the same bytes.
TEST(SlsaProvenance, DecodesWhatItEncodes) {
  const BuildInformation info = SampleBuildInformation();
  Result<std::string> provenance = EncodeSlsaProvenance(info, SampleRelease());
  ASSERT_TRUE(provenance);
  EXPECT_EQ(*provenance, EncodeSlsaProvenance(info, SampleRelease()).value_or(""));
  Result<ProvenanceFacts> facts = DecodeSlsaProvenance(*provenance);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->builder_id, kLocalBuilderId);
  EXPECT_EQ(facts->repository, "https://github.com/example/plinthcove");
  EXPECT_EQ(facts->ref, "refs/tags/v1.4.0");
  EXPECT_EQ(facts->version, "v1.4.0");
  EXPECT_EQ(facts->platform, "linux/amd64");
  EXPECT_EQ(facts->goVersion, "go1.22.3");
  EXPECT_FALSE(facts->cgo);
  EXPECT_EQ(facts->buildFlags,
            (std::vector<std::string>{"-buildmode=exe", "-compiler=gc", "-tags=netgo,osusergo", "-trimpath=true"}));
  // The commit is read from the source entry at the head of the dependencies; the encoded JSON has
  // no other member for it.
  EXPECT_EQ(facts->commit, kSampleRevision);
  // The source entry is left out and the modules keep their encoded order. An empty third field
  // means no recorded sum, as for the local path; an empty fourth means that nothing was replaced.
  // The uri stays escaped (%2Bincompatible).
  const std::vector<ProvenanceModule> want_modules = {
      {"pkg:golang/golang.org/x/sys@v0.20.0", "golang.org/x/sys", "h1:Od9JTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8Y=", ""},
      {"pkg:golang/github.com/BurntSushi/toml@v1.3.2", "github.com/BurntSushi/toml",
       "h1:o7IhLm0Msx3BaB+n3Ag7L8EVlByGnpq14C4YWiu/gL8=", ""},
      {"pkg:golang/github.com/new/mod@v1.1.0", "github.com/new/mod", "h1:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ=",
       "github.com/old/mod@v1.0.0"},
      {"pkg:golang/github.com/legacy/lib@v2.0.0%2Bincompatible", "github.com/legacy/lib",
       "h1:ZZZZJTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8=", ""},
      {"file:../vendored", "../vendored", "", "example.com/vendored@v0.3.0"},
  };
  EXPECT_EQ(facts->modules, want_modules);
  // The same list computed without JSON must agree in order and spelling, so the modules of a
  // build and of its provenance can be compared directly.
  EXPECT_EQ(ProvenanceModules(info), want_modules);
  EXPECT_FALSE(facts->dirty);
}

// A build from a tree with changes says so beside its ref, and a build in CI
// names its run.
TEST(SlsaProvenance, StatesTheDirtyStateAndTheRun) {
  ProvenanceRelease release = SampleRelease();
  release.version = "v1.4.0.dirty";
  release.dirty = true;
  release.invocation_id = "https://github.com/example/plinthcove/actions/runs/4711/attempts/1";
  Result<std::string> provenance = EncodeSlsaProvenance(SampleBuildInformation(), release);
  ASSERT_TRUE(provenance);
  EXPECT_NE(provenance->find(R"("ref":"refs/tags/v1.4.0","dirty":true,"version":"v1.4.0.dirty")"), std::string::npos);
  // Matching the end of the text also shows that metadata follows the builder and that nothing
  // comes after runDetails.
  EXPECT_TRUE(provenance->ends_with(
      R"("runDetails":{"builder":{"id":"https://example.com/plinthcove/release/builder/local"},)"
      R"("metadata":{"invocationId":"https://github.com/example/plinthcove/actions/runs/4711/attempts/1"}}})"))
      << *provenance;
  Result<ProvenanceFacts> facts = DecodeSlsaProvenance(*provenance);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_TRUE(facts->dirty);
  EXPECT_EQ(facts->version, "v1.4.0.dirty");
}

TEST(SlsaProvenance, EncodeRefusesIncompleteReleases) {
  struct Case {
    std::string name;
    ProvenanceRelease release;
    std::string want;
  };
  // Hands out a fresh sample with one change, so the expected message can be due to that field
  // alone.
  const auto with = [](auto change) {
    ProvenanceRelease release = SampleRelease();
    change(release);
    return release;
  };
  // Commits must be full object names: "0123456" has valid digits, but 7 of them instead of 40 or
  // 64.
  const std::vector<Case> cases = {
      {"no repository", with([](ProvenanceRelease& r) { r.repository = ""; }), "SLSA provenance: no source repository"},
      {"commit unknown", with([](ProvenanceRelease& r) { r.commit = "unknown"; }),
       "SLSA provenance: commit \"unknown\" is not a Git object name (40 or 64 lower-case hex digits)"},
      {"short commit", with([](ProvenanceRelease& r) { r.commit = "0123456"; }),
       "SLSA provenance: commit \"0123456\" is not a Git object name (40 or 64 lower-case hex digits)"},
      {"no platform", with([](ProvenanceRelease& r) { r.platform = ""; }), "SLSA provenance: no platform"},
      {"no builder", with([](ProvenanceRelease& r) { r.builder_id = ""; }), "SLSA provenance: no builder id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> provenance = EncodeSlsaProvenance(SampleBuildInformation(), c.release);
    ASSERT_FALSE(provenance);
    EXPECT_EQ(provenance.error().message, c.want);
  }
  // Object names in a SHA-256 Git repository have 64 hex digits, and these must pass as well.
  ProvenanceRelease sha256_repository = SampleRelease();
  sha256_repository.commit = std::string(64, 'f');
  EXPECT_TRUE(EncodeSlsaProvenance(SampleBuildInformation(), sha256_repository));
}

TEST(SlsaProvenance, DecodeRefusesOtherProvenance) {
  const std::string kType = R"("buildType":"https://example.com/plinthcove/release/build-all/v1")";
  // The decoder does not ask for a full object name as the encoder does: "abc" passes as a
  // gitCommit, and the module cases below get as far as dependency 2.
  const std::string kSource = R"({"uri":"git+https://x","digest":{"gitCommit":"abc"}})";
  const std::string kRun = R"(,"runDetails":{"builder":{"id":"https://b"}})";
  // Assembles a document from raw JSON members. run brings its own leading comma, so "" drops
  // runDetails and leaves valid JSON; type must not be empty, because a comma follows it.
  const auto provenance = [&](const std::string& type, const std::string& dependencies, const std::string& run) {
    return R"({"buildDefinition":{)" + type + R"(,"resolvedDependencies":[)" + dependencies + "]}" + run + "}";
  };
  struct Case {
    std::string name, json, want;
  };
  // Dependencies are counted from 1 with the source as number 1, so the first module is number 2;
  // of two nameless modules the first is reported. The source must stand first: a good one in
  // second place is refused, and so is a git+ uri whose digest is sha1. The cgo case has no
  // buildType either, yet fails on the JSON type, so a wrongly typed member is reported before the
  // build type is checked.
  const std::vector<Case> cases = {
      {"not JSON", "{", "SLSA provenance: unexpected end of JSON input"},
      {"another build type", provenance(R"("buildType":"https://slsa-framework.github.io/github-actions-buildtypes/workflow/v1")", kSource, kRun),
       "SLSA provenance: buildType \"https://slsa-framework.github.io/github-actions-buildtypes/workflow/v1\" is not "
       "\"https://example.com/plinthcove/release/build-all/v1\""},
      {"no build type", provenance(R"("x":1)", kSource, kRun),
       "SLSA provenance: buildType \"\" is not \"https://example.com/plinthcove/release/build-all/v1\""},
      {"no builder", provenance(kType, kSource, ""), "SLSA provenance: no builder id"},
      {"no dependencies", provenance(kType, "", kRun),
       "SLSA provenance: the first resolved dependency is not the source (a \"git+\" uri with a gitCommit digest)"},
      {"source not first", provenance(kType, R"({"uri":"pkg:golang/a@v1","name":"a"},)" + kSource, kRun),
       "SLSA provenance: the first resolved dependency is not the source (a \"git+\" uri with a gitCommit digest)"},
      {"source without commit", provenance(kType, R"({"uri":"git+https://x","digest":{"sha1":"abc"}})", kRun),
       "SLSA provenance: the first resolved dependency is not the source (a \"git+\" uri with a gitCommit digest)"},
      {"a module without uri", provenance(kType, kSource + R"(,{"name":"a"})", kRun),
       "SLSA provenance: resolved dependency 2 has no uri"},
      {"a module without name", provenance(kType, kSource + R"(,{"uri":"pkg:golang/a@v1"},{"uri":"pkg:golang/b@v1"})", kRun),
       "SLSA provenance: resolved dependency 2 (\"pkg:golang/a@v1\") has no name"},
      {"cgo not a boolean",
       R"({"buildDefinition":{"internalParameters":{"cgo":"false"}}})",
       "SLSA provenance: json: cannot unmarshal string into field buildDefinition.internalParameters.cgo of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProvenanceFacts> facts = DecodeSlsaProvenance(c.json);
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error().message, c.want);
  }
}

}  // namespace
}  // namespace image::testing
