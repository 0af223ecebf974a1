// verify-release end to end: the binaries and receipts of a real build-all,
// packaged in OCI layouts, published by publish-oci --all-platforms to
// Debian's real docker-registry and proved from there by the built tool;
// the shapes a release may take, each way it can differ from its receipts
// and commit, the registry with a password over TLS, and the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attest/in_toto_statement.h"
#include "attest/signing_key.h"
#include "attest/slsa_provenance.h"
#include "attest/sigstore_bundle.h"
#include "attest_fixtures.h"
#include "base/base64.h"
#include "base/json.h"
#include "client_harness.h"
#include "http/http_transport.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "referrers_registry.h"
#include "registry_server.h"
#include "release_images.h"
#include "release_support.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "image: usage: image verify-release (--commit <sha> | --key <public-key.pem> [--version <version>] "
    "[--source <repository-uri>] [--builder <builder-id>] [--rebuilt-by <rebuilder-key.pem>]... [--commit <sha>]) "
    "[--receipts <dir>] [--rebuild [--attest-key <private-key.pem>]] <registry-reference>\n";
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
  const std::string missing_key = work_.Sub("missing.pub");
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
      {"an empty key", {"verify-release", "--key=", reference}, kUsage},
      {"a key and an empty commit", {"verify-release", "--key", missing_key, "--commit=", reference}, kUsage},
      {"a key and no reference", {"verify-release", "--key", missing_key}, kUsage},
      {"a key file that is not there",
       {"verify-release", "--key", missing_key, reference},
       "image: read public key: open " + missing_key + ": no such file or directory\n"},
      // What only a key gives meaning to, and what only a rebuild does.
      {"a version without a key", {"verify-release", "--commit", commit, "--version", "v1", reference}, kUsage},
      {"a source without a key", {"verify-release", "--commit", commit, "--source", "https://x", reference}, kUsage},
      {"a builder without a key", {"verify-release", "--commit", commit, "--builder", "https://x", reference}, kUsage},
      {"an empty version", {"verify-release", "--key", missing_key, "--version=", reference}, kUsage},
      {"a rebuilder without a key", {"verify-release", "--commit", commit, "--rebuilt-by", missing_key, reference},
       kUsage},
      {"an empty rebuilder", {"verify-release", "--key", missing_key, "--rebuilt-by=", reference}, kUsage},
      {"an attest key without a rebuild",
       {"verify-release", "--key", missing_key, "--attest-key", missing_key, reference}, kUsage},
      {"an attest key without a key",
       {"verify-release", "--commit", commit, "--rebuild", "--attest-key", missing_key, reference}, kUsage},
      {"a rebuilder's key file that is not there",
       {"verify-release", "--key", work_.Sub("cwd"), "--rebuilt-by", missing_key, reference},
       "image: read public key: read " + work_.Sub("cwd") + ": is a directory\n"},
      {"an attest key file that is not there",
       {"verify-release", "--key", missing_key, "--rebuild", "--attest-key", missing_key, reference},
       "image: read signing key: open " + missing_key + ": no such file or directory\n"},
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
// API: the bundles are found through the fallback tags. And once against a
// scripted registry that has the referrers API.

// A key pair made by openssl, and the hint of its public key, computed from
// the key's DER by sha256sum.
struct TestKeys {
  std::string private_path;
  std::string public_path;
  std::string hint;
};

// The predicate types as the referrers' annotations name them.
constexpr char kSbomType[] = "https://cyclonedx.org/bom";
constexpr char kProvenanceType[] = "https://slsa.dev/provenance/v1";
constexpr char kIndexType[] = "https://example.com/plinthcove/release/index/v2";
constexpr char kOtherVersion[] = "v9.9.9";
constexpr char kPassphrase[] = "correct horse battery";

constexpr char kSignedPublishUsage[] =
    "image: usage: image publish-oci --all-platforms [--sign-key <private-key.pem> [--receipts <dir>]] "
    "<layout-directory> <registry-reference>\n";

// `text` with its first `from` made `to`; fails the test when there is none.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The referrer digest of `subject` with predicate type `type`: of the one
// such referrer `referrers` lists.
std::string OnlyReferrer(const std::vector<Descriptor>& referrers, const std::string& type) {
  std::vector<std::string> found;
  for (const Descriptor& d : referrers) {
    auto annotation = d.annotations.find("dev.sigstore.bundle.predicateType");
    if (annotation != d.annotations.end() && annotation->second == type) found.push_back(d.digest.String());
  }
  EXPECT_EQ(found.size(), 1u) << type;
  return found.empty() ? "" : found[0];
}

// A published signed release, as a case sees it.
struct SignedRelease {
  WrittenLayout layout;
  std::string reference;   // <host>/release/<name>:<kReleaseVersion>
  std::string repository;  // release/<name>
  PlatformIndex index;     // the layout's, as the tool reads it
};

// The layout at `layout.dir` as publish-oci reads it.
PlatformIndex ReadPlatformIndex(const WrittenLayout& layout) {
  auto opened = OpenLayout(layout.dir);
  EXPECT_TRUE(opened.has_value());
  auto index = opened ? SelectPlatformIndex(*opened) : Result<PlatformIndex>(Fail("no layout"));
  EXPECT_TRUE(index.has_value());
  return index.value_or(PlatformIndex{});
}

// The subject descriptor of the image `position` of `index`, or of the index
// itself when nullopt.
Descriptor SubjectOf(const PlatformIndex& index, std::optional<size_t> position) {
  Descriptor subject;
  if (position) {
    const Descriptor& entry = index.images[*position].descriptor();
    subject.mediaType = entry.mediaType;
    subject.digest = entry.digest;
    subject.size = entry.size;
  } else {
    subject.mediaType = index.mediaType;
    subject.digest = index.digest;
    subject.size = static_cast<int64_t>(index.document.size());
  }
  return subject;
}

// What publish-oci --sign-key prints for `layout` published as `name`, the
// referrer of each subject and predicate type given by `referrer`.
std::string WantPublished(const WrittenLayout& layout, const std::string& name,
                          const std::function<std::string(const std::string& subject, const std::string& type)>& referrer) {
  std::string out;
  for (const WrittenImage& image : layout.images) {
    out += name + " " + (image.platform.empty() ? "unknown/unknown" : image.platform) + " " + image.manifest_digest +
           "\n";
  }
  for (const WrittenImage& image : layout.images) {
    if (image.platform != "linux/amd64" && image.platform != "linux/arm64") continue;
    out += name + " " + image.platform + " sbom " + referrer(image.manifest_digest, kSbomType) + "\n";
    out += name + " " + image.platform + " provenance " + referrer(image.manifest_digest, kProvenanceType) + "\n";
  }
  out += name + " index signature " + referrer(layout.index_digest, kIndexType) + "\n";
  return out + name + " index " + layout.index_digest + "\n";
}

// What publish-oci prints for `layout` when it pushes no referrer.
std::string WantPublishedUnsigned(const WrittenLayout& layout, const std::string& name) {
  std::string out;
  for (const WrittenImage& image : layout.images) {
    out += name + " " + (image.platform.empty() ? "unknown/unknown" : image.platform) + " " + image.manifest_digest +
           "\n";
  }
  return out + name + " index " + layout.index_digest + "\n";
}

// The line that names the release the fixture's statements state: version
// `version`, the source label's repository, the tag of kReleaseVersion, the
// local builder; `signed_for` when the statements name another repository
// than `name`'s.
std::string WantReleaseLine(const std::string& name, const std::string& commit,
                            const std::string& version = kReleaseVersion, const std::string& signed_for = "") {
  return "release " + name + " " + version + " from " + kReleaseSourceUrl + " refs/tags/" + kReleaseVersion + " at " +
         commit + " built by " + std::string(kLocalBuilderId) + (signed_for.empty() ? "" : " (signed for " + signed_for + ")") +
         "\n";
}

// What verify-release --key prints for `layout` published as `name` at
// `commit`, the release line `release_line` (WantReleaseLine's by default).
std::string WantSignedVerified(const WrittenLayout& layout, const std::string& name, const std::string& commit,
                               const std::optional<std::string>& release_line = std::nullopt) {
  std::string out;
  for (const WrittenImage& image : layout.images) {
    if (image.platform.empty()) continue;
    out += "verified " + name + " " + image.platform + " " + image.manifest_digest + " at " + commit + "\n";
    out += "signed " + name + " " + image.platform + " sbom provenance\n";
  }
  return out + "verified " + name + " index " + layout.index_digest + "\n" + "signed " + name + " index\n" +
         release_line.value_or(WantReleaseLine(name, commit));
}

class SignedReleaseCommand : public VerifyReleaseCommand {
 protected:
  // A key pair `name` of `kind` in the work directory.
  TestKeys MakeKeys(const std::string& name, TestKeyKind kind) {
    fs::create_directories(work_.Sub("keys"));
    TestKeys keys{work_.Sub("keys/" + name + ".pem"), work_.Sub("keys/" + name + ".pub"), ""};
    EXPECT_TRUE(GeneratePrivateKey(keys.private_path, kind) && WritePublicKey(keys.private_path, keys.public_path));
    const std::string der = keys.public_path + ".der";
    EXPECT_TRUE(RunOpenssl({"pkey", "-pubin", "-in", keys.public_path, "-outform", "DER", "-out", der}));
    keys.hint = Sha256SumOf(der);
    return keys;
  }

  // publish-oci --all-platforms --sign-key `key` of the layout at `dir` to
  // `reference`, with --receipts `receipts` unless nullopt.
  static RunResult PublishSigned(const std::string& dir, const std::string& reference, const std::string& key,
                                 const std::optional<std::string>& receipts, const RunOptions& run) {
    std::vector<std::string> args = {"publish-oci", "--all-platforms", "--sign-key", key};
    if (receipts) args.insert(args.end(), {"--receipts", *receipts});
    args.insert(args.end(), {dir, reference});
    return RunImage(args, run);
  }

  // verify-release --key `key` of `reference`, with --commit and --receipts
  // unless nullopt.
  static RunResult VerifySigned(const std::string& reference, const std::string& key,
                                const std::optional<std::string>& commit, const std::optional<std::string>& receipts,
                                const RunOptions& run) {
    std::vector<std::string> args = {"verify-release", "--key", key};
    if (commit) args.insert(args.end(), {"--commit", *commit});
    if (receipts) args.insert(args.end(), {"--receipts", *receipts});
    args.push_back(reference);
    return RunImage(args, run);
  }

  // A run outside any repository, as a consumer runs the tool.
  RunOptions ConsumerRun() const {
    RunOptions run = Run();
    run.dir = work_.Sub("consumer");
    fs::create_directories(run.dir);
    return run;
  }

  // A client of `repository` for the test's own requests, opened once.
  RegistryClient& ClientOf(const std::string& repository) {
    auto& client = clients_[repository];
    if (!client) {
      auto opened = openRegistryClient(ParsedReference(server().host() + "/" + repository), QuietOptions());
      EXPECT_TRUE(opened.has_value()) << opened.error().message;
      if (opened) client = *opened;
    }
    return *client;
  }

  // The bytes under `subject`'s fallback tag in `repository`, "" without one.
  std::string FallbackIndexBytes(const std::string& repository, const std::string& subject) {
    auto fetched = FetchManifest(ClientOf(repository), ParsedReference(server().host() + "/" + repository),
                                 "sha256-" + subject.substr(7));
    return fetched ? fetched->bytes : "";
  }

  // The entries of `subject`'s fallback tag in `repository`.
  std::vector<Descriptor> FallbackReferrers(const std::string& repository, const std::string& subject) {
    const std::string bytes = FallbackIndexBytes(repository, subject);
    if (bytes.empty()) return {};
    auto index = DecodeImageIndexDocument(bytes, json::Mode::kWholeDocument);
    EXPECT_TRUE(index.has_value()) << bytes;
    return index ? index->manifests : std::vector<Descriptor>{};
  }

  // The referrer of `subject` in `repository` with predicate type `type`.
  std::string ReferrerOf(const std::string& repository, const std::string& subject, const std::string& type) {
    return OnlyReferrer(FallbackReferrers(repository, subject), type);
  }

  // Puts `bytes` under `subject`'s fallback tag of `repository`.
  void PutFallbackIndex(const std::string& repository, const std::string& subject, const std::string& bytes) {
    PutIndex(repository, "sha256-" + subject.substr(7), bytes);
  }

  // Puts the image index `bytes` under `tag` of `repository`.
  void PutIndex(const std::string& repository, const std::string& tag, const std::string& bytes) {
    RegistryClient& client = ClientOf(repository);
    HttpRequest put;
    put.method = "PUT";
    put.url = RegistryBaseUrl(client) + "/v2/" + repository + "/manifests/" + tag;
    put.headers.push_back({"Content-Type", std::string(kOciIndexMediaType)});
    put.body = StringBody(bytes);
    auto response = Send(client, std::move(put));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201) << response->body;
  }

  // Drops the entry `referrer` from `subject`'s fallback tag.
  void Unlist(const std::string& repository, const std::string& subject, const std::string& referrer) {
    auto index = DecodeImageIndexDocument(FallbackIndexBytes(repository, subject), json::Mode::kWholeDocument);
    ASSERT_TRUE(index.has_value());
    const size_t before = index->manifests.size();
    std::erase_if(index->manifests, [&](const Descriptor& d) { return d.digest.String() == referrer; });
    ASSERT_EQ(index->manifests.size(), before - 1) << referrer;
    PutFallbackIndex(repository, subject, EncodeImageIndexDocument(*index));
  }

  // Writes `recipe` as the layout `name` and publishes it signed by `keys`
  // to release/<name>:<version> with the fixture's receipts and `extra` in the
  // environment; the output must be WantPublished's.
  SignedRelease PublishSignedLayout(const ReleaseLayoutRecipe& recipe, const std::string& name, const TestKeys& keys,
                                    const std::vector<std::string>& extra = {},
                                    const std::optional<std::string>& receipts = std::nullopt) {
    SignedRelease release;
    release.layout = WriteReleaseLayout(work_.Sub("layouts/" + name), recipe);
    release.repository = "release/" + name;
    release.reference = server().host() + "/" + release.repository + ":" + kReleaseVersion;
    release.index = ReadPlatformIndex(release.layout);
    RunResult published = PublishSigned(release.layout.dir, release.reference, keys.private_path,
                                        receipts.value_or(this->release().Dist()), Run(extra));
    EXPECT_EQ(published.err, "");
    EXPECT_EQ(published.out, WantPublished(release.layout, release.reference,
                                           [&](const std::string& subject, const std::string& type) {
                                             return ReferrerOf(release.repository, subject, type);
                                           }));
    EXPECT_EQ(published.exit_code, 0);
    return release;
  }

  // The bundle that the referrer `referrer` of `release` attaches.
  static std::string BundleOf(const SignedRelease& release, const std::string& referrer) {
    const ImageReference ref = ParsedReference(release.reference);
    auto client = OpenPullClient(ref, QuietOptions());
    EXPECT_TRUE(client.has_value());
    if (!client) return "";
    auto bytes = FetchReferrerBundle(**client, ref, *ParseDigest(referrer));
    EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
    return bytes.value_or("");
  }

  // The statement in that bundle.
  static InTotoStatement StatementOf(const SignedRelease& release, const std::string& referrer) {
    auto bundle = DecodeSigstoreBundle(BundleOf(release, referrer));
    EXPECT_TRUE(bundle.has_value());
    auto statement = DecodeInTotoStatement(bundle ? bundle->dsseEnvelope.payload : "");
    EXPECT_TRUE(statement.has_value());
    return statement.value_or(InTotoStatement{});
  }

  // The digest of the bundle layer of the referrer manifest `referrer`.
  std::string BundleBlobOf(const std::string& repository, const std::string& referrer) {
    auto fetched = FetchManifest(ClientOf(repository), ParsedReference(server().host() + "/" + repository), referrer);
    EXPECT_TRUE(fetched.has_value());
    auto manifest = DecodeImageManifest(fetched ? fetched->bytes : "", json::Mode::kWholeDocument);
    EXPECT_TRUE(manifest.has_value() && manifest->layers.size() == 1);
    return manifest && !manifest->layers.empty() ? manifest->layers[0].digest.String() : "";
  }

  // Attaches `bundle` (of `predicate_type`) to the image `position` of
  // `release` (the index itself when nullopt) as publish-oci attaches its
  // bundles, by publishing the release's index with it under a new tag,
  // which leaves v1 alone; returns the referrer's digest.
  std::string Attach(const SignedRelease& release, const std::string& bundle, const std::string& predicate_type,
                     std::optional<size_t> position) {
    ReferrerArtifact artifact =
        MakeBundleReferrer(bundle, predicate_type, "attached.sigstore.json", SubjectOf(release.index, position));
    const std::string digest = Sha256Digest(artifact.manifest);
    const std::string tag = "attached-" + std::to_string(++attached_);
    auto published = PushImageIndexWithReferrers(ParsedReference(server().host() + "/" + release.repository + ":" + tag),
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

  // Runs the independent verifiers on what the registry holds for `release`:
  // every bundle its referrers attach through @sigstore/verify with the
  // public key of `keys`, and with `sboms` the SBOM of each platform through
  // the strict CycloneDX validator, all at once.
  void CheckWithIndependentVerifiers(const SignedRelease& release, const TestKeys& keys, bool sboms) {
    struct Check {
      std::string what;
      std::string file;
      bool sbom = false;
    };
    std::vector<Check> checks;
    std::vector<std::string> subjects = {release.layout.index_digest};
    for (const WrittenImage& image : release.layout.images) subjects.push_back(image.manifest_digest);
    for (const std::string& subject : subjects) {
      for (const Descriptor& referrer : FallbackReferrers(release.repository, subject)) {
        const std::string bundle = BundleOf(release, referrer.digest.String());
        const std::string file = work_.Sub("verifiers/" + referrer.digest.hex + ".json");
        fs::create_directories(work_.Sub("verifiers"));
        WriteFileOrDie(file, bundle);
        checks.push_back({"bundle " + referrer.digest.String(), file});
        const InTotoStatement statement = StatementOf(release, referrer.digest.String());
        if (!sboms || statement.predicateType != kSbomType) continue;
        WriteFileOrDie(file + ".sbom", statement.predicate);
        checks.push_back({"SBOM " + referrer.digest.String(), file + ".sbom", true});
      }
    }
    ASSERT_EQ(checks.size(), sboms ? 7u : 5u);  // 5 bundles, 2 SBOMs
    std::vector<std::future<RunResult>> runs;
    for (const Check& c : checks) {
      runs.push_back(std::async(std::launch::async, [&c, &keys] {
        return c.sbom ? ValidateSbomFile(c.file) : VerifyBundleFile(c.file, keys.public_path);
      }));
    }
    for (size_t i = 0; i < checks.size(); ++i) {
      SCOPED_TRACE(checks[i].what);
      const RunResult r = runs[i].get();
      EXPECT_EQ(r.out, checks[i].sbom ? "valid\n" : "verified\n") << r.err;
      EXPECT_EQ(r.exit_code, 0);
    }
  }

  int attached_ = 0;
  std::map<std::string, std::shared_ptr<RegistryClient>> clients_;  // by repository
};

// Both key types, the ECDSA one encrypted with its passphrase in the
// environment: what publish-oci pushes and prints, what verify-release
// proves with the receipts and the commit, with the key alone outside any
// repository (a consumer's run), and what the independent verifiers say of
// the bundles and SBOMs fetched back from the registry.
TEST_F(SignedReleaseCommand, PublishesSignedAndProvesWithTheKeyAlone) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  ASSERT_TRUE(VerifiersInstalled());
  const ReleaseFixture& rel = release();
  for (const auto& [label, kind] : {std::pair{"p256", TestKeyKind::kP256}, std::pair{"ed25519", TestKeyKind::kEd25519}}) {
    SCOPED_TRACE(label);
    TestKeys keys = MakeKeys(label, kind);
    std::vector<std::string> env;
    if (kind == TestKeyKind::kP256) {
      const std::string encrypted = keys.private_path + ".encrypted";
      ASSERT_TRUE(WriteEncryptedKey(keys.private_path, kPassphrase, encrypted));
      keys.private_path = encrypted;
      env.push_back(std::string("IMAGE_SIGNING_KEY_PASSWORD=") + kPassphrase);
    }
    const SignedRelease signed_release = PublishSignedLayout(ReleaseLayout(rel), label, keys, env);
    for (const WrittenImage& image : signed_release.layout.images) {
      EXPECT_EQ(FallbackReferrers(signed_release.repository, image.manifest_digest).size(), 2u) << image.platform;
    }
    EXPECT_EQ(FallbackReferrers(signed_release.repository, signed_release.layout.index_digest).size(), 1u);

    // The ways to give what the proof holds the images against: the
    // receipts and the commit, the key alone (a consumer's run, outside any
    // repository), the commit without receipts (by digest); the key alone
    // with either key type, the others with one.
    const std::string& reference = signed_release.reference;
    const std::string by_digest =
        server().host() + "/" + signed_release.repository + "@" + signed_release.layout.index_digest;
    struct Proof {
      std::string name;
      std::string reference;
      std::optional<std::string> commit;
      std::optional<std::string> receipts;
      std::optional<TestKeyKind> only;  // the key type it is run with; nullopt: both
    };
    const std::vector<Proof> proofs = {
        {"with the receipts and the commit", reference, rel.commit, rel.Dist(), TestKeyKind::kEd25519},
        {"with the key alone, outside any repository", reference, std::nullopt, std::nullopt, std::nullopt},
        {"by digest, with the commit and without receipts", by_digest, rel.commit, std::nullopt, TestKeyKind::kP256},
    };
    for (const Proof& p : proofs) {
      if (p.only && *p.only != kind) continue;
      SCOPED_TRACE(p.name);
      RunResult r = VerifySigned(p.reference, keys.public_path, p.commit, p.receipts, p.receipts ? Run() : ConsumerRun());
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, WantSignedVerified(signed_release.layout, p.reference, rel.commit));
      EXPECT_EQ(r.exit_code, 0);
    }
    // The SBOMs are the same documents whatever signs them: validated once.
    CheckWithIndependentVerifiers(signed_release, keys, kind == TestKeyKind::kP256);
  }
  EXPECT_TRUE(fs::is_empty(work_.Sub("cwd")));
}

// One signed release, changed in the registry one way at a time (and put
// back after each): verify-release --key fails naming what differs.
TEST_F(SignedReleaseCommand, ProofWithTheKeyFailsNamingWhatDiffers) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const TestKeys keys = MakeKeys("release", TestKeyKind::kP256);
  const TestKeys other = MakeKeys("other", TestKeyKind::kP256);
  const SignedRelease r = PublishSignedLayout(ReleaseLayout(rel), "faults", keys);
  const std::string& repo = r.repository;
  const std::string name = server().host() + "/" + repo;
  const std::string amd64 = r.layout.images[0].manifest_digest;
  const std::string arm64 = r.layout.images[1].manifest_digest;
  const std::string index = r.layout.index_digest;
  const std::string sbom_amd64 = ReferrerOf(repo, amd64, kSbomType);
  const std::string provenance_amd64 = ReferrerOf(repo, amd64, kProvenanceType);
  const std::string provenance_arm64 = ReferrerOf(repo, arm64, kProvenanceType);
  const std::string index_statement = ReferrerOf(repo, index, kIndexType);
  const std::string key_phrase = "the ECDSA P-256 key " + keys.hint;
  const std::string version = std::string("\"version\":\"") + kReleaseVersion + "\"";
  const std::string other_version = std::string("\"version\":\"") + kOtherVersion + "\"";

  // `referrer`'s statement with its predicate's first `from` made `to`.
  auto edited = [&](const std::string& referrer, const std::string& from, const std::string& to) {
    InTotoStatement statement = StatementOf(r, referrer);
    statement.predicate = Replaced(statement.predicate, from, to);
    return statement;
  };
  // Puts a signed `statement` in the place of the referrer `old` of the
  // image `position`; returns the new referrer.
  auto replace = [&](size_t position, const std::string& old, const InTotoStatement& statement) {
    const std::string added = Attach(r, SignedBundle(statement, keys), statement.predicateType, position);
    Unlist(repo, r.layout.images[position].manifest_digest, old);
    return added;
  };

  std::string noted;                // a digest the change made, for the message
  std::function<void()> put_back;   // undoes a change of the registry's storage
  struct Case {
    std::string name;
    std::function<void()> change;
    // The standard error after "image: verify release: " without its newline.
    std::function<std::string()> want;
    std::string key = "";    // the public key given; "": the release's
    bool consumer = false;   // the key alone: no receipts, no commit
    bool by_digest = false;  // the index's digest, not the tag
  };
  const std::vector<Case> cases = {
      {.name = "another key",
       .change = [] {},
       .want = [&] { return "index " + index + ": no index statement signed by the ECDSA P-256 key " + other.hint +
                            " among its referrers, whose bundles are signed by the keys " + keys.hint; },
       .key = other.public_path},
      {.name = "the amd64 provenance attached to the arm64 image too",
       .change = [&] { noted = Attach(r, BundleOf(r, provenance_amd64), kProvenanceType, 1); },
       .want = [&] { return "linux/arm64 manifest " + arm64 + ": referrer " + noted +
                            ": provenance statement subject 1 (\"" + name + "\") has sha256 " + amd64.substr(7) +
                            ", not the manifest's " + arm64.substr(7); }},
      {.name = "the SBOM left out of the fallback tag",
       .change = [&] { Unlist(repo, amd64, sbom_amd64); },
       .want = [&] { return "linux/amd64 manifest " + amd64 + ": no SBOM signed by " + key_phrase + " among its referrers"; }},
      {.name = "the index statement left out of the fallback tag",
       .change = [&] { Unlist(repo, index, index_statement); },
       .want = [&] {
         return "index " + index + ": no index statement signed by " + key_phrase +
                " among its referrers, nor by any other key";
       }},
      {.name = "the provenance manifest gone from the registry",
       .change =
           [&] {
             const std::string link = server().storage_path() + "/docker/registry/v2/repositories/" + repo +
                                      "/_manifests/revisions/sha256/" + provenance_arm64.substr(7) + "/link";
             const std::string held = ReadFileOrDie(link);
             fs::remove(link);
             put_back = [link, held] { WriteFileOrDie(link, held); };
           },
       .want = [&] { return "linux/arm64 manifest " + arm64 + ": referrer " + provenance_arm64 + ": GET " +
                            server().url() + "/v2/" + repo + "/manifests/" + provenance_arm64 +
                            ": MANIFEST_UNKNOWN: manifest unknown; {\"Name\":\"" + repo + "\",\"Revision\":\"" +
                            provenance_arm64 + "\"}"; }},
      {.name = "the SBOM's bundle changed in the registry's storage",
       .change =
           [&] {
             const std::string stored = StoredBlob(server(), BundleBlobOf(repo, sbom_amd64));
             const std::string held = ReadFileOrDie(stored);
             const std::string changed = MiddleByteChanged(held);
             noted = Sha256Digest(changed);
             WriteFileOrDie(stored, changed);
             put_back = [stored, held] { WriteFileOrDie(stored, held); };
           },
       .want = [&] { return "linux/amd64 manifest " + amd64 + ": referrer " + sbom_amd64 + ": bundle " +
                            BundleBlobOf(repo, sbom_amd64) + ": served bytes with digest " + noted; }},
      {.name = "a provenance of another commit",
       .change = [&] { noted = replace(0, provenance_amd64, edited(provenance_amd64, rel.commit, kOtherCommit)); },
       .want = [&] { return "linux/amd64 manifest " + amd64 + ": referrer " + noted + ": provenance commit \"" +
                            kOtherCommit + "\" does not match \"" + rel.commit + "\""; }},
      {.name = "a provenance of another version",
       .change = [&] { noted = replace(0, provenance_amd64, edited(provenance_amd64, version, other_version)); },
       .want = [&] { return "linux/amd64 manifest " + amd64 + ": referrer " + noted + ": provenance version \"" +
                            kOtherVersion + "\" does not match \"" + kReleaseVersion + "\""; }},
      // The index statement of another release than its images' provenances:
      // by digest, so that no tag is held against its version.
      {.name = "an index statement of another version",
       .change =
           [&] {
             noted = Attach(r, SignedBundle(edited(index_statement, version, other_version), keys), kIndexType,
                            std::nullopt);
             Unlist(repo, index, index_statement);
           },
       .want = [&] { return "linux/amd64 manifest " + amd64 + ": referrer " + provenance_amd64 +
                            ": provenance version \"" + kReleaseVersion + "\" does not match the index statement's \"" +
                            kOtherVersion + "\""; },
       .by_digest = true},
      // Without receipts the index statement names the release's version.
      {.name = "a provenance of another version, by a consumer",
       .change = [&] { noted = replace(0, provenance_amd64, edited(provenance_amd64, version, other_version)); },
       .want = [&] { return "linux/amd64 manifest " + amd64 + ": referrer " + noted + ": provenance version \"" +
                            kOtherVersion + "\" does not match \"" + kReleaseVersion + "\""; },
       .consumer = true},
  };
  const std::vector<std::string> subjects = {amd64, arm64, index};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> listed;
    for (const std::string& subject : subjects) listed.push_back(FallbackIndexBytes(repo, subject));
    noted.clear();
    put_back = nullptr;
    ASSERT_NO_FATAL_FAILURE(c.change());
    const std::string key = c.key.empty() ? keys.public_path : c.key;
    const std::string reference = c.by_digest ? name + "@" + index : r.reference;
    RunResult got = c.consumer ? VerifySigned(reference, key, std::nullopt, std::nullopt, ConsumerRun())
                               : VerifySigned(reference, key, rel.commit, rel.Dist(), Run());
    EXPECT_EQ(got.err, "image: verify release: " + c.want() + "\n");
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.exit_code, 1);
    if (put_back) put_back();
    for (size_t i = 0; i < subjects.size(); ++i) {
      if (FallbackIndexBytes(repo, subjects[i]) != listed[i]) PutFallbackIndex(repo, subjects[i], listed[i]);
    }
  }
  // Everything put back, the release proves again.
  RunResult again = VerifySigned(r.reference, keys.public_path, rel.commit, rel.Dist(), Run());
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exit_code, 0);
}

// A release that fails the verification before signing is neither signed
// nor pushed. A fault found without reading a layer (receipts, manifests,
// configurations) sends no request. Others are found while the blobs go
// up: no upload is committed and nothing is put, so the repository holds
// no blob of the release and no tag; and a tag that names the release
// published before stays there.
TEST_F(SignedReleaseCommand, PublishSignsNothingThatFailsVerification) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const TestKeys keys = MakeKeys("release", TestKeyKind::kEd25519);
  const SignedRelease before = PublishSignedLayout(ReleaseLayout(rel), "refused", keys);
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
  auto edit_receipt = [](std::string_view arch, std::string from, std::string to) {
    return [arch, from, to](const std::string& dir) {
      const std::string receipt = dir + "/plinthcove-linux-" + std::string(arch) + ".receipt.json";
      WriteFileOrDie(receipt, Replaced(ReadFileOrDie(receipt), from, to));
    };
  };
  // The blob `digest` of the layout in `dir` made `change(blob)`; returns
  // the digest of the bytes held then.
  auto change_blob = [](const WrittenLayout& layout, const std::string& digest,
                        const std::function<std::string(std::string)>& change) {
    const std::string path = layout.dir + "/blobs/sha256/" + digest.substr(7);
    const std::string changed = change(ReadFileOrDie(path));
    WriteFileOrDie(path, changed);
    return Sha256Digest(changed);
  };
  struct Case {
    std::string name;
    std::function<ReleaseLayoutRecipe()> layout = nullptr;  // default: the release's
    std::function<void(const std::string& receipts)> receipts = nullptr;  // edits a copy
    // Changes the written layout; returns what the message needs.
    std::function<std::string(const WrittenLayout&)> change = nullptr;
    // The standard error after "image: sign OCI image: ", without its newline.
    std::function<std::string(const WrittenLayout&, const std::string& receipts, const std::string& changed)> want;
    bool sends_nothing = false;  // found before any layer is read
  };
  const std::vector<Case> cases = {
      {.name = "arm64-image-holds-the-amd64-binary",
       .layout = edited("arm64",
                        [&](ImageRecipe& image) { image.layers = {{.tar = TarOfFile("plinthcove", rel.Binary("amd64"))}}; }),
       .want = [](const WrittenLayout& l, const std::string&, const std::string&) {
         return "linux/arm64 manifest " + l.images[1].manifest_digest +
                ": image: ELF machine is EM_X86_64, want EM_AARCH64";
       }},
      {.name = "deleted-by-a-whiteout",
       .layout = edited("amd64",
                        [](ImageRecipe& image) {
                          image.layers.push_back(Layer(TarWriter().File("notes", "x").Whiteout("plinthcove")));
                        }),
       .want = [](const WrittenLayout& l, const std::string&, const std::string&) {
         return "linux/amd64 manifest " + l.images[0].manifest_digest +
                ": /plinthcove was deleted by a whiteout in layer 2";
       }},
      {.name = "relative-entrypoint",
       .layout = edited("arm64", [](ImageRecipe& image) { image.entrypoint = R"(["plinthcove"])"; }),
       .want = [](const WrittenLayout& l, const std::string&, const std::string&) {
         return "linux/arm64 configuration " + l.images[1].config_digest +
                ": entrypoint \"plinthcove\" is not an absolute path to a file";
       },
       .sends_nothing = true},
      {.name = "no-source-repository",
       .layout = edited("amd64", [](ImageRecipe& image) { image.labels.clear(); }),
       .want = [](const WrittenLayout& l, const std::string&, const std::string&) {
         return "linux/amd64 manifest " + l.images[0].manifest_digest +
                ": SLSA provenance: no source repository: label the images org.opencontainers.image.source="
                "<repository URL> (scripts/release.sh does), or set GITHUB_SERVER_URL and GITHUB_REPOSITORY";
       }},
      {.name = "receipt-missing",
       .receipts = [](const std::string& dir) { fs::remove(dir + "/plinthcove-linux-arm64.receipt.json"); },
       .want = [](const WrittenLayout&, const std::string& receipts, const std::string&) {
         return "image: read artifact receipt: open " + receipts +
                "/plinthcove-linux-arm64.receipt.json: no such file or directory";
       },
       .sends_nothing = true},
      {.name = "receipt-of-another-binary",
       .receipts = edit_receipt("arm64", "\"sha256\": \"", "\"sha256\": \"0"),
       .want = [&](const WrittenLayout& l, const std::string& receipts, const std::string&) {
         const std::string sha = Sha256SumOf(rel.Binary("arm64"));
         (void)receipts;
         return "linux/arm64 manifest " + l.images[1].manifest_digest + ": image: binary SHA-256 is " + sha +
                ", receipt requires 0" + sha;
       }},
      // The binary records the commit it was built from: a receipt that says
      // another is not signed into a provenance.
      {.name = "receipt-of-another-commit",
       .receipts = edit_receipt("amd64", rel.commit, kOtherCommit),
       .want = [&](const WrittenLayout& l, const std::string&, const std::string&) {
         return "linux/amd64 manifest " + l.images[0].manifest_digest + ": receipt commit \"" + kOtherCommit +
                "\" does not match the binary's vcs.revision \"" + rel.commit + "\"";
       }},
      {.name = "layer-changed-in-the-layout",
       .change = [&](const WrittenLayout& l) { return change_blob(l, l.images[0].layer_digests[0], MiddleByteChanged); },
       .want = [](const WrittenLayout& l, const std::string&, const std::string& changed) {
         return "linux/amd64 layer 1 " + l.images[0].layer_digests[0] + ": layout holds bytes with digest " + changed;
       }},
      {.name = "layer-grown-in-the-layout",
       .change =
           [&](const WrittenLayout& l) {
             return change_blob(l, l.images[1].layer_digests[0], [](std::string blob) { return blob + "\n"; });
           },
       .want = [](const WrittenLayout& l, const std::string&, const std::string&) {
         const size_t size = l.images[1].layers[0].size();
         return "linux/arm64 layer 1 " + l.images[1].layer_digests[0] + ": layout holds " + std::to_string(size + 1) +
                " bytes, the manifest says " + std::to_string(size);
       }},
      // The index names the amd64 manifest with a size one more than its own.
      {.name = "manifest-size-misstated-in-the-index",
       .change =
           [&](const WrittenLayout& l) {
             const std::string& manifest = l.images[0].manifest_digest;
             const std::string size = std::to_string(ReadFileOrDie(l.dir + "/blobs/sha256/" + manifest.substr(7)).size());
             const std::string old_index = ReadFileOrDie(l.dir + "/blobs/sha256/" + l.index_digest.substr(7));
             const std::string new_index =
                 Replaced(old_index, "\"digest\":\"" + manifest + "\",\"size\":" + size,
                          "\"digest\":\"" + manifest + "\",\"size\":" + std::to_string(std::stoul(size) + 1));
             WriteFileOrDie(l.dir + "/blobs/sha256/" + Sha256Digest(new_index).substr(7), new_index);
             const std::string top = ReadFileOrDie(l.dir + "/index.json");
             WriteFileOrDie(l.dir + "/index.json",
                            Replaced(Replaced(top, l.index_digest, Sha256Digest(new_index)),
                                     "\"size\":" + std::to_string(old_index.size()),
                                     "\"size\":" + std::to_string(new_index.size())));
             return size;
           },
       .want = [](const WrittenLayout& l, const std::string&, const std::string& size) {
         return "linux/amd64 manifest " + l.images[0].manifest_digest + ": is " + size + " bytes, the index says " +
                std::to_string(std::stoul(size) + 1);
       },
       .sends_nothing = true},
      {.name = "configuration-changed-in-the-layout",
       .change = [&](const WrittenLayout& l) { return change_blob(l, l.images[1].config_digest, BlankAdded); },
       .want = [](const WrittenLayout& l, const std::string&, const std::string& changed) {
         return "linux/arm64 configuration " + l.images[1].config_digest + ": layout holds bytes with digest " + changed;
       },
       .sends_nothing = true},
      {.name = "manifest-changed-in-the-layout",
       .change = [&](const WrittenLayout& l) { return change_blob(l, l.images[0].manifest_digest, BlankAdded); },
       .want = [](const WrittenLayout& l, const std::string&, const std::string& changed) {
         return "linux/amd64 manifest " + l.images[0].manifest_digest + ": layout holds bytes with digest " + changed;
       },
       .sends_nothing = true},
      // The binary's layer after a large one: its upload is done long before
      // its image is verified, and must wait for that.
      {.name = "receipt-of-another-binary-after-a-large-layer",
       .layout = edited("amd64",
                        [](ImageRecipe& image) {
                          std::string filler(64 << 20, '\0');
                          for (size_t at = 0; at < filler.size(); at += 4096) filler[at] = static_cast<char>(at >> 12);
                          image.layers.insert(image.layers.begin(),
                                              Layer(TarWriter().File("filler", filler), LayerFormat::kTar));
                        }),
       .receipts = edit_receipt("amd64", "\"sha256\": \"", "\"sha256\": \"0"),
       .want = [&](const WrittenLayout& l, const std::string&, const std::string&) {
         const std::string sha = Sha256SumOf(rel.Binary("amd64"));
         return "linux/amd64 manifest " + l.images[0].manifest_digest + ": image: binary SHA-256 is " + sha +
                ", receipt requires 0" + sha;
       }},
      // Several faults at once: the one reported is the first that reading
      // the images one after the other, layer after layer, meets.
      {.name = "first-of-two-changed-layers",
       .layout = edited("amd64",
                        [](ImageRecipe& image) { image.layers.push_back(Layer(TarWriter().File("notes", "x"))); }),
       .change =
           [&](const WrittenLayout& l) {
             change_blob(l, l.images[0].layer_digests[1], [](std::string blob) { return blob + "\n"; });
             return change_blob(l, l.images[0].layer_digests[0], MiddleByteChanged);
           },
       .want = [](const WrittenLayout& l, const std::string&, const std::string& changed) {
         return "linux/amd64 layer 1 " + l.images[0].layer_digests[0] + ": layout holds bytes with digest " + changed;
       }},
      {.name = "receipt-before-a-later-image's-layer",
       .receipts = edit_receipt("amd64", rel.commit, kOtherCommit),
       .change =
           [&](const WrittenLayout& l) {
             return change_blob(l, l.images[1].layer_digests[0], [](std::string blob) { return blob + "\n"; });
           },
       .want = [&](const WrittenLayout& l, const std::string&, const std::string&) {
         return "linux/amd64 manifest " + l.images[0].manifest_digest + ": receipt commit \"" + kOtherCommit +
                "\" does not match the binary's vcs.revision \"" + rel.commit + "\"";
       }},
      {.name = "layer-before-a-later-image's-manifest",
       .change =
           [&](const WrittenLayout& l) {
             change_blob(l, l.images[1].manifest_digest, BlankAdded);
             return change_blob(l, l.images[0].layer_digests[0], MiddleByteChanged);
           },
       .want = [](const WrittenLayout& l, const std::string&, const std::string& changed) {
         return "linux/amd64 layer 1 " + l.images[0].layer_digests[0] + ": layout holds bytes with digest " + changed;
       },
       .sends_nothing = true},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const WrittenLayout layout =
        WriteReleaseLayout(work_.Sub("layouts/" + c.name), c.layout ? c.layout() : ReleaseLayout(rel));
    const std::string changed = c.change ? c.change(layout) : "";
    const std::string receipts = CopyReceipts(c.name);
    if (c.receipts) c.receipts(receipts);
    // Once to the tag of the release before, once to a repository of its own.
    const std::string repository = "refused/" + std::to_string(n);
    for (const std::string& reference : {before.reference, server().host() + "/" + repository + ":v1"}) {
      const size_t sent = server().Requests().size();
      RunResult r = PublishSigned(layout.dir, reference, keys.private_path, receipts, Run());
      EXPECT_EQ(r.err, "image: sign OCI image: " + c.want(layout, receipts, changed) + "\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.exit_code, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the log follows the answers
      const std::vector<std::string> requests = Since(server().Requests(), sent);
      if (c.sends_nothing) {
        EXPECT_EQ(requests, std::vector<std::string>{});
      }
      for (const std::string& request : requests) EXPECT_FALSE(request.starts_with("PUT ")) << request;
    }
    RunResult tag = server().Curl({"-o", "/dev/null", "-w", "%{http_code}", "-I", "-H",
                                   std::string("Accept: ") + kOciIndexMediaType.data(),
                                   "/v2/" + repository + "/manifests/v1"});
    EXPECT_EQ(tag.out, "404");
    for (const WrittenImage& image : layout.images) {
      std::vector<std::string> blobs = image.layer_digests;
      blobs.push_back(image.config_digest);
      for (const std::string& blob : blobs) {
        RunResult held = server().Curl({"-o", "/dev/null", "-w", "%{http_code}", "-I",
                                        "/v2/" + repository + "/blobs/" + blob});
        EXPECT_EQ(held.out, "404") << blob;
      }
    }
  }
  // The tag is where it was.
  RunResult head = server().Curl({"-f", "-I", "-H", std::string("Accept: ") + kOciIndexMediaType.data(),
                                  "/v2/" + before.repository + "/manifests/" + kReleaseVersion});
  EXPECT_NE(head.out.find("Docker-Content-Digest: " + before.layout.index_digest), std::string::npos) << head.out;
}

// A re-run, under the tag that names the index or under another tag, finds
// every referrer attached and attaches none again (ECDSA signatures differ
// from run to run; the statements do not): under the same tag it sends the
// checks alone, under another the index as well. Images of other platforms
// go up unsigned.
TEST_F(SignedReleaseCommand, ReRunsAttachNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const TestKeys keys = MakeKeys("release", TestKeyKind::kP256);
  ReleaseLayoutRecipe recipe = ReleaseLayout(rel);
  ImageRecipe attestation;
  attestation.os = "";
  attestation.entrypoint = std::nullopt;
  attestation.layers = {Layer(TarWriter().File("statement.json", "{}"), LayerFormat::kTar)};
  recipe.images.insert(recipe.images.begin() + 1, attestation);
  ImageRecipe s390x = ReleaseImage(rel, "amd64");
  s390x.architecture = "s390x";
  recipe.images.push_back(s390x);
  const SignedRelease r = PublishSignedLayout(recipe, "rerun", keys);
  const std::string& repo = r.repository;
  const std::vector<WrittenImage>& images = r.layout.images;
  EXPECT_EQ(FallbackIndexBytes(repo, images[1].manifest_digest), "");
  EXPECT_EQ(FallbackIndexBytes(repo, images[3].manifest_digest), "");
  const std::vector<std::string> subjects = {images[0].manifest_digest, images[2].manifest_digest,
                                             r.layout.index_digest};
  std::vector<std::string> listed;
  for (const std::string& subject : subjects) listed.push_back(FallbackIndexBytes(repo, subject));

  // What a run sends, as the registry logs it (a moment after it answers).
  auto run = [&](const std::string& reference, size_t count) {
    const size_t from = server().Requests().size();
    RunResult result = PublishSigned(r.layout.dir, reference, keys.private_path, rel.Dist(), Run());
    WaitUntil([&] { return server().Requests().size() >= from + count; }, 5);
    return std::pair{result, Since(server().Requests(), from)};
  };
  // The checks of a run under `tag`: the API check, the tag, the images,
  // each subject's referrers and the bundle of each of the right predicate
  // type. No upload, no referrer pushed.
  const std::string m = "/v2/" + repo + "/manifests/";
  auto checks = [&](const std::string& tag, const std::string& tag_status) {
    std::vector<std::string> want = {"GET /v2/ 200", "HEAD " + m + tag + " " + tag_status};
    for (const WrittenImage& image : images) want.push_back("HEAD " + m + image.manifest_digest + " 200");
    for (const std::string& subject : subjects) {
      want.push_back("GET /v2/" + repo + "/referrers/" + subject + " 404");
      want.push_back("GET " + m + "sha256-" + subject.substr(7) + " 200");
      const bool is_index = subject == r.layout.index_digest;
      for (const char* type : is_index ? std::vector<const char*>{kIndexType}
                                       : std::vector<const char*>{kSbomType, kProvenanceType}) {
        const std::string referrer = ReferrerOf(repo, subject, type);
        want.push_back("GET " + m + referrer + " 200");
        want.push_back("GET /v2/" + repo + "/blobs/" + BundleBlobOf(repo, referrer) + " 200");
      }
    }
    return want;
  };
  const std::vector<std::string> same_want = checks(kReleaseVersion, "200");
  const auto [same, same_sent] = run(r.reference, same_want.size());
  EXPECT_EQ(same.err, "");
  EXPECT_EQ(same.out, WantPublishedUnsigned(r.layout, r.reference));
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_EQ(same_sent, same_want);

  // Under v2: the checks, then the index by digest and under the tag.
  std::vector<std::string> want = checks("v2", "404");
  want.push_back("PUT " + m + r.layout.index_digest + " 201");
  want.push_back("PUT " + m + "v2 201");
  const std::string v2 = server().host() + "/" + repo + ":v2";
  const auto [other_tag, other_sent] = run(v2, want.size());
  EXPECT_EQ(other_tag.err, "");
  EXPECT_EQ(other_tag.out, WantPublishedUnsigned(r.layout, v2));
  EXPECT_EQ(other_tag.exit_code, 0);
  EXPECT_EQ(other_sent, want);
  for (size_t i = 0; i < subjects.size(); ++i) EXPECT_EQ(FallbackIndexBytes(repo, subjects[i]), listed[i]) << subjects[i];
}

// What a consumer requires of a release beside its signatures: a tag is its
// own version's (an old release under a newer tag, or as latest, fails
// unless --version accepts it), and --version, --source and --builder are
// what the release states; a digest needs no tag. The commit, with the key,
// is the index statement's.
TEST_F(SignedReleaseCommand, HoldsTheReleaseAgainstTheConsumersPolicy) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const TestKeys keys = MakeKeys("release", TestKeyKind::kEd25519);
  const SignedRelease r = PublishSignedLayout(ReleaseLayout(rel), "policy", keys);
  const std::string name = server().host() + "/" + r.repository;
  // The release replayed under the next release's tag and as latest.
  ASSERT_NO_FATAL_FAILURE(PutIndex(r.repository, "v1.5.0", r.index.document));
  ASSERT_NO_FATAL_FAILURE(PutIndex(r.repository, "latest", r.index.document));
  const std::string builder = kLocalBuilderId.data();
  struct Case {
    std::string name;
    std::string reference;
    std::vector<std::string> options;
    std::string want_error;  // "": proved
  };
  const std::vector<Case> cases = {
      {"its own tag", r.reference, {}, ""},
      {"the next release's tag", name + ":v1.5.0", {},
       "tag \"v1.5.0\" holds the signed release \"v1.4.2\": a release is verified under its own version's tag (or "
       "pass --version v1.4.2)"},
      {"latest", name + ":latest", {},
       "tag \"latest\" holds the signed release \"v1.4.2\": a release is verified under its own version's tag (or "
       "pass --version v1.4.2)"},
      {"no tag, which is latest", name, {},
       "tag \"latest\" holds the signed release \"v1.4.2\": a release is verified under its own version's tag (or "
       "pass --version v1.4.2)"},
      {"latest with --version", name + ":latest", {"--version", kReleaseVersion}, ""},
      {"its own tag with another --version", r.reference, {"--version", "v1.5.0"},
       "signed version \"v1.4.2\" does not match --version \"v1.5.0\""},
      {"the digest", name + "@" + r.layout.index_digest, {}, ""},
      {"its source and builder", r.reference, {"--source", kReleaseSourceUrl, "--builder", builder}, ""},
      {"another source", r.reference, {"--source", "https://example.com/fork"},
       std::string("signed source repository \"") + kReleaseSourceUrl +
           "\" does not match --source \"https://example.com/fork\""},
      {"another builder", r.reference, {"--builder", "https://ci.example.com/release"},
       "signed builder \"" + builder + "\" does not match --builder \"https://ci.example.com/release\""},
      {"another commit", r.reference, {"--commit", kOtherCommit},
       "signed commit \"" + rel.commit + "\" does not match --commit \"" + kOtherCommit + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"verify-release", "--key", keys.public_path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.reference);
    const size_t sent = server().Requests().size();
    RunResult got = RunImage(args, ConsumerRun());
    if (c.want_error.empty()) {
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.out, WantSignedVerified(r.layout, c.reference, rel.commit));
      EXPECT_EQ(got.exit_code, 0);
      continue;
    }
    EXPECT_EQ(got.err, "image: verify release: " + c.want_error + "\n");
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.exit_code, 1);
    // Refused on the index and its statement: no layer was read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const std::string& request : Since(server().Requests(), sent)) {
      EXPECT_EQ(request.find("/blobs/" + r.layout.images[0].layer_digests[0]), std::string::npos) << request;
    }
  }
}

// A copy of the release with its referrers in another repository (a mirror)
// verifies by its digests and signatures, and says which repository its
// statements were signed for.
TEST_F(SignedReleaseCommand, AMirroredReleaseVerifiesAsSignedForItsRepository) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const TestKeys keys = MakeKeys("release", TestKeyKind::kP256);
  const SignedRelease r = PublishSignedLayout(ReleaseLayout(rel), "origin", keys);
  std::vector<ReferrerAttachment> copies;
  for (std::optional<size_t> position : {std::optional<size_t>(0), std::optional<size_t>(1), std::optional<size_t>()}) {
    const Descriptor subject = SubjectOf(r.index, position);
    for (const Descriptor& referrer : FallbackReferrers(r.repository, subject.digest.String())) {
      const std::string type = referrer.annotations.at("dev.sigstore.bundle.predicateType");
      copies.push_back({MakeBundleReferrer(BundleOf(r, referrer.digest.String()), type, "copy.sigstore.json", subject),
                        nullptr});
    }
  }
  ASSERT_EQ(copies.size(), 5u);
  const std::string mirror = server().host() + "/mirror/plinthcove:" + kReleaseVersion;
  auto copied = PushImageIndexWithReferrers(ParsedReference(mirror), r.index, copies, QuietOptions());
  ASSERT_TRUE(copied.has_value()) << copied.error().message;

  RunResult got = VerifySigned(mirror, keys.public_path, std::nullopt, std::nullopt, ConsumerRun());
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, WantSignedVerified(r.layout, mirror, rel.commit,
                                        WantReleaseLine(mirror, rel.commit, kReleaseVersion,
                                                        server().host() + "/" + r.repository)));
  EXPECT_EQ(got.exit_code, 0);
  // At the origin, the statements name the repository itself.
  got = VerifySigned(r.reference, keys.public_path, std::nullopt, std::nullopt, ConsumerRun());
  EXPECT_EQ(got.out, WantSignedVerified(r.layout, r.reference, rel.commit));
}

// A release published unsigned, then signed under the same tag, then signed
// again with a second key: each signed run attaches its key's statements,
// the tag staying where it is, and the release verifies with either key.
TEST_F(SignedReleaseCommand, SignsAReleaseItsTagAlreadyNames) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const TestKeys first = MakeKeys("first", TestKeyKind::kEd25519);
  const TestKeys second = MakeKeys("second", TestKeyKind::kP256);
  const WrittenLayout layout = WriteReleaseLayout(work_.Sub("layouts/later"), ReleaseLayout(rel));
  const std::string repository = "release/later";
  const std::string reference = server().host() + "/" + repository + ":" + kReleaseVersion;
  RunResult unsigned_run = RunImage({"publish-oci", "--all-platforms", layout.dir, reference}, Run());
  ASSERT_EQ(unsigned_run.exit_code, 0) << unsigned_run.err;
  RunResult before = VerifySigned(reference, first.public_path, std::nullopt, std::nullopt, ConsumerRun());
  EXPECT_EQ(before.err, "image: verify release: index " + layout.index_digest +
                            ": no index statement signed by the Ed25519 key " + first.hint +
                            " among its referrers, nor by any other key\n");

  for (const TestKeys* keys : {&first, &second}) {
    SCOPED_TRACE(keys->private_path);
    RunResult published = PublishSigned(layout.dir, reference, keys->private_path, rel.Dist(), Run());
    EXPECT_EQ(published.err, "");
    EXPECT_EQ(published.exit_code, 0);
    // The statements this key signed, one per subject and type, are pushed.
    for (const char* kind : {" sbom ", " provenance ", " signature "}) {
      size_t count = 0;
      for (size_t at = 0; (at = published.out.find(kind, at)) != std::string::npos; ++at) ++count;
      EXPECT_EQ(count, std::string(kind) == " signature " ? 1u : 2u) << kind << published.out;
    }
    for (const TestKeys* verifier : {&first, &second}) {
      if (verifier == &second && keys == &first) continue;
      RunResult got = VerifySigned(reference, verifier->public_path, std::nullopt, std::nullopt, ConsumerRun());
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.out, WantSignedVerified(layout, reference, rel.commit));
    }
  }
  RunResult tag = server().Curl({"-f", "-I", "-H", std::string("Accept: ") + kOciIndexMediaType.data(),
                                 "/v2/" + repository + "/manifests/" + kReleaseVersion});
  EXPECT_NE(tag.out.find("Docker-Content-Digest: " + layout.index_digest), std::string::npos) << tag.out;
}

// A release built from a tree with changes is signed as such: its version
// is not its tag's, so it fails under that tag, and verifies as what it is.
TEST_F(SignedReleaseCommand, ADirtyReleaseIsNotItsTagsRelease) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  std::string why;
  const std::optional<ReleaseFixture> dirty = BuiltDirtyRelease(&why);
  ASSERT_TRUE(dirty.has_value()) << why;
  const TestKeys keys = MakeKeys("release", TestKeyKind::kEd25519);
  const SignedRelease r = PublishSignedLayout(ReleaseLayout(*dirty), "dirty", keys, {}, dirty->Dist());
  const std::string dirty_version = std::string(kReleaseVersion) + ".dirty";
  RunResult under_tag = VerifySigned(r.reference, keys.public_path, std::nullopt, std::nullopt, ConsumerRun());
  EXPECT_EQ(under_tag.err, "image: verify release: tag \"v1.4.2\" holds the signed release \"v1.4.2.dirty\": a "
                           "release is verified under its own version's tag (or pass --version v1.4.2.dirty)\n");
  EXPECT_EQ(under_tag.exit_code, 1);
  RunResult as_dirty =
      RunImage({"verify-release", "--key", keys.public_path, "--version", dirty_version, r.reference}, ConsumerRun());
  EXPECT_EQ(as_dirty.err, "");
  EXPECT_EQ(as_dirty.out, WantSignedVerified(r.layout, r.reference, dirty->commit,
                                             WantReleaseLine(r.reference, dirty->commit, dirty_version)));
  EXPECT_EQ(as_dirty.exit_code, 0);
  const std::string provenance = ReferrerOf(r.repository, r.layout.images[0].manifest_digest, kProvenanceType);
  EXPECT_NE(StatementOf(r, provenance).predicate.find(R"("dirty":true,"version":"v1.4.2.dirty")"), std::string::npos);
}

// Keys that cannot sign, and usage errors: refused before any request.
TEST_F(SignedReleaseCommand, RefusesKeysAndUsageBeforeAnyRequest) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const WrittenLayout layout = WriteReleaseLayout(work_.Sub("layouts/keys"), ReleaseLayout(rel));
  const std::string reference = server().host() + "/release/keys:v1";
  const TestKeys p256 = MakeKeys("p256", TestKeyKind::kP256);
  const std::string encrypted = work_.Sub("keys/encrypted.pem");
  ASSERT_TRUE(WriteEncryptedKey(p256.private_path, kPassphrase, encrypted));
  const std::string shared = work_.Sub("keys/shared.pem");
  fs::copy_file(p256.private_path, shared);
  fs::permissions(shared, fs::perms(0640));
  const std::string rsa = work_.Sub("keys/rsa.pem");
  const std::string p384 = work_.Sub("keys/p384.pem");
  ASSERT_TRUE(GeneratePrivateKey(rsa, TestKeyKind::kRsa) && GeneratePrivateKey(p384, TestKeyKind::kP384));
  const std::string missing = work_.Sub("keys/missing.pem");
  const std::string password = "IMAGE_SIGNING_KEY_PASSWORD";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "publish-oci"
    std::vector<std::string> env = {};
    std::string want_err;
  };
  auto sign = [&](const std::string& key) {
    return std::vector<std::string>{"--all-platforms", "--sign-key", key, layout.dir, reference};
  };
  const std::vector<Case> cases = {
      {.name = "an encrypted key without a passphrase",
       .args = sign(encrypted),
       .env = {password},
       .want_err = "image: signing key " + encrypted +
                   ": the key is encrypted: set IMAGE_SIGNING_KEY_PASSWORD to its passphrase\n"},
      {.name = "an encrypted key with another passphrase",
       .args = sign(encrypted),
       .env = {password + "=not the passphrase"},
       .want_err = "image: signing key " + encrypted +
                   ": the passphrase in IMAGE_SIGNING_KEY_PASSWORD does not decrypt the key\n"},
      {.name = "a key the group may read",
       .args = sign(shared),
       .want_err = "image: signing key " + shared +
                   " has mode 0640: it must not be accessible by group or others (chmod 600 " + shared + ")\n"},
      {.name = "an RSA key",
       .args = sign(rsa),
       .want_err = "image: signing key " + rsa + ": key type RSA is not supported: use ECDSA P-256 or Ed25519\n"},
      {.name = "a P-384 key",
       .args = sign(p384),
       .want_err = "image: signing key " + p384 +
                   ": ECDSA curve secp384r1 (P-384) is not supported: use ECDSA P-256 or Ed25519\n"},
      {.name = "no key file",
       .args = sign(missing),
       .want_err = "image: read signing key: open " + missing + ": no such file or directory\n"},
      {.name = "a key without --all-platforms",
       .args = {"--sign-key", p256.private_path, layout.dir, reference},
       .want_err = kSignedPublishUsage},
      {.name = "a key with --platform",
       .args = {"--all-platforms", "--platform", "linux/amd64", "--sign-key", p256.private_path, layout.dir, reference},
       .want_err = kSignedPublishUsage},
      {.name = "an empty key",
       .args = {"--all-platforms", "--sign-key=", layout.dir, reference},
       .want_err = kSignedPublishUsage},
      {.name = "receipts without a key",
       .args = {"--all-platforms", "--receipts", rel.Dist(), layout.dir, reference},
       .want_err = kSignedPublishUsage},
      {.name = "a key without a reference",
       .args = {"--all-platforms", "--sign-key", p256.private_path, layout.dir},
       .want_err = kSignedPublishUsage},
      {.name = "no key, no reference",
       .args = {"--all-platforms", layout.dir},
       .want_err = "image: usage: image publish-oci --all-platforms <layout-directory> <registry-reference>\n"},
      {.name = "a bad reference",
       .args = {"--all-platforms", "--sign-key", p256.private_path, "--receipts", rel.Dist(), layout.dir,
                server().host() + "/Release/App:v1"},
       .want_err = "image: parse registry reference: could not parse reference: " + server().host() +
                   "/Release/App:v1\n"},
  };
  const std::vector<std::string> sent = server().Requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"publish-oci"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunImage(args, Run(c.env));
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(server().Requests(), sent);
}

// A registry with the referrers API: the publication writes no fallback tag,
// and the proof finds the referrers through the API.
TEST_F(SignedReleaseCommand, UsesTheReferrersApiWhereTheRegistryHasIt) {
  ReferrersApiRegistry registry;
  const ReleaseFixture& rel = release();
  const TestKeys keys = MakeKeys("release", TestKeyKind::kEd25519);
  const WrittenLayout layout = WriteReleaseLayout(work_.Sub("layouts/api"), ReleaseLayout(rel));
  const std::string reference = registry.host() + "/team/app:" + kReleaseVersion;
  RunResult published = PublishSigned(layout.dir, reference, keys.private_path, rel.Dist(), Run());
  EXPECT_EQ(published.err, "");
  EXPECT_EQ(published.exit_code, 0);
  const ImageReference ref = ParsedReference(reference);
  auto client = OpenPullClient(ref, QuietOptions());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(published.out,
            WantPublished(layout, reference, [&](const std::string& subject, const std::string& type) {
              auto listing = ListReferrers(**client, ref, *ParseDigest(subject), kSigstoreBundleMediaType);
              EXPECT_TRUE(listing.has_value() && listing->source == ReferrersSource::kReferrersApi);
              return listing ? OnlyReferrer(listing->referrers, type) : "";
            }));

  RunResult r = VerifySigned(reference, keys.public_path, std::nullopt, std::nullopt, ConsumerRun());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, WantSignedVerified(layout, reference, rel.commit));
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> fallback, referrers;
  for (const std::string& line : registry.Lines()) {
    if (line.find("/manifests/sha256-") != std::string::npos) fallback.push_back(line);
    if (line.find("/referrers/") != std::string::npos) referrers.push_back(line);
  }
  EXPECT_EQ(fallback, std::vector<std::string>{});
  // The push asks once for each of the three subjects (what it learns
  // stands for the referrers it puts), the listing above once for each of
  // the five referrers, the proof once for each subject.
  EXPECT_EQ(referrers.size(), 3u + 5u + 3u);
}

}  // namespace
}  // namespace image::testing
