// verify-release end to end: the binaries and receipts of a real build-all,
// packaged in OCI layouts, published by publish-oci --all-platforms to
// Debian's real docker-registry and proved from there by the built tool;
// the shapes a release may take, each way it can differ from its receipts
// and commit, the registry with a password over TLS, and the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attest/in_toto_statement.h"
#include "attest/signing_key.h"
#include "attest/sigstore_bundle.h"
#include "attest_fixtures.h"
#include "base/base64.h"
#include "base/json.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "registry_server.h"
#include "release_images.h"
#include "release_support.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "image: usage: image verify-release (--commit <sha> | --key <public-key.pem> [--commit <sha>]) [--receipts <dir>] "
    "<registry-reference>\n";
constexpr char kOtherCommit[] = "0123456789abcdef0123456789abcdef01234567";

// The standard output of a proof of `layout` published as `name` (a tag or
// digest reference) at `commit`: its platform images in the index's order,
// then the index.
std::string WantVerified(const WrittenLayout& layout, const std::string& name, const std::string& commit) {
  std::string out;
  for (const WrittenImage& image : layout.images) {
    if (image.platform.empty()) continue;
    out += "verified " + name + " " + image.platform + " " + image.manifest_digest + " at " + commit + "\n";
  }
  return out + "verified " + name + " index " + layout.index_digest + "\n";
}

// Where the registry keeps the blob `digest`.
std::string StoredBlob(const RegistryServer& server, const std::string& digest) {
  const std::string hex = digest.substr(7);
  return server.storage_path() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

// A blob's bytes with the middle byte changed.
std::string MiddleByteChanged(std::string bytes) {
  bytes[bytes.size() / 2] ^= 0x20;
  return bytes;
}

// A JSON document with a blank after its opening brace: the registry, which
// decodes the manifests it serves, still serves it.
std::string BlankAdded(std::string document) { return document.insert(1, " "); }

// A layer of `format` holding `writer`'s entries.
LayerRecipe Layer(const TarWriter& writer, LayerFormat format = LayerFormat::kGzip) {
  return {.tar = writer.Archive(), .format = format};
}

// The built release, a registry, and runs of the tool against it with the
// home, Docker configuration and working directory of the test's own work
// directory.
class VerifyReleaseCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    release_ = BuiltRelease(&why);
    ASSERT_TRUE(release_.has_value()) << why;
    fs::create_directories(work_.Sub("cwd"));
  }

  void StartRegistry(const RegistryOptions& options = {}) {
    std::string error;
    server_ = RegistryServer::Start(options, error);
    ASSERT_NE(server_, nullptr) << error;
  }

  const ReleaseFixture& release() const { return *release_; }
  const RegistryServer& server() const { return *server_; }

  // A run in the work directory with PublishEnv and `extra`.
  RunOptions Run(const std::vector<std::string>& extra = {}) const {
    RunOptions run;
    run.dir = work_.Sub("cwd");
    run.env = PublishEnv(work_, extra);
    run.timeout_seconds = 60;
    return run;
  }

  // Writes `recipe` as the layout `name` and publishes it to the registry as
  // release/<name>:v1; returns the layout and that reference.
  std::pair<WrittenLayout, std::string> Publish(const ReleaseLayoutRecipe& recipe, const std::string& name,
                                                const std::vector<std::string>& extra = {}) {
    WrittenLayout layout = WriteReleaseLayout(work_.Sub("layouts/" + name), recipe);
    const std::string reference = server_->host() + "/release/" + name + ":v1";
    RunResult published = RunImage({"publish-oci", "--all-platforms", layout.dir, reference}, Run(extra));
    EXPECT_EQ(published.err, "");
    EXPECT_EQ(published.exit_code, 0);
    return {std::move(layout), reference};
  }

  // verify-release of `reference` at `commit`, with `receipts` as --receipts
  // unless it is nullopt.
  RunResult Verify(const std::string& reference, const std::string& commit,
                   const std::optional<std::string>& receipts, const RunOptions& run) const {
    std::vector<std::string> args = {"verify-release", "--commit", commit};
    if (receipts) args.insert(args.end(), {"--receipts", *receipts});
    args.push_back(reference);
    return RunImage(args, run);
  }

  // A copy of the release's receipts in a new directory of the work directory.
  std::string CopyReceipts(const std::string& name) const {
    const std::string dir = work_.Sub("receipts/" + name);
    fs::create_directories(dir);
    for (const char* arch : {"amd64", "arm64"}) {
      fs::copy_file(release().Receipt(arch), dir + "/" + fs::path(release().Receipt(arch)).filename().string());
    }
    return dir;
  }

  std::optional<ReleaseFixture> release_;
  std::unique_ptr<RegistryServer> server_;
  TempDir work_;
};

TEST_F(VerifyReleaseCommand, ProvesEveryShapeOfARelease) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  struct Case {
    std::string name;
    std::function<ReleaseLayoutRecipe()> layout;
  };
  const std::vector<Case> cases = {
      {"gzip", [&] { return ReleaseLayout(rel, LayerFormat::kGzip); }},
      {"zstd", [&] { return ReleaseLayout(rel, LayerFormat::kZstd); }},
      {"uncompressed", [&] { return ReleaseLayout(rel, LayerFormat::kTar); }},
      // Upper layers that touch names beside the binary's, and not the binary.
      {"binary-below-unrelated-layers",
       [&] {
         ReleaseLayoutRecipe recipe = ReleaseLayout(rel);
         for (ImageRecipe& image : recipe.images) {
           image.layers.push_back(Layer(TarWriter()
                                            .Directory("etc")
                                            .File("etc/motd", "welcome\n")
                                            .File("plinthcove.sig", "signature\n")
                                            .Whiteout("plinthcove-debug")
                                            .Symlink("plinthcove-latest", "/plinthcove"),
                                        LayerFormat::kZstd));
           image.layers.push_back(Layer(TarWriter().Opaque("etc").Whiteout("plinthcove.sig").Directory("var"),
                                        LayerFormat::kTar));
         }
         return recipe;
       }},
      {"entry-without-platform",
       [&] {
         ReleaseLayoutRecipe recipe = ReleaseLayout(rel);
         ImageRecipe attestation;
         attestation.os = "";
         attestation.entrypoint = std::nullopt;
         attestation.layers = {Layer(TarWriter().File("statement.json", "{}"), LayerFormat::kTar)};
         recipe.images.insert(recipe.images.begin() + 1, attestation);
         return recipe;
       }},
      {"arm64-first",
       [&] {
         return ReleaseLayoutRecipe{.images = {ReleaseImage(rel, "arm64"), ReleaseImage(rel, "amd64")}};
       }},
      {"docker-list",
       [&] {
         ReleaseLayoutRecipe recipe = ReleaseLayout(rel);
         recipe.docker = true;
         return recipe;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [layout, reference] = Publish(c.layout(), c.name);
    const std::string by_tag = reference;
    const std::string by_digest = server().host() + "/release/" + c.name + "@" + layout.index_digest;
    for (const std::string& name : {by_tag, by_digest}) {
      SCOPED_TRACE(name);
      RunResult r = Verify(name, rel.commit, rel.Dist(), Run());
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, WantVerified(layout, name, rel.commit));
      EXPECT_EQ(r.exit_code, 0);
    }
  }
  EXPECT_TRUE(fs::is_empty(work_.Sub("cwd")));
}

TEST_F(VerifyReleaseCommand, ReadsTheReceiptsGivenOrThoseOfDistUnderTheRepositoryRoot) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const auto [layout, reference] = Publish(ReleaseLayout(rel), "receipts");
  const std::string want = WantVerified(layout, reference, rel.commit);

  {
    SCOPED_TRACE("--receipts: a copy elsewhere");
    RunResult r = Verify(reference, rel.commit, CopyReceipts("copy"), Run());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exit_code, 0);
  }
  {
    SCOPED_TRACE("default: dist under the root of the repository run in");
    RunOptions run = Run(ReleaseEnvChanges(rel.home));
    run.dir = rel.root + "/cmd/plinthcove";
    RunResult r = Verify(reference, rel.commit, std::nullopt, run);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exit_code, 0);
  }
  {
    // build-all builds with -trimpath, with which the go command leaves
    // -ldflags out of the build information: the binaries carry no stamp to
    // hold the receipt's version against, so today's rule for unstamped
    // binaries accepts any version that is not empty. The proof passes.
    SCOPED_TRACE("a receipt whose version was edited");
    const std::string receipts = CopyReceipts("edited-version");
    const std::string receipt = receipts + "/plinthcove-linux-arm64.receipt.json";
    std::string text = ReadFileOrDie(receipt);
    const std::string version = std::string("\"") + kReleaseVersion + "\"";
    ASSERT_NE(text.find(version), std::string::npos) << text;
    text.replace(text.find(version), version.size(), "\"v9.9.9\"");
    WriteFileOrDie(receipt, text);
    RunResult r = Verify(reference, rel.commit, receipts, Run());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST_F(VerifyReleaseCommand, FailsNamingWhatDiffers) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  // The release with `edit` applied to the image of `arch`.
  auto edited = [&](std::string_view arch, const std::function<void(ImageRecipe&)>& edit) {
    return [&rel, arch, edit] {
      ReleaseLayoutRecipe recipe = ReleaseLayout(rel);
      for (ImageRecipe& image : recipe.images) {
        if (image.architecture == arch) edit(image);
      }
      return recipe;
    };
  };
  auto binary = [&](std::string_view arch) { return ReadFileOrDie(rel.Binary(arch)); };
  struct Case {
    std::string name;
    std::function<ReleaseLayoutRecipe()> layout;
    // The standard error after "image: verify release: ", without its newline.
    std::function<std::string(const WrittenLayout&)> want;
    // The blob changed by `change` in the registry's storage after the
    // publication (the digest of the bytes then served is `served`); put
    // back after the case, as the storage holds each blob once for all
    // repositories.
    std::function<std::string(const WrittenLayout&)> changed_blob = nullptr;
    std::function<std::string(std::string)> change = MiddleByteChanged;
    std::function<void(const std::string& receipts)> receipts = nullptr;  // edits a copy
    std::string commit = "";       // "": the release's
    std::function<std::string(const WrittenLayout&)> identifier = nullptr;  // default ":v1"
    bool sends_requests = true;
  };
  std::string served;
  const std::vector<Case> cases = {
      // A byte in the middle of the deflate stream: the layer reader fails
      // on it too, but what was served is named first.
      {.name = "layer-changed-in-storage",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [&](const WrittenLayout& l) {
             return "linux/amd64 layer 1 " + l.images[0].layer_digests[0] + ": served bytes with digest " + served;
           },
       .changed_blob = [](const WrittenLayout& l) { return l.images[0].layer_digests[0]; }},
      {.name = "configuration-changed-in-storage",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [&](const WrittenLayout& l) {
             return "linux/arm64 configuration " + l.images[1].config_digest + ": served bytes with digest " + served;
           },
       .changed_blob = [](const WrittenLayout& l) { return l.images[1].config_digest; }},
      {.name = "manifest-changed-in-storage",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [&](const WrittenLayout& l) {
             return "linux/amd64 manifest " + l.images[0].manifest_digest + ": served bytes with digest " + served;
           },
       .changed_blob = [](const WrittenLayout& l) { return l.images[0].manifest_digest; },
       .change = BlankAdded},
      {.name = "index-changed-in-storage-named-by-digest",
       .layout = [&] { return ReleaseLayout(rel); },
       .want = [&](const WrittenLayout& l) { return "index " + l.index_digest + ": served bytes with digest " + served; },
       .changed_blob = [](const WrittenLayout& l) { return l.index_digest; },
       .change = BlankAdded,
       .identifier = [](const WrittenLayout& l) { return "@" + l.index_digest; }},
      {.name = "arm64-image-holds-the-amd64-binary",
       .layout = edited("arm64",
                        [&](ImageRecipe& image) {
                          image.layers = {{.tar = TarOfFile("plinthcove", rel.Binary("amd64"))}};
                        }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/arm64 manifest " + l.images[1].manifest_digest +
                    ": image: ELF machine is EM_X86_64, want EM_AARCH64";
           }},
      {.name = "another-commit",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [&](const WrittenLayout& l) {
             return "linux/amd64 manifest " + l.images[0].manifest_digest + ": image: receipt commit \"" +
                    rel.commit + "\" does not match \"" + kOtherCommit + "\"";
           },
       .commit = kOtherCommit},
      {.name = "receipts-of-the-other-architecture",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [](const WrittenLayout& l) {
             return "linux/amd64 manifest " + l.images[0].manifest_digest +
                    ": image: receipt path \"plinthcove-linux-arm64\" does not match \"plinthcove-linux-amd64\"";
           },
       .receipts =
           [](const std::string& dir) {
             fs::rename(dir + "/plinthcove-linux-arm64.receipt.json", dir + "/swap");
             fs::rename(dir + "/plinthcove-linux-amd64.receipt.json", dir + "/plinthcove-linux-arm64.receipt.json");
             fs::rename(dir + "/swap", dir + "/plinthcove-linux-amd64.receipt.json");
           }},
      {.name = "receipt-missing",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [&](const WrittenLayout&) {
             return "image: read artifact receipt: open " + work_.Sub("receipts/receipt-missing") +
                    "/plinthcove-linux-arm64.receipt.json: no such file or directory";
           },
       .receipts = [](const std::string& dir) { fs::remove(dir + "/plinthcove-linux-arm64.receipt.json"); },
       .sends_requests = false},
      {.name = "index-without-arm64",
       .layout = [&] { return ReleaseLayoutRecipe{.images = {ReleaseImage(rel, "amd64")}}; },
       .want = [](const WrittenLayout& l) { return "index " + l.index_digest + ": names no linux/arm64 image"; }},
      {.name = "amd64-named-twice",
       .layout =
           [&] {
             ReleaseLayoutRecipe recipe = ReleaseLayout(rel);
             recipe.images.push_back(recipe.images[0]);
             return recipe;
           },
       .want = [](const WrittenLayout& l) { return "index " + l.index_digest + ": names linux/amd64 twice"; }},
      {.name = "linux-s390x",
       .layout =
           [&] {
             ReleaseLayoutRecipe recipe = ReleaseLayout(rel);
             ImageRecipe other = ReleaseImage(rel, "amd64");
             other.architecture = "s390x";
             recipe.images.push_back(other);
             return recipe;
           },
       .want =
           [](const WrittenLayout& l) {
             return "index " + l.index_digest + ": names linux/s390x, which is not a platform of the release";
           }},
      {.name = "windows-amd64",
       .layout =
           [&] {
             ReleaseLayoutRecipe recipe = ReleaseLayout(rel);
             ImageRecipe other = ReleaseImage(rel, "amd64");
             other.os = "windows";
             recipe.images.insert(recipe.images.begin(), other);
             return recipe;
           },
       .want =
           [](const WrittenLayout& l) {
             return "index " + l.index_digest + ": names windows/amd64, which is not a platform of the release";
           }},
      {.name = "reference-names-an-image-manifest",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [](const WrittenLayout& l) {
             return "index " + l.images[0].manifest_digest +
                    ": has media type \"application/vnd.oci.image.manifest.v1+json\", not an image index";
           },
       .identifier = [](const WrittenLayout& l) { return "@" + l.images[0].manifest_digest; }},
      {.name = "deleted-by-a-whiteout",
       .layout = edited("amd64",
                        [](ImageRecipe& image) {
                          image.layers.push_back(Layer(TarWriter().File("notes", "x").Whiteout("plinthcove")));
                        }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/amd64 manifest " + l.images[0].manifest_digest +
                    ": /plinthcove was deleted by a whiteout in layer 2";
           }},
      {.name = "deleted-by-an-opaque-directory",
       .layout = edited("arm64",
                        [&](ImageRecipe& image) {
                          image.entrypoint = R"(["/app/plinthcove","serve"])";
                          image.layers = {Layer(TarWriter().Directory("app").File("app/plinthcove", binary("arm64"))),
                                          Layer(TarWriter().Opaque("app").File("app/README", "x"),
                                                LayerFormat::kZstd)};
                        }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/arm64 manifest " + l.images[1].manifest_digest +
                    ": /app/plinthcove was deleted by a whiteout in layer 2";
           }},
      {.name = "replaced-by-a-symbolic-link",
       .layout = edited("amd64",
                        [&](ImageRecipe& image) {
                          image.layers.push_back(Layer(TarWriter()
                                                           .File("usr/bin/plinthcove", binary("amd64"))
                                                           .Symlink("plinthcove", "/usr/bin/plinthcove")));
                        }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/amd64 manifest " + l.images[0].manifest_digest +
                    ": /plinthcove is a symbolic link to \"/usr/bin/plinthcove\"";
           }},
      {.name = "a-hard-link",
       .layout = edited("amd64",
                        [&](ImageRecipe& image) {
                          image.layers = {Layer(TarWriter()
                                                    .File("plinthcove-linux-amd64", binary("amd64"))
                                                    .HardLink("plinthcove", "plinthcove-linux-amd64"))};
                        }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/amd64 manifest " + l.images[0].manifest_digest +
                    ": /plinthcove is a hard link to \"plinthcove-linux-amd64\"";
           }},
      {.name = "missing",
       .layout = edited("arm64",
                        [&](ImageRecipe& image) {
                          image.layers = {Layer(TarWriter().File("bin/plinthcove", binary("arm64")))};
                        }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/arm64 manifest " + l.images[1].manifest_digest + ": /plinthcove is missing";
           }},
      {.name = "configuration-of-the-other-architecture",
       .layout = edited("amd64", [](ImageRecipe& image) { image.config_architecture = "arm64"; }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/amd64 configuration " + l.images[0].config_digest + ": is for linux/arm64";
           }},
      {.name = "relative-entrypoint",
       .layout = edited("arm64", [](ImageRecipe& image) { image.entrypoint = R"(["plinthcove"])"; }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/arm64 configuration " + l.images[1].config_digest +
                    ": entrypoint \"plinthcove\" is not an absolute path to a file";
           }},
      {.name = "entrypoint-of-the-root",
       .layout = edited("arm64", [](ImageRecipe& image) { image.entrypoint = R"(["/."])"; }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/arm64 configuration " + l.images[1].config_digest +
                    ": entrypoint \"/.\" is not an absolute path to a file";
           }},
      // The kernel resolves "/bin/.." through the link, to "/usr": a
      // runtime would run /usr/plinthcove, not the /plinthcove that lexical
      // cleaning names.
      {.name = "entrypoint-with-dot-dot-after-a-symbolic-link",
       .layout = edited("amd64",
                        [](ImageRecipe& image) {
                          image.entrypoint = R"(["/bin/../plinthcove"])";
                          image.layers.push_back(Layer(TarWriter()
                                                           .Directory("usr")
                                                           .Directory("usr/bin")
                                                           .Symlink("bin", "usr/bin")
                                                           .File("usr/plinthcove", "#!/bin/sh\necho other\n")));
                        }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/amd64 configuration " + l.images[0].config_digest +
                    ": entrypoint \"/bin/../plinthcove\" has a \"..\" segment";
           }},
      // A final "/" or "/." asks the kernel for a directory: nothing runs.
      {.name = "entrypoint-with-a-final-slash",
       .layout = edited("arm64", [](ImageRecipe& image) { image.entrypoint = R"(["/plinthcove/"])"; }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/arm64 configuration " + l.images[1].config_digest +
                    ": entrypoint \"/plinthcove/\" is not an absolute path to a file";
           }},
      {.name = "entrypoint-with-a-final-dot",
       .layout = edited("amd64", [](ImageRecipe& image) { image.entrypoint = R"(["/plinthcove/."])"; }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/amd64 configuration " + l.images[0].config_digest +
                    ": entrypoint \"/plinthcove/.\" is not an absolute path to a file";
           }},
      {.name = "no-entrypoint",
       .layout = edited("amd64", [](ImageRecipe& image) { image.entrypoint = std::nullopt; }),
       .want =
           [](const WrittenLayout& l) {
             return "linux/amd64 configuration " + l.images[0].config_digest + ": has no entrypoint";
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [layout, reference] = Publish(c.layout(), c.name);
    if (c.identifier) reference = reference.substr(0, reference.rfind(':')) + c.identifier(layout);
    std::string stored, original;
    if (c.changed_blob) {
      stored = StoredBlob(server(), c.changed_blob(layout));
      original = ReadFileOrDie(stored);
      ASSERT_EQ(Sha256Digest(original), c.changed_blob(layout));
      const std::string changed = c.change(original);
      served = Sha256Digest(changed);
      WriteFileOrDie(stored, changed);
    }
    const std::string receipts = CopyReceipts(c.name);
    if (c.receipts) c.receipts(receipts);
    const size_t before = server().Requests().size();
    RunResult r = Verify(reference, c.commit.empty() ? rel.commit : c.commit, receipts, Run());
    if (c.changed_blob) WriteFileOrDie(stored, original);
    EXPECT_EQ(r.err, "image: verify release: " + c.want(layout) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(server().Requests().size() > before, c.sends_requests);
  }
  EXPECT_TRUE(fs::is_empty(work_.Sub("cwd")));
}

// A registry that wants a password, over TLS from a CA of its own: the
// credentials of DOCKER_CONFIG, the CA through SSL_CERT_FILE.
TEST_F(VerifyReleaseCommand, ReadsFromARegistryWithAPasswordOverTls) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry({.user = "releaser", .password = "pa55 word", .tls = true}));
  const ReleaseFixture& rel = release();
  const std::string config = work_.Sub("docker/config.json");
  auto credentials = [&](const std::string& password) {
    WriteFileOrDie(config, R"({"auths":{")" + server().host() + R"(":{"auth":")" +
                               Base64Encode("releaser:" + password) + R"("}}})");
  };
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + server().ca_file()};
  Run();  // makes the Docker configuration's directory
  credentials("pa55 word");
  const auto [layout, reference] = Publish(ReleaseLayout(rel), "tls", trust);

  RunResult r = Verify(reference, rel.commit, rel.Dist(), Run(trust));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, WantVerified(layout, reference, rel.commit));
  EXPECT_EQ(r.exit_code, 0);

  credentials("wr0ng-secret");
  const size_t before = server().Requests().size();
  r = Verify(reference, rel.commit, rel.Dist(), Run(trust));
  EXPECT_EQ(r.err, "image: verify release: index v1: GET " + server().url() +
                       "/v2/release/tls/manifests/v1: UNAUTHORIZED: authentication required; "
                       "[{\"Type\":\"repository\",\"Class\":\"\",\"Name\":\"release/tls\",\"Action\":\"pull\"}]\n");
  EXPECT_EQ(r.err.find("wr0ng-secret"), std::string::npos);
  EXPECT_EQ(r.err.find(Base64Encode("releaser:wr0ng-secret")), std::string::npos);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
  // The API check, then the index with the credentials, refused once: a 401 is final.
  EXPECT_EQ(Since(server().Requests(), before),
            (std::vector<std::string>{"GET /v2/ 401", "GET /v2/release/tls/manifests/v1 401"}));
}

TEST_F(VerifyReleaseCommand, UsageErrorsSendNoRequest) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const std::string commit = release().commit;
  const std::string reference = server().host() + "/release/app:v1";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"no commit", {"verify-release", reference}, kUsage},
      {"an empty commit", {"verify-release", "--commit=", reference}, kUsage},
      {"no reference", {"verify-release", "--commit", commit}, kUsage},
      {"two references", {"verify-release", "--commit", commit, reference, reference}, kUsage},
      {"a bad reference",
       {"verify-release", "--commit", commit, server().host() + "/Release/App:v1"},
       "image: parse registry reference: could not parse reference: " + server().host() + "/Release/App:v1\n"},
      {"an unknown option", {"verify-release", "--commit", commit, "--tag", "v1", reference},
       "image: flag provided but not defined: -tag\n"},
  };
  const std::vector<std::string> before = server().Requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunImage(c.args, Run());
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(server().Requests(), before);
  // The access log is read as the registry writes it: a request shows at once.
  ASSERT_EQ(server().Curl({"-o", "/dev/null", "/v2/"}).exit_code, 0);
  EXPECT_EQ(Since(server().Requests(), before.size()), (std::vector<std::string>{"GET /v2/ 200"}));
}


// ---------------------------------------------------------------------------
// Signed releases: publish-oci --all-platforms --sign-key, then
// verify-release --key, against the real registry, which has no referrers
// API: the bundles are found through the fallback tags.

// A key pair made by openssl, and the hint of its public key, computed from
// the key's DER by sha256sum.
struct TestKeys {
  std::string private_path;
  std::string public_path;
  std::string hint;
};

// Client options of the test's own requests: no credentials, no proxies.
RegistryClientOptions QuietOptions() {
  RegistryClientOptions options;
  options.credentials = [](const ImageReference&) -> Result<std::optional<RegistryCredentials>> {
    return std::optional<RegistryCredentials>();
  };
  options.proxies = ProxyEnvironment{};
  options.http_race_delay = std::chrono::milliseconds(0);
  return options;
}

ImageReference RefFor(const std::string& text) {
  auto ref = parseImageReference(text);
  EXPECT_TRUE(ref.has_value()) << text;
  return ref.value_or(ImageReference{});
}

// The predicate types as the referrers' annotations name them.
constexpr char kSbomType[] = "https://cyclonedx.org/bom";
constexpr char kProvenanceType[] = "https://slsa.dev/provenance/v1";
constexpr char kIndexType[] = "https://example.com/plinthcove/release/index/v1";

// A published signed release, as a case sees it.
struct SignedRelease {
  WrittenLayout layout;
  std::string reference;  // release/<name>:v1
  std::string repository;  // release/<name>
  PlatformIndex index;     // the layout's, as the tool reads it
};

class SignedReleaseCommand : public VerifyReleaseCommand {
 protected:
  // A key pair `name` of `kind` in the work directory.
  TestKeys MakeKeys(const std::string& name, TestKeyKind kind) {
    TestKeys keys{work_.Sub("keys/" + name + ".pem"), work_.Sub("keys/" + name + ".pub"), ""};
    fs::create_directories(work_.Sub("keys"));
    EXPECT_TRUE(GeneratePrivateKey(keys.private_path, kind) && WritePublicKey(keys.private_path, keys.public_path));
    const std::string der = keys.public_path + ".der";
    EXPECT_TRUE(RunOpenssl({"pkey", "-pubin", "-in", keys.public_path, "-outform", "DER", "-out", der}));
    keys.hint = Sha256SumOf(der);
    return keys;
  }

  // publish-oci --all-platforms --sign-key `key` of the layout at `dir` to
  // `reference`, with --receipts `receipts` unless nullopt.
  RunResult PublishSigned(const std::string& dir, const std::string& reference, const std::string& key,
                          const std::optional<std::string>& receipts, const RunOptions& run) const {
    std::vector<std::string> args = {"publish-oci", "--all-platforms", "--sign-key", key};
    if (receipts) args.insert(args.end(), {"--receipts", *receipts});
    args.insert(args.end(), {dir, reference});
    return RunImage(args, run);
  }

  // Writes `recipe` as the layout `name` and publishes it signed by `keys`
  // to release/<name>:v1 with the fixture's receipts.
  SignedRelease PublishSignedRelease(const ReleaseLayoutRecipe& recipe, const std::string& name, const TestKeys& keys,
                                     const std::optional<std::string>& receipts = std::nullopt) {
    SignedRelease release;
    release.layout = WriteReleaseLayout(work_.Sub("layouts/" + name), recipe);
    release.repository = "release/" + name;
    release.reference = server().host() + "/" + release.repository + ":v1";
    RunResult published = PublishSigned(release.layout.dir, release.reference, keys.private_path,
                                        receipts.value_or(this->release().Dist()), Run());
    EXPECT_EQ(published.err, "");
    EXPECT_EQ(published.exit_code, 0);
    auto opened = OpenLayout(release.layout.dir);
    EXPECT_TRUE(opened.has_value());
    auto index = opened ? SelectPlatformIndex(*opened) : Result<PlatformIndex>(Fail("no layout"));
    EXPECT_TRUE(index.has_value());
    if (index) release.index = *index;
    return release;
  }

  // verify-release --key `key` of `reference`, with --commit and --receipts
  // unless nullopt.
  RunResult VerifySigned(const std::string& reference, const std::string& key, const std::optional<std::string>& commit,
                         const std::optional<std::string>& receipts, const RunOptions& run) const {
    std::vector<std::string> args = {"verify-release", "--key", key};
    if (commit) args.insert(args.end(), {"--commit", *commit});
    if (receipts) args.insert(args.end(), {"--receipts", *receipts});
    args.push_back(reference);
    return RunImage(args, run);
  }

  // The entries of `subject`'s fallback tag in `repository` (none without one).
  std::vector<Descriptor> FallbackReferrers(const std::string& repository, const std::string& subject) const {
    RunResult r = server().Curl({"-f", "-H", std::string("Accept: ") + kOciIndexType,
                                 "/v2/" + repository + "/manifests/sha256-" + subject.substr(7)});
    if (r.exit_code != 0) return {};
    auto index = DecodeImageIndexDocument(r.out, json::Mode::kWholeDocument);
    EXPECT_TRUE(index.has_value()) << r.out;
    return index ? index->manifests : std::vector<Descriptor>{};
  }

  // The bytes under `subject`'s fallback tag, "" without one.
  std::string FallbackIndexBytes(const std::string& repository, const std::string& subject) const {
    RunResult r = server().Curl({"-f", "-H", std::string("Accept: ") + kOciIndexType,
                                 "/v2/" + repository + "/manifests/sha256-" + subject.substr(7)});
    return r.exit_code == 0 ? r.out : "";
  }

  // The digest of the referrer of `subject` with predicate type `type`, which
  // must be the only one of that type.
  std::string ReferrerOf(const std::string& repository, const std::string& subject, const std::string& type) const {
    std::vector<std::string> found;
    for (const Descriptor& d : FallbackReferrers(repository, subject)) {
      auto annotation = d.annotations.find("dev.sigstore.bundle.predicateType");
      if (annotation != d.annotations.end() && annotation->second == type) found.push_back(d.digest.String());
    }
    EXPECT_EQ(found.size(), 1u) << subject << " " << type;
    return found.empty() ? "" : found[0];
  }

  // What publish-oci --sign-key prints for `release`, with the referrer
  // digests that the registry's fallback tags list.
  std::string WantPublished(const SignedRelease& release) const {
    const std::string& name = release.reference;
    std::string out;
    for (const WrittenImage& image : release.layout.images) {
      out += name + " " + (image.platform.empty() ? "unknown/unknown" : image.platform) + " " +
             image.manifest_digest + "\n";
    }
    for (const WrittenImage& image : release.layout.images) {
      if (image.platform != "linux/amd64" && image.platform != "linux/arm64") continue;
      out += name + " " + image.platform + " sbom " + ReferrerOf(release.repository, image.manifest_digest, kSbomType) +
             "\n";
      out += name + " " + image.platform + " provenance " +
             ReferrerOf(release.repository, image.manifest_digest, kProvenanceType) + "\n";
    }
    out += name + " index signature " + ReferrerOf(release.repository, release.layout.index_digest, kIndexType) + "\n";
    return out + name + " index " + release.layout.index_digest + "\n";
  }

  // What verify-release --key prints for `layout` published as `name` at `commit`.
  static std::string WantSignedVerified(const WrittenLayout& layout, const std::string& name,
                                        const std::string& commit) {
    std::string out;
    for (const WrittenImage& image : layout.images) {
      if (image.platform.empty()) continue;
      out += "verified " + name + " " + image.platform + " " + image.manifest_digest + " at " + commit + "\n";
      out += "signed " + name + " " + image.platform + " sbom provenance\n";
    }
    return out + "verified " + name + " index " + layout.index_digest + "\n" + "signed " + name + " index\n";
  }

  // A run outside any repository, as a consumer runs the tool.
  RunOptions ConsumerRun() const {
    RunOptions run = Run();
    run.dir = work_.Sub("consumer");
    fs::create_directories(run.dir);
    return run;
  }

  // The statement that the referrer `referrer` of `release` attaches.
  InTotoStatement StatementOf(const SignedRelease& release, const std::string& referrer) const {
    const ImageReference ref = RefFor(release.reference);
    auto client = OpenPullClient(ref, QuietOptions());
    EXPECT_TRUE(client.has_value());
    if (!client) return {};
    auto bytes = FetchReferrerBundle(**client, ref, *ParseDigest(referrer));
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
    auto bundle = DecodeSigstoreBundle(bytes.value_or(""));
    EXPECT_TRUE(bundle.has_value());
    auto statement = DecodeInTotoStatement(bundle ? bundle->dsseEnvelope.payload : "");
    EXPECT_TRUE(statement.has_value());
    return statement.value_or(InTotoStatement{});
  }

  // Attaches `bundle` (of `predicate_type`) to the image `subject` of
  // `release` (its position in the index; the index itself when nullopt) by
  // publishing the release's index with it under the tag "attach", which
  // leaves the tag v1 alone; returns the referrer's digest.
  std::string Attach(const SignedRelease& release, const std::string& bundle, const std::string& predicate_type,
                     std::optional<size_t> subject) const {
    Descriptor descriptor;
    if (subject) {
      const Descriptor& entry = release.index.images[*subject].descriptor();
      descriptor.mediaType = entry.mediaType;
      descriptor.digest = entry.digest;
      descriptor.size = entry.size;
    } else {
      descriptor.mediaType = release.index.mediaType;
      descriptor.digest = release.index.digest;
      descriptor.size = static_cast<int64_t>(release.index.document.size());
    }
    ReferrerArtifact artifact = MakeBundleReferrer(bundle, predicate_type, "attached.sigstore.json", descriptor);
    const std::string digest = Sha256Digest(artifact.manifest);
    auto published = PushImageIndexWithReferrers(RefFor(server().host() + "/" + release.repository + ":attach"),
                                                 release.index, {{std::move(artifact), nullptr}}, QuietOptions());
    EXPECT_TRUE(published.has_value()) << published.error().message;
    return digest;
  }

  // `statement` signed by the private key of `keys`, as a bundle's JSON.
  static std::string SignedBundle(const InTotoStatement& statement, const TestKeys& keys) {
    auto key = LoadSigningKey(keys.private_path, std::nullopt);
    EXPECT_TRUE(key.has_value()) << key.error().message;
    if (!key) return "";
    auto bundle = SignStatementBundle(statement, *key);
    EXPECT_TRUE(bundle.has_value());
    return bundle ? EncodeSigstoreBundle(*bundle) : "";
  }

  // Puts `index` under `subject`'s fallback tag of `repository`.
  void PutFallbackIndex(const std::string& repository, const std::string& subject, const ImageIndexDocument& index) {
    const std::string file = work_.Sub("fallback-" + subject.substr(7) + ".json");
    WriteFileOrDie(file, EncodeImageIndexDocument(index));
    RunResult r = server().Curl({"-f", "-X", "PUT", "-H", std::string("Content-Type: ") + kOciIndexType,
                                 "--data-binary", "@" + file,
                                 "/v2/" + repository + "/manifests/sha256-" + subject.substr(7)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
};

TEST_F(SignedReleaseCommand, PublishesSignedAndProvesWithTheKeyAlone) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  for (const auto& [label, kind] : {std::pair{"p256", TestKeyKind::kP256}, std::pair{"ed25519", TestKeyKind::kEd25519}}) {
    SCOPED_TRACE(label);
    const TestKeys keys = MakeKeys(label, kind);
    SignedRelease signed_release;
    signed_release.layout = WriteReleaseLayout(work_.Sub(std::string("layouts/") + label), ReleaseLayout(rel));
    signed_release.repository = std::string("release/") + label;
    signed_release.reference = server().host() + "/" + signed_release.repository + ":v1";
    RunResult published = PublishSigned(signed_release.layout.dir, signed_release.reference, keys.private_path,
                                         rel.Dist(), Run());
    EXPECT_EQ(published.err, "");
    EXPECT_EQ(published.out, WantPublished(signed_release));
    EXPECT_EQ(published.exit_code, 0);
    for (const WrittenImage& image : signed_release.layout.images) {
      EXPECT_EQ(FallbackReferrers(signed_release.repository, image.manifest_digest).size(), 2u) << image.platform;
    }
    EXPECT_EQ(FallbackReferrers(signed_release.repository, signed_release.layout.index_digest).size(), 1u);

    const std::string& reference = signed_release.reference;
    {
      SCOPED_TRACE("with the receipts and the commit");
      RunResult r = VerifySigned(reference, keys.public_path, rel.commit, rel.Dist(), Run());
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, WantSignedVerified(signed_release.layout, reference, rel.commit));
      EXPECT_EQ(r.exit_code, 0);
    }
    {
      SCOPED_TRACE("with the key alone, outside any repository");
      RunResult r = VerifySigned(reference, keys.public_path, std::nullopt, std::nullopt, ConsumerRun());
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, WantSignedVerified(signed_release.layout, reference, rel.commit));
      EXPECT_EQ(r.exit_code, 0);
    }
    {
      SCOPED_TRACE("by digest, with the commit and no receipts");
      const std::string by_digest = server().host() + "/" + signed_release.repository + "@" +
                                    signed_release.layout.index_digest;
      RunResult r = VerifySigned(by_digest, keys.public_path, rel.commit, std::nullopt, ConsumerRun());
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, WantSignedVerified(signed_release.layout, by_digest, rel.commit));
      EXPECT_EQ(r.exit_code, 0);
    }
  }
  EXPECT_TRUE(fs::is_empty(work_.Sub("cwd")));
}

}  // namespace
}  // namespace image::testing
