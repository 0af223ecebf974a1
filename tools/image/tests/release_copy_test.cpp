// copy-release end to end: a real build-all release, published signed by
// publish-oci --sign-key to Debian's real docker-registry, copied by the
// built tool to other registries (plain HTTP, and TLS with a password) and
// into OCI layouts, and proved at each copy by verify-release --key; the
// order of the writes in the registries' logs, the faults that must leave
// every tag as it was, re-runs, mounts and the offline proof of a layout.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attest_fixtures.h"
#include "base/base64.h"
#include "base/json.h"
#include "oci/oci_layout.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "registry_server.h"
#include "release_images.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "image: usage: image copy-release [--key <public-key.pem> [--version <v>]] <source> <destination>...\n";

// Whether a registry log line is a write: a request with a body.
bool IsWrite(const std::string& line) {
  return line.starts_with("PUT ") || line.starts_with("PATCH ") || line.starts_with("POST ");
}

std::vector<std::string> Writes(const std::vector<std::string>& lines) {
  std::vector<std::string> writes;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(writes), IsWrite);
  return writes;
}

class CopyReleaseCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    release_ = BuiltRelease(&why);
    ASSERT_TRUE(release_.has_value()) << why;
    fs::create_directories(work_.Sub("cwd"));
    fs::create_directories(work_.Sub("keys"));
    private_key_ = work_.Sub("keys/release.pem");
    public_key_ = work_.Sub("keys/release.pub");
    ASSERT_TRUE(GeneratePrivateKey(private_key_, TestKeyKind::kP256) && WritePublicKey(private_key_, public_key_));
  }

  RunOptions Run(const std::vector<std::string>& extra = {}) const {
    RunOptions run;
    run.dir = work_.Sub("cwd");
    run.env = PublishEnv(work_, extra);
    run.timeout_seconds = 120;
    return run;
  }

  // The release, signed, published as `reference` (tagged as its version).
  void PublishSigned(const std::string& reference, const std::vector<std::string>& extra = {},
                     const std::optional<ReleaseLayoutRecipe>& recipe = std::nullopt) {
    const WrittenLayout layout = WriteReleaseLayout(work_.Sub("layouts/" + std::to_string(++layouts_)),
                                                    recipe.value_or(ReleaseLayout(*release_)));
    index_digest_ = layout.index_digest;
    for (const WrittenImage& image : layout.images) layer_digests_.push_back(image.layer_digests[0]);
    RunResult r = RunImage({"publish-oci", "--all-platforms", "--sign-key", private_key_, "--receipts",
                            release_->Dist(), layout.dir, reference},
                           Run(extra));
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.exit_code, 0);
  }

  RunResult Copy(const std::vector<std::string>& locations, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"copy-release", "--key", public_key_};
    args.insert(args.end(), locations.begin(), locations.end());
    return RunImage(args, Run(extra));
  }

  RunResult VerifyAt(const std::string& location, const std::vector<std::string>& extra = {}) const {
    return RunImage({"verify-release", "--key", public_key_, location}, Run(extra));
  }

  std::string Copied(const std::string& source, const std::string& destination) const {
    return "copied " + source + " to " + destination + " index " + index_digest_ + " (5 referrers)\n";
  }

  // Writes the Docker configuration with `password` for `server`'s user "copier".
  void Credentials(const RegistryServer& server, const std::string& password) {
    Run();
    WriteFileOrDie(work_.Sub("docker/config.json"), R"({"auths":{")" + server.host() + R"(":{"auth":")" +
                                                         Base64Encode("copier:" + password) + R"("}}})");
  }

  // Whether `server`'s repository has the tag `tag`.
  static bool Tagged(const RegistryServer& server, const std::string& repository, const std::string& tag) {
    return !TagDigest(server, repository, tag).empty();
  }
  // The digest that `tag` names in `server`'s repository, "" when none.
  static std::string TagDigest(const RegistryServer& server, const std::string& repository, const std::string& tag) {
    RunResult r = server.Curl({"-o", "/dev/null", "-w", "%{http_code} %header{docker-content-digest}", "-I", "-H",
                               "Accept: application/vnd.oci.image.index.v1+json", "/v2/" + repository + "/manifests/" + tag});
    return r.out.starts_with("200 ") ? r.out.substr(4) : "";
  }

  // Whether `server` holds any blob or manifest in `repository`.
  static bool HoldsAnything(const RegistryServer& server, const std::string& repository) {
    const std::string dir = server.storage_path() + "/docker/registry/v2/repositories/" + repository;
    return fs::exists(dir + "/_layers") || fs::exists(dir + "/_manifests");
  }

  std::optional<ReleaseFixture> release_;
  TempDir work_;
  std::string private_key_, public_key_;
  std::string index_digest_;
  std::vector<std::string> layer_digests_;
  int layouts_ = 0;
};

std::string Tag() { return kReleaseVersion; }

// A copy to two repositories of a plain-HTTP registry and to a TLS
// registry with a password verifies at each with the key; no tag moves
// before every blob, manifest and referrer is up at every destination (the
// two repositories of one registry share its log); a re-run sends only
// checks and reads.
TEST_F(CopyReleaseCommand, CopiesToEveryDestinationAndTagsLast) {
  auto source = StartRegistry();
  auto plain = StartRegistry();
  auto tls = StartRegistry({.user = "copier", .password = "s3cret pass", .tls = true});
  ASSERT_TRUE(source && plain && tls);
  ASSERT_TRUE(source && plain && tls);
  Credentials(*tls, "s3cret pass");
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + tls->ca_file()};
  const std::string from = source->host() + "/team/plinthcove:" + Tag();
  PublishSigned(from);
  const std::vector<std::string> to = {plain->host() + "/mirror/a:" + Tag(), tls->host() + "/mirror/plinthcove:" + Tag(),
                                       plain->host() + "/mirror/b:" + Tag()};

  RunResult r = Copy({from, to[0], to[1], to[2]}, trust);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Copied(from, to[0]) + Copied(from, to[1]) + Copied(from, to[2]));
  EXPECT_EQ(r.exit_code, 0);
  for (const std::string& copy : to) {
    SCOPED_TRACE(copy);
    RunResult v = VerifyAt(copy, trust);
    EXPECT_EQ(v.err, "");
    EXPECT_EQ(v.exit_code, 0);
  }
  // In each log the tags' PUTs are the last writes, one per repository, in
  // the order given.
  const std::vector<std::string> plain_writes = Writes(plain->Requests());
  ASSERT_GT(plain_writes.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(plain_writes.end() - 2, plain_writes.end()),
            (std::vector<std::string>{"PUT /v2/mirror/a/manifests/" + Tag() + " 201",
                                      "PUT /v2/mirror/b/manifests/" + Tag() + " 201"}));
  EXPECT_NE(plain_writes[plain_writes.size() - 3].find("/v2/mirror/"), std::string::npos);
  const std::vector<std::string> tls_writes = Writes(tls->Requests());
  ASSERT_FALSE(tls_writes.empty());
  EXPECT_EQ(tls_writes.back(), "PUT /v2/mirror/plinthcove/manifests/" + Tag() + " 201");
  for (const auto* writes : {&plain_writes, &tls_writes}) {
    EXPECT_EQ(std::count_if(writes->begin(), writes->end(),
                            [](const std::string& w) { return w.find("/manifests/" + Tag() + " ") != std::string::npos; }),
              writes == &plain_writes ? 2 : 1);
  }

  // Again: nothing but checks and reads.
  const size_t plain_before = plain->Requests().size();
  const size_t tls_before = tls->Requests().size();
  r = Copy({from, to[0], to[1], to[2]}, trust);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Copied(from, to[0]) + Copied(from, to[1]) + Copied(from, to[2]));
  EXPECT_EQ(Writes(Since(plain->Requests(), plain_before)), std::vector<std::string>{});
  EXPECT_EQ(Writes(Since(tls->Requests(), tls_before)), std::vector<std::string>{});
}

// Within one registry every blob is mounted from the source repository.
TEST_F(CopyReleaseCommand, MountsWithinOneRegistry) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server);
  const std::string from = server->host() + "/team/plinthcove:" + Tag();
  PublishSigned(from);
  const size_t before = server->Requests().size();
  const std::string to = server->host() + "/mirror/plinthcove:" + Tag();
  RunResult r = Copy({from, to});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Copied(from, to));
  ASSERT_EQ(r.exit_code, 0);
  size_t mounts = 0;
  for (const std::string& line : Writes(Since(server->Requests(), before))) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.starts_with("PATCH ")) << "a blob was sent";
    EXPECT_FALSE(line.starts_with("PUT /v2/mirror/plinthcove/blobs/")) << "a blob was sent";
    if (line.starts_with("POST ")) {
      EXPECT_NE(line.find("mount=sha256"), std::string::npos);
      EXPECT_NE(line.find("from=team%2Fplinthcove"), std::string::npos);
      EXPECT_TRUE(line.ends_with(" 201"));
      ++mounts;
    }
  }
  EXPECT_GE(mounts, 4u);  // two layers, two configurations, and the referrers' blobs
  EXPECT_EQ(VerifyAt(to).exit_code, 0);
}

// Each fault leaves every destination's tag as it was: a destination that
// refuses writes (read-only, or the wrong password), a layer changed in the
// source's storage, a referrer removed.
TEST_F(CopyReleaseCommand, FaultsMoveNoTag) {
  auto first = StartRegistry();
  ASSERT_NE(first, nullptr);
  RegistryOptions refusing;
  refusing.read_only = true;
  auto read_only = StartRegistry(refusing);
  auto guarded = StartRegistry({.user = "copier", .password = "s3cret pass", .tls = true});
  ASSERT_TRUE(read_only && guarded);
  ASSERT_TRUE(first && read_only && guarded);
  Credentials(*guarded, "wr0ng");
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + guarded->ca_file()};
  // The first destination's tag holds an earlier, unsigned publication.
  const std::string to = first->host() + "/mirror/plinthcove:" + Tag();
  const WrittenLayout earlier = WriteReleaseLayout(work_.Sub("layouts/earlier"), ReleaseLayout(*release_, LayerFormat::kZstd));
  ASSERT_EQ(RunImage({"publish-oci", "--all-platforms", earlier.dir, to}, Run()).exit_code, 0);
  ASSERT_EQ(TagDigest(*first, "mirror/plinthcove", Tag()), earlier.index_digest);
  // A repository that nothing was copied to yet: a failed proof leaves it empty.
  const std::string fresh = first->host() + "/mirror/fresh:" + Tag();

  struct Refusal {
    std::string name;
    std::string destination;
    std::string answer;  // the refusal, after the object named
  };
  const std::vector<Refusal> refusals = {
      {"read-only", read_only->host() + "/mirror/plinthcove:" + Tag(),
       ": POST http://" + read_only->host() +
           "/v2/mirror/plinthcove/blobs/uploads/: unexpected status code 405 Method Not Allowed: Method not allowed"},
      {"wrong password", guarded->host() + "/mirror/plinthcove:" + Tag(),
       ": unexpected status code 401 Unauthorized"},
  };
  auto source = StartRegistry();
  ASSERT_NE(source, nullptr);
  const std::string from = source->host() + "/team/plinthcove:" + Tag();
  PublishSigned(from);
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    RunResult r = Copy({from, to, c.destination}, trust);
    // Whichever object it refuses first.
    EXPECT_TRUE(r.err.starts_with("image: copy release: destination " + c.destination + ": ")) << r.err;
    EXPECT_NE(r.err.find(c.answer), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(TagDigest(*first, "mirror/plinthcove", Tag()), earlier.index_digest);
  }
  {
    SCOPED_TRACE("a layer changed in the source's storage");
    auto altered = StartRegistry();
    ASSERT_NE(altered, nullptr);
    const std::string altered_from = altered->host() + "/team/plinthcove:" + Tag();
    layer_digests_.clear();
    PublishSigned(altered_from);
    const std::string hex = layer_digests_[0].substr(7);
    const std::string stored =
        altered->storage_path() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
    std::string bytes = ReadFileOrDie(stored);
    bytes[bytes.size() / 2] ^= 0x20;
    WriteFileOrDie(stored, bytes);
    const size_t before = first->Requests().size();
    RunResult r = Copy({altered_from, to, fresh});
    EXPECT_EQ(r.err, "image: copy release: linux/amd64 layer 1 " + layer_digests_[0] + ": served bytes with digest " +
                         Sha256Digest(bytes) + "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(TagDigest(*first, "mirror/plinthcove", Tag()), earlier.index_digest);
    EXPECT_FALSE(HoldsAnything(*first, "mirror/fresh"));
    // Every session whose bytes went up is ended, none committed.
    size_t sent = 0, ended = 0;
    for (const std::string& line : Since(first->Requests(), before)) {
      if (line.starts_with("PATCH /v2/mirror/fresh/blobs/uploads/")) ++sent;
      if (line.starts_with("DELETE /v2/mirror/fresh/blobs/uploads/") && line.ends_with(" 204")) ++ended;
      EXPECT_FALSE(line.starts_with("PUT /v2/mirror/fresh/blobs/uploads/")) << line;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(ended, sent);

    // Without a key, the changed layer is refused as it arrives, and never
    // committed: into a layout, where nothing but the copy checks it.
    const std::string unproved = work_.Sub("unproved");
    r = RunImage({"copy-release", altered_from, "oci:" + unproved + ":" + Tag()}, Run());
    EXPECT_EQ(r.err, "image: copy release: application/vnd.oci.image.layer.v1.tar+gzip " + layer_digests_[0] +
                         ": served bytes with digest " + Sha256Digest(bytes) + "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(fs::exists(unproved + "/index.json"));
    EXPECT_FALSE(fs::exists(unproved + "/blobs/sha256/" + hex));
  }
  {
    SCOPED_TRACE("the index statement's referrer removed");
    auto stripped = StartRegistry();
    ASSERT_NE(stripped, nullptr);
    const std::string stripped_from = stripped->host() + "/team/plinthcove:" + Tag();
    PublishSigned(stripped_from);
    const std::string fallback = "/v2/team/plinthcove/manifests/sha256-" + index_digest_.substr(7);
    RunResult removed = stripped->Curl({"-X", "PUT", "-H", "Content-Type: application/vnd.oci.image.index.v1+json",
                                        "--data-binary",
                                        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})",
                                        fallback});
    ASSERT_EQ(removed.exit_code, 0);
    RunResult r = Copy({stripped_from, to, fresh});
    EXPECT_NE(r.err.find("no index statement signed by"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(TagDigest(*first, "mirror/plinthcove", Tag()), earlier.index_digest);
    EXPECT_FALSE(HoldsAnything(*first, "mirror/fresh"));
  }
}

// A copy into a layout verifies offline, with no registry running, holds
// every referrer in its index.json, keeps an earlier tag, and is itself a
// source to copy from.
TEST_F(CopyReleaseCommand, LayoutCopyVerifiesOffline) {
  const std::string dir = work_.Sub("media/release");
  const std::string layout = "oci:" + dir + ":" + Tag();
  {
    auto source = StartRegistry();
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(source);
    const std::string from = source->host() + "/team/plinthcove:" + Tag();
    PublishSigned(from);
    RunResult r = Copy({from, layout});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, Copied(from, layout));
    ASSERT_EQ(r.exit_code, 0);
    RunResult again = RunImage({"copy-release", from, "oci:" + dir + ":latest"}, Run());
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.exit_code, 0);
  }
  // No registry runs any more: with the key, and with the receipts and the
  // commit instead.
  RunResult v = VerifyAt(layout);
  EXPECT_EQ(v.err, "");
  EXPECT_NE(v.out.find("signed " + layout + " index\n"), std::string::npos) << v.out;
  EXPECT_EQ(v.exit_code, 0);
  v = RunImage({"verify-release", "--commit", release_->commit, "--receipts", release_->Dist(), layout}, Run());
  EXPECT_EQ(v.err, "");
  EXPECT_NE(v.out.find("verified " + layout + " index " + index_digest_ + "\n"), std::string::npos) << v.out;
  EXPECT_EQ(v.exit_code, 0);
  // A layer changed in the layout is found as in a registry.
  {
    const std::string stored = dir + "/blobs/sha256/" + layer_digests_[1].substr(7);
    const std::string good = ReadFileOrDie(stored);
    std::string bad = good;
    bad[bad.size() / 2] ^= 0x20;
    WriteFileOrDie(stored, bad);
    v = VerifyAt(layout);
    EXPECT_EQ(v.err, "image: verify release: linux/arm64 layer 1 " + layer_digests_[1] + ": served bytes with digest " +
                         Sha256Digest(bad) + "\n");
    EXPECT_EQ(v.exit_code, 1);
    WriteFileOrDie(stored, good);
  }

  auto index = DecodeImageIndexDocument(ReadFileOrDie(dir + "/index.json"), json::Mode::kWholeDocument);
  ASSERT_TRUE(index.has_value());
  std::vector<std::string> tags;
  size_t referrers = 0;
  for (const Descriptor& d : index->manifests) {
    auto name = d.annotations.find("org.opencontainers.image.ref.name");
    if (name != d.annotations.end()) {
      tags.push_back(name->second);
      EXPECT_EQ(d.digest.String(), index_digest_);
    } else {
      EXPECT_EQ(d.artifactType, "application/vnd.dev.sigstore.bundle.v0.3+json");
      ++referrers;
    }
  }
  EXPECT_EQ(tags, (std::vector<std::string>{Tag(), "latest"}));
  EXPECT_EQ(referrers, 5u);
  EXPECT_EQ(ReadFileOrDie(dir + "/oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");

  // The air-gapped site's copy from the layout into its own registry.
  auto internal = StartRegistry();
  ASSERT_NE(internal, nullptr);
  ASSERT_TRUE(internal);
  const std::string to = internal->host() + "/team/plinthcove:" + Tag();
  RunResult r = Copy({layout, to});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Copied(layout, to));
  EXPECT_EQ(VerifyAt(to).exit_code, 0);
}

// The tag rule holds at every destination: a destination tag that is not
// the signed version fails naming it, with nothing committed anywhere,
// unless --version names the signed version.
TEST_F(CopyReleaseCommand, HoldsTheTagRuleAtEveryDestination) {
  auto server = StartRegistry();
  auto mirror = StartRegistry();
  ASSERT_TRUE(server && mirror);
  ASSERT_TRUE(server && mirror);
  const std::string from = server->host() + "/team/plinthcove:" + Tag();
  PublishSigned(from);
  const std::string good = mirror->host() + "/mirror/a:" + Tag();
  const std::string moving = mirror->host() + "/mirror/b:latest";
  RunResult r = Copy({from, good, moving});
  EXPECT_EQ(r.err, "image: copy release: destination " + moving + ": tag \"latest\" holds the signed release \"" +
                       Tag() + "\": a release is verified under its own version's tag (or pass --version " + Tag() +
                       ")\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(HoldsAnything(*mirror, "mirror/a"));
  EXPECT_FALSE(HoldsAnything(*mirror, "mirror/b"));

  r = RunImage({"copy-release", "--key", public_key_, "--version", Tag(), from, good, moving}, Run());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Copied(from, good) + Copied(from, moving));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Tagged(*mirror, "mirror/b", "latest"));

  // A source by digest has no tag to hold; each destination's tag still is.
  const std::string by_digest = server->host() + "/team/plinthcove@" + index_digest_;
  const std::string other = mirror->host() + "/mirror/c:" + Tag();
  r = Copy({by_digest, other});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Copied(by_digest, other));
  EXPECT_EQ(r.exit_code, 0);
  r = Copy({by_digest, mirror->host() + "/mirror/d:latest"});
  EXPECT_NE(r.err.find(": tag \"latest\" holds the signed release"), std::string::npos) << r.err;
  EXPECT_FALSE(HoldsAnything(*mirror, "mirror/d"));
}

// A copy into a layout ended by SIGTERM while its blobs stream leaves no
// file under a digest's name that is not that digest's, no temporary file
// and no index.json; the next run completes the copy, which verifies.
TEST_F(CopyReleaseCommand, InterruptedLayoutCopyLeavesNothingTrusted) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server);
  // A large layer under each binary, so that the copy is caught streaming.
  ReleaseLayoutRecipe recipe = ReleaseLayout(*release_);
  std::string filler(48 << 20, '\0');
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (ImageRecipe& image : recipe.images) {
    image.layers.insert(image.layers.begin(),
                        {.tar = TarWriter().File("filler-" + image.architecture, filler).Archive(),
                         .format = LayerFormat::kTar});
  }
  const std::string from = server->host() + "/team/plinthcove:" + Tag();
  PublishSigned(from, {}, recipe);
  const std::string dir = work_.Sub("layout");
  const std::string to = "oci:" + dir + ":" + Tag();
  auto streaming = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir + "/blobs/sha256", ec)) {
      if (entry.path().filename().string().starts_with(".plinthcove-") && entry.file_size(ec) > (1 << 20)) return true;
    }
    return false;
  };
  BackgroundProgram copy({ImageBinary(), "copy-release", "--key", public_key_, from, to}, Run());
  ASSERT_TRUE(WaitUntil(streaming, 30)) << copy.Stderr();
  ASSERT_EQ(::kill(copy.pid(), SIGTERM), 0);
  const std::optional<int> status = copy.Wait(30);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_FALSE(fs::exists(dir + "/index.json"));
  for (const auto& entry : fs::directory_iterator(dir + "/blobs/sha256")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.starts_with("."));
    EXPECT_EQ("sha256:" + name, Sha256Digest(ReadFileOrDie(entry.path().string())));
  }

  RunResult r = Copy({from, to});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(VerifyAt(to).exit_code, 0);
}

TEST_F(CopyReleaseCommand, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"copy-release"},
      {"copy-release", "localhost:5000/team/a:v1"},
      {"copy-release", "--version", "v1", "localhost:5000/team/a:v1", "localhost:5000/team/b:v1"},
      {"copy-release", "--key", "", "localhost:5000/team/a:v1", "localhost:5000/team/b:v1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    RunResult r = RunImage(args, Run());
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.exit_code, 1);
  }
  RunResult r = RunImage({"copy-release", "oci:/tmp/x", "localhost:5000/team/b:v1"}, Run());
  EXPECT_EQ(r.err, "image: layout location \"oci:/tmp/x\": want oci:<directory>:<tag>\n");
  r = RunImage({"copy-release", "localhost:5000/team/a:v1", "localhost:5000/team/b@sha256:" + std::string(64, 'a')}, Run());
  EXPECT_EQ(r.err, "image: copy release: destination localhost:5000/team/b@sha256:" + std::string(64, 'a') + " names no tag\n");
}

}  // namespace
}  // namespace image::testing
