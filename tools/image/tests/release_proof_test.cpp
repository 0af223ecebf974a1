// verify-release end to end: the binaries and receipts of a real build-all,
// packaged in OCI layouts, published by publish-oci --all-platforms to
// Debian's real docker-registry and proved from there by the built tool;
// the shapes a release may take, each way it can differ from its receipts
// and commit, the registry with a password over TLS, and the command line.
// Signed, with --key: each way a signed release can differ from what its
// key signed, what a consumer requires of it beside its signatures, a
// mirror's copy, and a release built from a tree with changes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attest/in_toto_statement.h"
#include "attest/slsa_provenance.h"
#include "base/base64.h"
#include "client_harness.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "oci/oci_referrer.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "registry_server.h"
#include "release_images.h"
#include "release_support.h"
#include "signed_release_fixture.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

// verify-release's usage message.
constexpr char kUsage[] =
    "image: usage: image verify-release (--commit <sha> | --key <public-key.pem> [--version <version>] "
    "[--source <repository-uri>] [--builder <builder-id>] [--rebuilt-by <rebuilder-key.pem>]... [--commit <sha>]) "
    "[--receipts <dir>] [--rebuild [--attest-key <private-key.pem>]] <registry-reference>\n";
// A version that is not the release's.
constexpr char kOtherVersion[] = "v9.9.9";

// The standard output of a proof of `layout` published as `name` (a tag or
// digest reference) at `commit`: its platform images in the index's order,
// then the index.
std::string WantVerified(const WrittenLayout& layout, const std::string& name, const std::string& commit) {
  std::string out;
  for (const WrittenImage& image : layout.images) {
    // An image without a platform gets no line of its own, as the proof passes over it without
    // reporting it. For an index of amd64, an entry without platform and arm64, the result is
    // three lines: amd64, arm64 and the index.
    if (image.platform.empty()) continue;
    out += "verified " + name + " " + image.platform + " " + image.manifest_digest + " at " + commit + "\n";
  }
  // The index line ends with the digest and names no commit, unlike the lines of the images. It
  // comes last, after all of them, so a comparison with the whole output also holds the order.
  return out + "verified " + name + " index " + layout.index_digest + "\n";
}

// Where the registry keeps the blob `digest`.
std::string StoredBlob(const RegistryServer& server, const std::string& digest) {
  // A digest is "sha256:" and 64 hex digits, so dropping 7 characters leaves the hex. The registry
  // files a blob under its first two digits: "sha256:ab12..." is kept at
  // ".../blobs/sha256/ab/ab12.../data". The digest must carry that prefix, as nothing here checks
  // it.
  const std::string hex = digest.substr(7);
  return server.storage_path() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

// Each case goes to a repository named after it, is published once and is proved twice, by tag and
// by digest. Standard error must be empty and standard output must match to the byte, so a warning
// or an additional line fails the case as much as a wrong digest does.
TEST_F(VerifyReleaseCommand, ProvesEveryShapeOfARelease) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  struct Case {
    std::string name;
    // A function and not a recipe: it runs when the loop reaches the case, so the layers of one
    // shape are packed only for that case.
    std::function<ReleaseLayoutRecipe()> layout;
  };
  const std::vector<Case> cases = {
      {"gzip", [&] { return ReleaseLayout(rel, LayerFormat::kGzip); }},
      {"zstd", [&] { return ReleaseLayout(rel, LayerFormat::kZstd); }},
      {"uncompressed", [&] { return ReleaseLayout(rel, LayerFormat::kTar); }},
      // Upper layers that touch names beside the binary's, and not the binary.
      {"binary-below-unrelated-layers",
       [&] {
         // The first upper layer deletes plinthcove-debug and adds plinthcove.sig and a link to
         // the binary; the second empties etc and deletes the signature again. These names begin
         // with the binary's own, so a lookup that matched by prefix would take the whiteout of
         // plinthcove-debug for a deletion of plinthcove and fail this case.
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
         // The entry goes between the two platform images, at position 1, and not at the end. The
         // proof has to step over it and carry on to arm64; one that stopped at the first entry
         // without a platform would miss that image.
         recipe.images.insert(recipe.images.begin() + 1, attestation);
         return recipe;
       }},
      {"arm64-first",
       [&] {
         // The verified lines follow the index's order, so here the arm64 line is wanted before
         // the amd64 one. WantVerified gets this from walking the layout's images as they were
         // written, not from a fixed list of platforms.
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
    // The digest reference is put together by hand from the same host and repository as the tag.
    // It names the index by the digest computed when the layout was written, so this run also
    // shows that the registry holds the index under that digest.
    const std::string by_digest = server().host() + "/release/" + c.name + "@" + layout.index_digest;
    for (const std::string& name : {by_tag, by_digest}) {
      SCOPED_TRACE(name);
      RunResult r = Verify(name, rel.commit, rel.Dist(), Run());
      EXPECT_EQ(r.err, "");
      // The output repeats the reference as it was given, so the two runs differ in that text
      // alone: the image and index digests are the same by tag and by digest.
      EXPECT_EQ(r.out, WantVerified(layout, name, rel.commit));
      EXPECT_EQ(r.exit_code, 0);
    }
  }
  // Checked once after all the cases: none of the proofs has left a file in this directory,
  // whatever the compression of the layers it read.
  EXPECT_TRUE(fs::is_empty(work_.Sub("cwd")));
}

// One publication serves three runs that differ only in where the receipts come from or what they
// say. The expected output is therefore computed once, and each block has to give exactly that.
TEST_F(VerifyReleaseCommand, ReadsTheReceiptsGivenOrThoseOfDistUnderTheRepositoryRoot) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const auto [layout, reference] = Publish(ReleaseLayout(rel), "receipts");
  const std::string want = WantVerified(layout, reference, rel.commit);

  {
    SCOPED_TRACE("--receipts: a copy elsewhere");
    // The copied receipts lie apart from the binaries they describe. The proof takes the binaries
    // from the registry, so it needs only the receipts in the directory given.
    RunResult r = Verify(reference, rel.commit, CopyReceipts("copy"), Run());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exit_code, 0);
  }
  {
    SCOPED_TRACE("default: dist under the root of the repository run in");
    RunOptions run = Run(ReleaseEnvChanges(rel.home));
    // The command starts two directories below the root and gets no --receipts, as the missing
    // value says. A lookup of dist relative to the working directory would find nothing there, so
    // the root of the repository has to be found first.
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
    // The quotes belong to the search text, so only a whole JSON string equal to the version
    // matches, not a longer one that contains it. The assertion has to come before the edit:
    // replace with a position of npos would throw instead of failing the test with the receipt's
    // text.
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

// Each case publishes a release to a repository of its own, makes one thing differ and wants one
// exact message. The message names the object concerned (index, manifest, configuration or layer)
// with its digest, so a case also fixes at which step of the proof the difference is found.
TEST_F(VerifyReleaseCommand, FailsNamingWhatDiffers) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  // The release with `edit` applied to the image of `arch`.
  auto edited = [&](std::string_view arch, const std::function<void(ImageRecipe&)>& edit) {
    // The returned function runs later, after this call has ended, so it holds its own copy of the
    // edit and of the architecture's view. The view still refers to the caller's characters, which
    // is fine for the string literals passed here but would dangle for a temporary string.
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
    // The message is computed from the layout because it contains digests that exist only once the
    // layout has been written. It is called after the run, when the digest of changed bytes is
    // known too.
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
    // Passed to --commit in place of the release's own. The receipts and the binaries stay those
    // of the real release, so a value here disagrees with both of them.
    std::string commit = "";       // "": the release's
    std::function<std::string(const WrittenLayout&)> identifier = nullptr;  // default ":v1"
    // False for a failure that has to come before the registry is asked for anything. The loop
    // compares this with whether the access log grew during the run.
    bool sends_requests = true;
  };
  // Shared between the loop and the cases: the loop sets it before it runs the tool, and the
  // messages that quote it read it afterwards through their reference. It keeps its value in later
  // cases, so a message may use it only when its own case has a changed blob.
  std::string served;
  const std::vector<Case> cases = {
      // A byte in the middle of the deflate stream: the layer reader fails
      // on it too, but what was served is named first.
      {.name = "layer-changed-in-storage",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [&](const WrittenLayout& l) {
             // The message counts layers from 1 while the digests are indexed from 0: the first
             // layer is "layer 1" and layer_digests[0]. It gives both digests, the one the
             // manifest asks for and the one the served bytes have.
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
                          // Only the layers are exchanged; the index entry and the configuration
                          // still say arm64. Everything up to the binary therefore agrees, and
                          // what gives it away is the machine in the ELF header of the file
                          // itself.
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
             // Both images disagree with the commit given, yet the message names only amd64, the
             // first in the index: the proof ends at the first difference and does not collect
             // them.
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
             // The exchange goes through a third name because rename replaces an existing target:
             // moving arm64 straight onto amd64 would lose a receipt. Afterwards the file named
             // for amd64 holds the receipt whose path is plinthcove-linux-arm64, which is what the
             // message quotes.
             fs::rename(dir + "/plinthcove-linux-arm64.receipt.json", dir + "/swap");
             fs::rename(dir + "/plinthcove-linux-amd64.receipt.json", dir + "/plinthcove-linux-arm64.receipt.json");
             fs::rename(dir + "/swap", dir + "/plinthcove-linux-amd64.receipt.json");
           }},
      {.name = "receipt-missing",
       .layout = [&] { return ReleaseLayout(rel); },
       .want =
           [&](const WrittenLayout&) {
             // The receipt of arm64, the second image, is the one missing, and still no request is
             // sent: the receipts of both platforms are read before the registry is contacted. The
             // path in the message is that of this case's copy.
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
             // The third entry is a copy of the first, so both name the same manifest. That the
             // two agree does not help: a platform may appear once, and the refusal comes from the
             // index without regard to the digests.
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
             // The release's own two images are both present and unchanged, so the additional
             // entry alone causes the refusal. The image holds an amd64 binary, but the message
             // concerns the index: the platform is refused before the image's contents matter.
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
             // Placed first, where the s390x image of the case before was placed last, so a
             // platform outside the release is refused at either end of the index. It also shows
             // that the architecture alone does not make a platform: windows/amd64 is not taken
             // for linux/amd64.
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
             // The word "index" stands for whatever the reference names, so here it is followed by
             // the digest of an image manifest. A reference to one image is refused even though
             // that image is a true part of the release.
             return "index " + l.images[0].manifest_digest +
                    ": has media type \"application/vnd.oci.image.manifest.v1+json\", not an image index";
           },
       .identifier = [](const WrittenLayout& l) { return "@" + l.images[0].manifest_digest; }},
      {.name = "deleted-by-a-whiteout",
       .layout = edited("amd64",
                        [](ImageRecipe& image) {
                          // The release's own layer is layer 1 and this one is layer 2, the number
                          // the message gives. The layer also adds a file, so it is not the mere
                          // presence of a second layer that the case tests.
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
                          // The binary moves into a directory because an opaque marker works on a
                          // directory: it hides all that lower layers put into app, without naming
                          // the binary. The entrypoint moves along with it, as the proof looks for
                          // the binary where the entrypoint points.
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
                          // The true binary is in the same layer, at the link's target, and the
                          // image would run it. It is refused all the same: the proof wants a
                          // regular file at the entrypoint's path and does not follow links to
                          // find one.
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
                          // The layers are replaced and not added to, so the bytes of the binary
                          // are stored once, under the name with the platform, and /plinthcove is
                          // an entry that refers to them. The message quotes the target as the
                          // archive has it, without a leading slash.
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
                          // The binary is in the image, only at another path than the entrypoint's
                          // /plinthcove. The proof does not search the layers for it, and it says
                          // "missing" instead of "deleted" because no layer has held a file of
                          // that path.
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
             // The index entry says amd64 and the configuration says arm64. The message names the
             // configuration and not the manifest, which tells this case apart from the one where
             // the binary itself is of the wrong architecture.
             return "linux/amd64 configuration " + l.images[0].config_digest + ": is for linux/arm64";
           }},
      {.name = "relative-entrypoint",
       .layout = edited("arm64", [](ImageRecipe& image) { image.entrypoint = R"(["plinthcove"])"; }),
       .want =
           [](const WrittenLayout& l) {
             // A name without a slash is looked up through the PATH of the image when the
             // container starts, so it does not say by itself which file would run. The proof
             // needs one definite file and asks for an absolute path.
             return "linux/arm64 configuration " + l.images[1].config_digest +
                    ": entrypoint \"plinthcove\" is not an absolute path to a file";
           }},
      {.name = "entrypoint-of-the-root",
       .layout = edited("arm64", [](ImageRecipe& image) { image.entrypoint = R"(["/."])"; }),
       .want =
           [](const WrittenLayout& l) {
             // The path is absolute, but "/." is the root directory itself and leaves no file name
             // to look for in the layers.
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
                          // The release's binary is still at /plinthcove in layer 1, so a proof
                          // that cleaned the path first would find it and pass. The refusal quotes
                          // the configuration: the text of the entrypoint settles it, without a
                          // look at the links in the layers.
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
             // With no entrypoint there is no path from which to start looking for the binary, so
             // the configuration is refused even though the layer still holds the right file.
             return "linux/amd64 configuration " + l.images[0].config_digest + ": has no entrypoint";
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [layout, reference] = Publish(c.layout(), c.name);
    // The last colon is the tag's; the first may be the port's. "host:5000/release/x:v1" is cut to
    // "host:5000/release/x" and continued with "@sha256:...", where a cut at the first colon would
    // leave only the host.
    if (c.identifier) reference = reference.substr(0, reference.rfind(':')) + c.identifier(layout);
    std::string stored, original;
    if (c.changed_blob) {
      stored = StoredBlob(server(), c.changed_blob(layout));
      original = ReadFileOrDie(stored);
      // Shows that the path really leads to the blob before it is overwritten. This assertion can
      // leave the test, and it does so while the storage is still unchanged.
      ASSERT_EQ(Sha256Digest(original), c.changed_blob(layout));
      const std::string changed = c.change(original);
      // The changed bytes are written at the path of the old digest, so the registry goes on
      // serving them under the name that the manifest or index asks for. Only hashing what arrives
      // reveals the difference.
      served = Sha256Digest(changed);
      WriteFileOrDie(stored, changed);
    }
    // Each case gets a fresh copy, also when it edits nothing: swapping or removing receipts in
    // the release's own dist would spoil the cases and tests that follow.
    const std::string receipts = CopyReceipts(c.name);
    if (c.receipts) c.receipts(receipts);
    const size_t before = server().Requests().size();
    RunResult r = Verify(reference, c.commit.empty() ? rel.commit : c.commit, receipts, Run());
    // The blob goes back before the results are looked at. Without this, a later case whose image
    // shares the layer or the configuration would fail on the digest instead of on its own
    // difference.
    if (c.changed_blob) WriteFileOrDie(stored, original);
    EXPECT_EQ(r.err, "image: verify release: " + c.want(layout) + "\n");
    // Nothing may be printed as verified when the proof fails, not even for an amd64 image that is
    // right when only arm64 differs: a script reading standard output could take a partial result
    // for a proof.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    // Compares two truth values: that the log grew and that it was expected to. A case that should
    // fail early is thus caught when it sends a request, and the others when they send none.
    EXPECT_EQ(server().Requests().size() > before, c.sends_requests);
  }
  EXPECT_TRUE(fs::is_empty(work_.Sub("cwd")));
}

// A registry that wants a password, over TLS from a CA of its own: the
// credentials of DOCKER_CONFIG, the CA through SSL_CERT_FILE.
TEST_F(VerifyReleaseCommand, ReadsFromARegistryWithAPasswordOverTls) {
  // The same registry, repository and configuration file serve both halves. The first shows that
  // credentials and CA are picked up, the second that a wrong password ends in one refusal and
  // does not show up in the message.
  ASSERT_NO_FATAL_FAILURE(StartRegistry({.user = "releaser", .password = "pa55 word", .tls = true}));
  const ReleaseFixture& rel = release();
  const std::string config = work_.Sub("docker/config.json");
  // Writes the Docker configuration anew on each call. The entry is keyed by the registry's host,
  // and its auth value is the Base64 form of the user name, a colon and the password, as docker
  // login stores it.
  auto credentials = [&](const std::string& password) {
    WriteFileOrDie(config, R"({"auths":{")" + server().host() + R"(":{"auth":")" +
                               Base64Encode("releaser:" + password) + R"("}}})");
  };
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + server().ca_file()};
  Run();  // makes the Docker configuration's directory
  credentials("pa55 word");
  // The publication needs the CA and the credentials just as the proof does, so the configuration
  // has to be written before it and the same environment change is passed to both.
  const auto [layout, reference] = Publish(ReleaseLayout(rel), "tls", trust);

  RunResult r = Verify(reference, rel.commit, rel.Dist(), Run(trust));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, WantVerified(layout, reference, rel.commit));
  EXPECT_EQ(r.exit_code, 0);

  // Only the file changes between the two runs: the image is already published and the CA stays
  // trusted, so the password is the one thing left that can make the second run fail.
  credentials("wr0ng-secret");
  const size_t before = server().Requests().size();
  r = Verify(reference, rel.commit, rel.Dist(), Run(trust));
  EXPECT_EQ(r.err, "image: verify release: index v1: GET " + server().url() +
                       "/v2/release/tls/manifests/v1: UNAUTHORIZED: authentication required; "
                       "[{\"Type\":\"repository\",\"Class\":\"\",\"Name\":\"release/tls\",\"Action\":\"pull\"}]\n");
  // The secret is looked for in both forms it takes, as written and as it stands in the
  // configuration and in the Authorization header. The two checks state this rule by themselves,
  // whatever wording the message above is given.
  EXPECT_EQ(r.err.find("wr0ng-secret"), std::string::npos);
  EXPECT_EQ(r.err.find(Base64Encode("releaser:wr0ng-secret")), std::string::npos);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
  // The API check, then the index with the credentials, refused once: a 401 is final.
  EXPECT_EQ(Since(server().Requests(), before),
            (std::vector<std::string>{"GET /v2/ 401", "GET /v2/release/tls/manifests/v1 401"}));
}

// The registry is running and the release is real, so a command line that slipped through would
// reach the server and show in its log. Each case wants the complete standard error, including the
// "image: " prefix and the final newline.
TEST_F(VerifyReleaseCommand, UsageErrorsSendNoRequest) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const std::string commit = release().commit;
  const std::string reference = server().host() + "/release/app:v1";
  // No file is made at this path. A case that gives it and still wants the usage message shows
  // that the options are checked as a whole before a key file is opened.
  const std::string missing_key = work_.Sub("missing.pub");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;
  };
  // The last cases also fix the order in which keys are read. With a directory as --key and an
  // absent rebuilder's key, the error is about the directory, so --key comes before --rebuilt-by.
  // With the same absent file as --key and --attest-key, the error is about the signing key, so
  // that one is read before the public key.
  const std::vector<Case> cases = {
      {"no commit", {"verify-release", reference}, kUsage},
      {"an empty commit", {"verify-release", "--commit=", reference}, kUsage},
      {"no reference", {"verify-release", "--commit", commit}, kUsage},
      {"two references", {"verify-release", "--commit", commit, reference, reference}, kUsage},
      {"a bad reference",
       {"verify-release", "--commit", commit, server().host() + "/Release/App:v1"},
       "image: parse registry reference: could not parse reference: " + server().host() +
           "/Release/App:v1: its repository path has upper case (\"Release\"): repository paths are lower case\n"},
      {"a scheme", {"verify-release", "--commit", commit, "http://" + server().host() + "/release/app:v1"},
       "image: parse registry reference: could not parse reference: http://" + server().host() +
           "/release/app:v1: it names a scheme (\"http://\"): name the registry host alone\n"},
      {"a short commit", {"verify-release", "--commit", commit.substr(0, 12), reference},
       "image: --commit \"" + commit.substr(0, 12) +
           "\" is not a full commit: give all 40 hex digits, as git rev-parse <tag>^{commit} prints them\n"},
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
  // The whole log is kept, not only its length, so the comparison after the loop would also notice
  // a changed entry. It covers all the cases at once: if it fails, the additional entries have to
  // tell which case sent them.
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
  // Exactly one new entry, that of the probe. This gives the comparison before it its weight: had
  // the log lagged behind, requests of the cases would turn up here as well.
  EXPECT_EQ(Since(server().Requests(), before.size()), (std::vector<std::string>{"GET /v2/ 200"}));
}

// One signed release, changed in the registry one way at a time (and put
// back after each): verify-release --key fails naming what differs.
TEST_F(SignedReleaseCommand, ProofWithTheKeyFailsNamingWhatDiffers) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  const ReleaseFixture& rel = release();
  const TestKeys keys = MakeKeys("release", TestKeyKind::kP256);
  // The second pair signs nothing. Its public key is given to the tool in one case, to show what
  // is said when the bundles are sound but come from somebody else's key.
  const TestKeys other = MakeKeys("other", TestKeyKind::kP256);
  const SignedRelease r = PublishSignedLayout(ReleaseLayout(rel), "faults", keys);
  const std::string& repo = r.repository;
  const std::string name = server().host() + "/" + repo;
  const std::string amd64 = r.layout.images[0].manifest_digest;
  const std::string arm64 = r.layout.images[1].manifest_digest;
  const std::string index = r.layout.index_digest;
  // The digests of the referrers are looked up once, before the first change. They stay right for
  // all the cases because each one puts the lists back as they were.
  const std::string sbom_amd64 = ReferrerOf(repo, amd64, kSbomType);
  const std::string provenance_amd64 = ReferrerOf(repo, amd64, kProvenanceType);
  const std::string provenance_arm64 = ReferrerOf(repo, arm64, kProvenanceType);
  const std::string index_statement = ReferrerOf(repo, index, kIndexType);
  const std::string key_phrase = "the ECDSA P-256 key " + keys.hint;
  // The text includes the field's name, so the edit changes the version and not some other value
  // that happens to read the same. For this release it is "version":"v1.4.2", and the edit makes
  // it "version":"v9.9.9".
  const std::string version = std::string("\"version\":\"") + kReleaseVersion + "\"";
  const std::string other_version = std::string("\"version\":\"") + kOtherVersion + "\"";

  // `referrer`'s statement with its predicate's first `from` made `to`.
  auto edited = [&](const std::string& referrer, const std::string& from, const std::string& to) {
    // Only the predicate is altered; the subject and the predicate type stay. The statement still
    // belongs to its image, so the proof gets past the subject's digest and reaches the comparison
    // that the case is about.
    InTotoStatement statement = StatementOf(r, referrer);
    statement.predicate = Replaced(statement.predicate, from, to);
    return statement;
  };
  // Puts a signed `statement` in the place of the referrer `old` of the
  // image `position`; returns the new referrer.
  auto replace = [&](size_t position, const std::string& old, const InTotoStatement& statement) {
    // The bundle is signed with the release's own key, so its signature holds and the failure has
    // to come from what the statement says. Taking the old referrer off the list leaves the edited
    // statement as the one of its kind for that image.
    const std::string added = Attach(r, SignedBundle(statement, keys), statement.predicateType, position);
    Unlist(repo, r.layout.images[position].manifest_digest, old);
    return added;
  };

  std::string noted;                // a digest the change made, for the message
  // Set only by changes to the registry's files. Changes to the lists of referrers need no undo of
  // their own, as the loop saves and restores those lists for each case.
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
         // The first case differs in its ending: there the index has a statement signed by another
         // key, whose hint is given, while here no statement is left at all. The two endings let a
         // user tell a wrong key from an unsigned release.
         return "index " + index + ": no index statement signed by " + key_phrase +
                " among its referrers, nor by any other key";
       }},
      {.name = "the provenance manifest gone from the registry",
       .change =
           [&] {
             // This link is what makes the manifest known in the repository. Without it the
             // registry answers that the manifest is unknown, although its bytes are still in the
             // storage and the image's list of referrers still names it. A listed referrer that
             // cannot be fetched ends the proof instead of being skipped.
             const std::string link = server().storage_path() + "/docker/registry/v2/repositories/" + repo +
                                      "/_manifests/revisions/sha256/" + provenance_arm64.substr(7) + "/link";
             const std::string held = ReadFileOrDie(link);
             fs::remove(link);
             // Captures by value, as the path and the saved text are locals of the change and are
             // gone when the loop calls this. The file was read before it was removed, so the same
             // content can be written back.
             put_back = [link, held] { WriteFileOrDie(link, held); };
           },
       .want = [&] { return "linux/arm64 manifest " + arm64 + ": referrer " + provenance_arm64 + ": GET " +
                            server().url() + "/v2/" + repo + "/manifests/" + provenance_arm64 +
                            ": MANIFEST_UNKNOWN: manifest unknown; {\"Name\":\"" + repo + "\",\"Revision\":\"" +
                            provenance_arm64 + "\"}"; }},
      {.name = "the SBOM's bundle changed in the registry's storage",
       .change =
           [&] {
             // The blob is the bundle that the referrer's manifest points to, not that manifest.
             // The message therefore names three digests besides that of the bytes served: the
             // image's, the referrer's and the bundle's.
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
             // No position means that the index itself is the subject. The signed version becomes
             // v9.9.9 while the images' provenances keep v1.4.2, so each statement is properly
             // signed and only their comparison, made at the first image, shows that they belong
             // to different releases.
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
    // The lists are saved as bytes for all three subjects, whichever of them the case will change.
    // Putting back the same bytes restores the same digests, which the later cases rely on.
    for (const std::string& subject : subjects) listed.push_back(FallbackIndexBytes(repo, subject));
    // Both values are cleared for each case. An old put_back would otherwise run again after a
    // case that did not touch the storage, and an old digest could end up in a message.
    noted.clear();
    put_back = nullptr;
    ASSERT_NO_FATAL_FAILURE(c.change());
    const std::string key = c.key.empty() ? keys.public_path : c.key;
    const std::string reference = c.by_digest ? name + "@" + index : r.reference;
    // A consumer gives the key alone, so the release's statements have to supply the commit and
    // the version. The other run adds the commit and the receipts, against which the statements
    // are then held.
    RunResult got = c.consumer ? VerifySigned(reference, key, std::nullopt, std::nullopt, ConsumerRun())
                               : VerifySigned(reference, key, rel.commit, rel.Dist(), Run());
    // The message is computed before anything is put back, because some messages look up the
    // registry's objects again while the change is still in place.
    EXPECT_EQ(got.err, "image: verify release: " + c.want() + "\n");
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.exit_code, 1);
    if (put_back) put_back();
    for (size_t i = 0; i < subjects.size(); ++i) {
      // Only a list that the case has changed is written again. The comparison is with the
      // registry's present answer, so a case does not have to declare which subject it touched.
      if (FallbackIndexBytes(repo, subjects[i]) != listed[i]) PutFallbackIndex(repo, subjects[i], listed[i]);
    }
  }
  // Everything put back, the release proves again.
  RunResult again = VerifySigned(r.reference, keys.public_path, rel.commit, rel.Dist(), Run());
  // A last run with the release's own key, commit and receipts. If a change had not been undone,
  // the cases after it could have failed for the wrong reason, and this run would show it.
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.exit_code, 0);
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
  // The very same index document goes under both tags, so its digest and its signatures are those
  // of the true release. The tag is not part of what was signed, and only its comparison with the
  // signed version can tell a replay.
  ASSERT_NO_FATAL_FAILURE(PutIndex(r.repository, "latest", r.index.document));
  const std::string builder = kLocalBuilderId.data();
  struct Case {
    std::string name;
    std::string reference;
    std::vector<std::string> options;
    std::string want_error;  // "": proved
  };
  // The tag rule gives way in two ways: --version v1.4.2 accepts the release under any tag, and a
  // digest reference has no tag to compare. --version is itself held against the signed version,
  // so asking for v1.5.0 fails even under the release's own tag. A reference with neither tag nor
  // digest counts as latest and gets the same message.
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
    // Marks where this run's requests begin in the log, so the check for layers looks only at what
    // this command line caused and not at the downloads of proved cases before it.
    const size_t sent = server().Requests().size();
    RunResult got = RunImage(args, ConsumerRun());
    // The proved cases leave the loop's body here. They have to read the layers to prove the
    // binaries, so the check that no layer was fetched must not be applied to them.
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
    // The layer of the first image stands for the rest: it would be the first one fetched if the
    // proof went on past the policy.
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
  // Positions 0 and 1 are the two images and the empty one is the index itself, so the walk covers
  // each subject that has referrers of its own.
  for (std::optional<size_t> position : {std::optional<size_t>(0), std::optional<size_t>(1), std::optional<size_t>()}) {
    const Descriptor subject = SubjectOf(r.index, position);
    for (const Descriptor& referrer : FallbackReferrers(r.repository, subject.digest.String())) {
      const std::string type = referrer.annotations.at("dev.sigstore.bundle.predicateType");
      // The bundle's bytes are taken over as they are and put into a newly made referrer for the
      // same subject. No key is used: the signatures cover the statements inside the bundles, and
      // the subjects' digests are the same in the mirror as at the origin.
      copies.push_back({MakeBundleReferrer(BundleOf(r, referrer.digest.String()), type, "copy.sigstore.json", subject),
                        nullptr});
    }
  }
  // Two for each image, its SBOM and its provenance, and one for the index: 2 x 2 + 1 = 5. With
  // fewer, the mirror would lack a statement and the proof below would fail for that reason.
  ASSERT_EQ(copies.size(), 5u);
  // The tag is the release's own version, so the rule about tags is met and only the repository
  // differs from the origin.
  const std::string mirror = server().host() + "/mirror/plinthcove:" + kReleaseVersion;
  auto copied = PushImageIndexWithReferrers(ParsedReference(mirror), r.index, copies, QuietOptions());
  ASSERT_TRUE(copied.has_value()) << copied.error().message;

  RunResult got = VerifySigned(mirror, keys.public_path, std::nullopt, std::nullopt, ConsumerRun());
  EXPECT_EQ(got.err, "");
  // The verified lines carry the mirror's reference, under which the images were read. The release
  // line names the origin as well, since the statements were signed for it: a different repository
  // is reported and does not make the proof fail.
  EXPECT_EQ(got.out, WantSignedVerified(r.layout, mirror, rel.commit,
                                        WantReleaseLine(mirror, rel.commit, kReleaseVersion,
                                                        server().host() + "/" + r.repository)));
  EXPECT_EQ(got.exit_code, 0);
  // At the origin, the statements name the repository itself.
  got = VerifySigned(r.reference, keys.public_path, std::nullopt, std::nullopt, ConsumerRun());
  // The release line is left to its default here, which gives no second repository. Together with
  // the expectation for the mirror, this shows that the origin is named only when it differs from
  // the place read.
  EXPECT_EQ(got.out, WantSignedVerified(r.layout, r.reference, rel.commit));
}

// A release built from a tree with changes is signed as such: its version
// is not its tag's, so it fails under that tag, and verifies as what it is.
TEST_F(SignedReleaseCommand, ADirtyReleaseIsNotItsTagsRelease) {
  ASSERT_NO_FATAL_FAILURE(StartRegistry());
  std::string why;
  const std::optional<ReleaseFixture> dirty = BuiltDirtyRelease(&why);
  ASSERT_TRUE(dirty.has_value()) << why;
  const TestKeys keys = MakeKeys("release", TestKeyKind::kEd25519);
  // The receipts directory is passed along because the statements have to describe this build and
  // not the unmodified release that the other tests use.
  const SignedRelease r = PublishSignedLayout(ReleaseLayout(*dirty), "dirty", keys, {}, dirty->Dist());
  // The version of such a build is the tag's with ".dirty" added: v1.4.2 becomes v1.4.2.dirty. The
  // image is still published under v1.4.2, and that mismatch is what the first run has to refuse.
  const std::string dirty_version = std::string(kReleaseVersion) + ".dirty";
  RunResult under_tag = VerifySigned(r.reference, keys.public_path, std::nullopt, std::nullopt, ConsumerRun());
  EXPECT_EQ(under_tag.err, "image: verify release: tag \"v1.4.2\" holds the signed release \"v1.4.2.dirty\": a "
                           "release is verified under its own version's tag (or pass --version v1.4.2.dirty)\n");
  EXPECT_EQ(under_tag.exit_code, 1);
  RunResult as_dirty =
      RunImage({"verify-release", "--key", keys.public_path, "--version", dirty_version, r.reference}, ConsumerRun());
  EXPECT_EQ(as_dirty.err, "");
  // Accepting the version by name makes the proof pass, but the release line still shows
  // v1.4.2.dirty, so the output does not hide that the tree had changes.
  EXPECT_EQ(as_dirty.out, WantSignedVerified(r.layout, r.reference, dirty->commit,
                                             WantReleaseLine(r.reference, dirty->commit, dirty_version)));
  EXPECT_EQ(as_dirty.exit_code, 0);
  const std::string provenance = ReferrerOf(r.repository, r.layout.images[0].manifest_digest, kProvenanceType);
  // Looks into the signed provenance of the amd64 image itself, not at what the tool prints. The
  // search is for exact text, so it relies on the predicate being written without blanks and with
  // the version directly after the dirty field.
  EXPECT_NE(StatementOf(r, provenance).predicate.find(R"("dirty":true,"version":"v1.4.2.dirty")"), std::string::npos);
}

}  // namespace
}  // namespace image::testing
