// verify-release --rebuild end to end: a real build-all release, packaged,
// published signed by the tool to a real docker-registry, proved and then
// rebuilt from a second clone of its repository with the real Go toolchain;
// what makes a rebuild fail, before or after building, and that the user's
// repository is left as it was, also when the run is interrupted; the
// verification summary a rebuilder attaches, and verify-release --rebuilt-by.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attest/in_toto_statement.h"
#include "attest/sigstore_bundle.h"
#include "attest/verification_summary.h"
#include "attest_fixtures.h"
#include "client_harness.h"
#include "go_fixtures.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "publish_support.h"
#include "registry_server.h"
#include "release_images.h"
#include "release_support.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSummaryType[] = "https://slsa.dev/verification_summary/v1";

struct Keys {
  std::string private_path;
  std::string public_path;
  std::string hint;
};

// What a Git repository holds that a rebuild must leave alone.
std::string RepositoryState(const std::string& root, const RunOptions& run) {
  std::string state;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--porcelain", "--ignored"}, {"for-each-ref"}, {"worktree", "list",
                                                                                          "--porcelain"},
        {"stash", "list"}, {"rev-parse", "HEAD"}}) {
    std::vector<std::string> argv = {"git", "-C", root};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = RunProgram(argv, run);
    state += "$ git " + args[0] + "\n" + r.out + r.err;
  }
  return state;
}

// Entries of `dir` whose name starts with "image-rebuild-".
std::vector<std::string> RebuildDirectories(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("image-rebuild-")) found.push_back(name);
  }
  return found;
}

class RebuildCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    release_ = BuiltRelease(&why);
    ASSERT_TRUE(release_.has_value()) << why;
    server_ = StartRegistry();
    ASSERT_NE(server_, nullptr);
    fs::create_directories(work_.Sub("tmp"));
    fs::create_directories(work_.Sub("keys"));
    publisher_ = MakeKeys("publisher", TestKeyKind::kEd25519);
    rebuilder_ = MakeKeys("rebuilder", TestKeyKind::kP256);
  }

  Keys MakeKeys(const std::string& name, TestKeyKind kind) {
    Keys keys{work_.Sub("keys/" + name + ".pem"), work_.Sub("keys/" + name + ".pub"), ""};
    EXPECT_TRUE(GeneratePrivateKey(keys.private_path, kind) && WritePublicKey(keys.private_path, keys.public_path));
    const std::string der = keys.public_path + ".der";
    EXPECT_TRUE(RunOpenssl({"pkey", "-pubin", "-in", keys.public_path, "-outform", "DER", "-out", der}));
    keys.hint = Sha256SumOf(der);
    return keys;
  }

  const ReleaseFixture& release() const { return *release_; }

  // A run in `dir` with the Go and Git set-up of the fixture, the test's own
  // credentials and temporary directory, and `extra`.
  RunOptions Run(const std::string& dir, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> changes = ReleaseEnvChanges(release().home);
    changes.push_back("TMPDIR=" + work_.Sub("tmp"));
    changes.insert(changes.end(), extra.begin(), extra.end());
    RunOptions run;
    run.dir = dir;
    run.env = PublishEnv(work_, changes);
    run.timeout_seconds = 300;
    return run;
  }

  // A clone of the fixture's repository at `name`, with `options`.
  std::string Clone(const std::string& name, const std::vector<std::string>& options = {}) {
    const std::string dir = work_.Sub("clones/" + name);
    std::vector<std::string> argv = {"git", "clone", "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {release().root, dir});
    const RunResult r = RunProgram(argv, Run(work_.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir;
  }

  // Writes `recipe` as a layout and publishes it signed to
  // release/<name>:<version> with the receipts in `receipts`.
  std::string Publish(const ReleaseLayoutRecipe& recipe, const std::string& name, const std::string& receipts) {
    layout_ = WriteReleaseLayout(work_.Sub("layouts/" + name), recipe);
    const std::string reference = server_->host() + "/release/" + name + ":" + kReleaseVersion;
    const RunResult r = RunImage({"publish-oci", "--all-platforms", "--sign-key", publisher_.private_path, "--receipts",
                                  receipts, layout_.dir, reference},
                                 Run(work_.path()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    return reference;
  }

  // The proof's lines of verify-release --key for `reference`, the release
  // line last.
  std::string WantProved(const std::string& reference) const {
    std::string out;
    for (const WrittenImage& image : layout_.images) {
      out += "verified " + reference + " " + image.platform + " " + image.manifest_digest + " at " + release().commit +
             "\n";
      out += "signed " + reference + " " + image.platform + " sbom provenance\n";
    }
    return out + "verified " + reference + " index " + layout_.index_digest + "\n" + "signed " + reference +
           " index\n" + "release " + reference + " " + kReleaseVersion + " from " + kReleaseSourceUrl +
           " refs/tags/" + kReleaseVersion + " at " + release().commit +
           " built by https://example.com/plinthcove/release/builder/local\n";
  }

  // The reproduced lines of the fixture's binaries.
  std::string WantReproduced(const std::string& reference) const {
    std::string out;
    for (const char* arch : {"amd64", "arm64"}) {
      out += "reproduced " + reference + " linux/" + arch + " sha256:" + Sha256SumOf(release().Binary(arch)) +
             " from " + release().commit + " with " + GoToolchainVersion() + "\n";
    }
    return out;
  }

  std::optional<ReleaseFixture> release_;
  std::unique_ptr<RegistryServer> server_;
  TempDir work_;
  Keys publisher_, rebuilder_;
  WrittenLayout layout_;
};

// From a second clone: the proof, then both binaries built again and found
// the same; with --attest-key a verification summary that the independent
// verifier accepts and --rebuilt-by then requires. The clone is as it was,
// and nothing is left in the temporary directory.
TEST_F(RebuildCommand, ReproducesTheReleaseAndVouchesForIt) {
  ASSERT_TRUE(VerifiersInstalled());
  const std::string reference = Publish(ReleaseLayout(release()), "app", release().Dist());
  const std::string clone = Clone("second");
  const std::string before = RepositoryState(clone, Run(clone));

  RunResult rebuilt = RunImage({"verify-release", "--key", publisher_.public_path, "--rebuild", "--attest-key",
                                rebuilder_.private_path, reference},
                               Run(clone, {"IMAGE_VERIFIER_ID=https://rebuilder.example.com/plinthcove"}));
  EXPECT_EQ(rebuilt.err, "");
  EXPECT_EQ(rebuilt.out, WantProved(reference) + WantReproduced(reference));
  EXPECT_EQ(rebuilt.exit_code, 0);
  EXPECT_EQ(RepositoryState(clone, Run(clone)), before);
  EXPECT_EQ(RebuildDirectories(work_.Sub("tmp")), std::vector<std::string>{});

  // Without the key: the receipts and the commit.
  RunResult unsigned_proof = RunImage(
      {"verify-release", "--rebuild", "--commit", release().commit, "--receipts", release().Dist(), reference},
      Run(clone));
  EXPECT_EQ(unsigned_proof.err, "");
  EXPECT_EQ(unsigned_proof.exit_code, 0);
  EXPECT_TRUE(unsigned_proof.out.ends_with(WantReproduced(reference))) << unsigned_proof.out;

  // From a copy of the release in a layout, offline: the same rebuild.
  const std::string layout = "oci:" + work_.Sub("copied") + ":" + kReleaseVersion;
  RunResult copied = RunImage({"copy-release", "--key", publisher_.public_path, reference, layout}, Run(work_.path()));
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  RunResult from_layout =
      RunImage({"verify-release", "--key", publisher_.public_path, "--rebuild", layout}, Run(clone));
  EXPECT_EQ(from_layout.err, "");
  EXPECT_TRUE(from_layout.out.ends_with(WantReproduced(layout))) << from_layout.out;
  EXPECT_EQ(from_layout.exit_code, 0);

  // A consumer requires the rebuilder's word.
  RunResult vouched = RunImage({"verify-release", "--key", publisher_.public_path, "--rebuilt-by",
                                rebuilder_.public_path, reference},
                               Run(work_.path()));
  EXPECT_EQ(vouched.err, "");
  EXPECT_EQ(vouched.out, WantProved(reference) + "reproduced " + reference + " index attested by " + rebuilder_.hint +
                             "\n");
  EXPECT_EQ(vouched.exit_code, 0);
  const Keys other = MakeKeys("other", TestKeyKind::kEd25519);
  RunResult not_vouched = RunImage({"verify-release", "--key", publisher_.public_path, "--rebuilt-by",
                                    rebuilder_.public_path, "--rebuilt-by", other.public_path, reference},
                                   Run(work_.path()));
  // The summaries there are the rebuilder's.
  EXPECT_EQ(not_vouched.err, "image: verify release: index " + layout_.index_digest +
                                 ": no verification summary signed by the Ed25519 key " + other.hint +
                                 " among its referrers, whose bundles are signed by the keys " + rebuilder_.hint +
                                 "\n");
  EXPECT_EQ(not_vouched.exit_code, 1);

  // The summary's bundle, as the independent verifier sees it.
  const ImageReference ref = ParsedReference(reference);
  auto client = OpenPullClient(ref, QuietOptions());
  ASSERT_TRUE(client.has_value());
  auto listing = ListReferrers(**client, ref, *ParseDigest(layout_.index_digest), kSigstoreBundleMediaType);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  std::vector<std::string> summaries;
  for (const Descriptor& referrer : listing->referrers) {
    if (referrer.annotations.at("dev.sigstore.bundle.predicateType") == kSummaryType) {
      summaries.push_back(referrer.digest.String());
    }
  }
  ASSERT_EQ(summaries.size(), 1u);
  auto bundle = FetchReferrerBundle(**client, ref, *ParseDigest(summaries[0]));
  ASSERT_TRUE(bundle.has_value());
  WriteFileOrDie(work_.Sub("summary.json"), *bundle);
  const RunResult verified = VerifyBundleFile(work_.Sub("summary.json"), rebuilder_.public_path);
  EXPECT_EQ(verified.out, "verified\n") << verified.err;
  // What it says: the verifier named by IMAGE_VERIFIER_ID, this index, both
  // provenances, PASSED.
  auto decoded = DecodeSigstoreBundle(*bundle);
  ASSERT_TRUE(decoded.has_value());
  auto statement = DecodeInTotoStatement(decoded->dsseEnvelope.payload);
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->subject.size(), 1u);
  EXPECT_EQ("sha256:" + statement->subject[0].sha256, layout_.index_digest);
  auto summary = DecodeVerificationSummary(statement->predicate);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(summary->verifier_id, "https://rebuilder.example.com/plinthcove");
  EXPECT_EQ(summary->resource_uri, ParsedReference(reference).registry + "/release/app@" + layout_.index_digest);
  EXPECT_EQ(summary->inputs.size(), 2u);
  EXPECT_EQ(summary->result, "PASSED");
  EXPECT_EQ(summary->levels, std::vector<std::string>{"SLSA_BUILD_LEVEL_1"});
}

// What stops a rebuild, each time with the user's clone unchanged and
// nothing left behind: a released binary that does not reproduce (fails
// after building, naming the platform and both digests), and, before
// anything is built, another Go release, a commit the repository lacks, a
// tag it lacks.
TEST_F(RebuildCommand, FailsNamingWhatDiffers) {
  // An arm64 binary built from a changed source that Git is told to see as
  // unchanged: build-all stamps it as the tagged commit, clean.
  const std::string changed = Clone("changed");
  const std::string main_go = changed + "/cmd/plinthcove/main.go";
  WriteFileOrDie(main_go, ReadFileOrDie(main_go) + "\nvar changedSource = \"not the commit's\"\n");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"git", "-C", changed, "update-index", "--assume-unchanged", "cmd/plinthcove/main.go"},
        {ImageBinary(), "build-all", "--output", work_.Sub("changed-dist")}}) {
    const RunResult r = RunProgram(argv, Run(changed));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  const std::string receipts = work_.Sub("mixed-receipts");
  fs::create_directories(receipts);
  fs::copy_file(release().Receipt("amd64"), receipts + "/plinthcove-linux-amd64.receipt.json");
  fs::copy_file(work_.Sub("changed-dist/plinthcove-linux-arm64.receipt.json"),
                receipts + "/plinthcove-linux-arm64.receipt.json");
  ReleaseLayoutRecipe mixed = ReleaseLayout(release());
  mixed.images[1].layers = {{TarOfFile("plinthcove", work_.Sub("changed-dist/plinthcove-linux-arm64"))}};
  const std::string changed_arm64 = Sha256SumOf(work_.Sub("changed-dist/plinthcove-linux-arm64"));
  const std::string mixed_reference = Publish(mixed, "mixed", receipts);
  const std::string reference = Publish(ReleaseLayout(release()), "app", release().Dist());

  // A go that says it is another release.
  const std::string wrapper = work_.Sub("other-go");
  fs::create_directories(wrapper);
  const std::string real_go = RunProgram({"sh", "-c", "command -v go"}).out;
  WriteFileOrDie(wrapper + "/go",
                 "#!/bin/sh\nif [ \"$1\" = env ] && [ \"$2\" = GOVERSION ]; then echo go1.99.0; exit 0; fi\nexec " +
                     real_go.substr(0, real_go.size() - 1) + " \"$@\"\n",
                 0755);
  const std::string path = "PATH=" + wrapper + ":" + std::string(std::getenv("PATH"));
  // A repository of the program without the release's commit.
  const std::string unrelated = work_.Sub("clones/unrelated");
  fs::create_directories(unrelated);
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"git", "init", "-q", unrelated},
                                               {"cp", release().root + "/go.mod", unrelated + "/go.mod"},
                                               {"git", "-C", unrelated, "add", "go.mod"},
                                               {"git", "-C", unrelated, "commit", "-q", "-m", "another history"}}) {
    const RunResult r = RunProgram(argv, Run(unrelated));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string no_tags = Clone("no-tags", {"--no-tags"});
  const std::string go_version = GoToolchainVersion();

  struct Case {
    std::string name;
    std::string reference;
    std::string dir;
    std::vector<std::string> env;
    std::string want;  // after "image: verify release: "
  };
  const std::vector<Case> cases = {
      {"a binary that does not reproduce", mixed_reference, Clone("for-mixed"), {},
       "linux/arm64: rebuilt binary sha256:" + Sha256SumOf(release().Binary("arm64")) +
           " differs from the released sha256:" + changed_arm64},
      {"another Go release", reference, Clone("other-go"), {path},
       "linux/amd64 was built with " + go_version + " and the local go is go1.99.0: rebuild with " + go_version},
      {"a repository without the commit", reference, unrelated, {},
       "commit " + release().commit + " is not in the repository at " + unrelated +
           ": fetch it with its tags (git fetch --tags)"},
      {"a repository without the tag", reference, no_tags, {},
       "commit " + release().commit + " is version \"" + release().commit.substr(0, 12) +
           "\" here and the release \"" + kReleaseVersion + "\": fetch the release's tags (git fetch --tags)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = RepositoryState(c.dir, Run(c.dir));
    RunResult r =
        RunImage({"verify-release", "--key", publisher_.public_path, "--rebuild", c.reference}, Run(c.dir, c.env));
    EXPECT_EQ(r.err, "image: verify release: " + c.want + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(RepositoryState(c.dir, Run(c.dir)), before);
    EXPECT_EQ(RebuildDirectories(work_.Sub("tmp")), std::vector<std::string>{});
  }
}

// SIGTERM while the binaries are being built: the build is stopped, the
// clone removed, the user's repository as it was, and the run ends by the
// signal.
TEST_F(RebuildCommand, AnInterruptedRebuildLeavesNothing) {
  const std::string reference = Publish(ReleaseLayout(release()), "app", release().Dist());
  const std::string clone = Clone("interrupted");
  const std::string wrapper = work_.Sub("slow-go");
  fs::create_directories(wrapper);
  const std::string real_go = RunProgram({"sh", "-c", "command -v go"}).out;
  // `go build` announces itself and waits; everything else is the real go.
  WriteFileOrDie(wrapper + "/go",
                 "#!/bin/sh\nif [ \"$1\" = build ]; then : >" + work_.Sub("building") +
                     "; exec sleep 60; fi\nexec " + real_go.substr(0, real_go.size() - 1) + " \"$@\"\n",
                 0755);
  const std::string before = RepositoryState(clone, Run(clone));
  BackgroundProgram run({ImageBinary(), "verify-release", "--key", publisher_.public_path, "--rebuild", reference},
                        Run(clone, {"PATH=" + wrapper + ":" + std::string(std::getenv("PATH"))}));
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(work_.Sub("building")); }, 120)) << run.Stderr();
  EXPECT_EQ(RebuildDirectories(work_.Sub("tmp")).size(), 1u);
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  const std::optional<int> status = run.Wait(30);
  ASSERT_TRUE(status.has_value());
  // Its cleanup done, the tool ends by the signal itself, as a shell expects.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status << run.Stderr();
  EXPECT_EQ(RebuildDirectories(work_.Sub("tmp")), std::vector<std::string>{});
  EXPECT_EQ(RepositoryState(clone, Run(clone)), before);
}

}  // namespace
}  // namespace image::testing
