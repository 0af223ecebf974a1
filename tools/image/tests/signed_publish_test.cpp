// Signed publication: a release built by the real build-all, published
// with its statements to Debian's real docker-registry (no referrers API:
// the referrers are listed under the fallback tags), in process and through
// the built tool's publish-oci --sign-key: what it pushes and prints, what
// the independent verifiers say of it, the releases it refuses to sign,
// re-runs and releases already published, keys and usage errors; and once
// to a scripted registry that has the referrers API.
#include "proof/signed_publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attest/signing_key.h"
#include "attest_fixtures.h"
#include "client_harness.h"
#include "oci/oci_layout.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "referrers_registry.h"
#include "registry_server.h"
#include "release_images.h"
#include "release_support.h"
#include "signed_release_fixture.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

// "<subject> <kind>" of each referrer pushed, in order.
std::vector<std::string> PushedKinds(const SignedPublication& publication) {
  std::vector<std::string> kinds;
  for (const PushedReferrer& pushed : publication.pushed) kinds.push_back(pushed.subject + " " + pushed.kind);
  return kinds;
}

// A re-publish of the same release under the same tag finds its statements
// attached and pushes none again; one whose provenance differs, as another
// GITHUB_REF makes it (the index statement states the ref too), pushes its
// own provenance and index statement beside the earlier ones and finds the
// SBOMs, which do not name the ref, attached.
TEST(PublishSignedRelease, AttachesAgainOnlyTheStatementsThatDiffer) {
  std::string why;
  const std::optional<ReleaseFixture> release = BuiltRelease(&why);
  ASSERT_TRUE(release.has_value()) << why;
  const std::unique_ptr<RegistryServer> server = StartRegistry();
  ASSERT_NE(server, nullptr);
  TempDir work;
  const WrittenLayout layout = WriteReleaseLayout(work.Sub("layout"), ReleaseLayout(*release));
  auto opened = OpenLayout(layout.dir);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto index = SelectPlatformIndex(*opened);
  ASSERT_TRUE(index.has_value()) << index.error().message;
  ASSERT_TRUE(GeneratePrivateKey(work.Sub("key.pem"), TestKeyKind::kP256));
  const ImageReference ref = ParsedReference(server->host() + "/release/app:" + kReleaseVersion);

  // publish-oci --all-platforms --sign-key in CI with GITHUB_REF `ci_ref`.
  auto publish = [&](const std::string& ci_ref) -> Result<SignedPublication> {
    auto key = LoadSigningKey(work.Sub("key.pem"), std::nullopt);
    if (!key) return Fail(key.error());
    SignedPublishRequest request;
    request.reference = ref;
    request.index = *index;
    request.receipts_dir = release->Dist();
    request.ci.ref = ci_ref;
    request.client = QuietOptions();
    return PublishSignedRelease(RunContext(), request, std::move(*key));
  };
  const std::string tag_ref = std::string("refs/tags/") + kReleaseVersion;
  struct Step {
    std::string name;
    std::string ci_ref;
    std::vector<std::string> want_pushed;
  };
  const std::vector<Step> steps = {
      {"first", tag_ref,
       {"linux/amd64 sbom", "linux/amd64 provenance", "linux/arm64 sbom", "linux/arm64 provenance",
        "index signature"}},
      {"again with the same ref", tag_ref, {}},
      {"again with another ref", "refs/heads/main",
       {"linux/amd64 provenance", "linux/arm64 provenance", "index signature"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto published = publish(step.ci_ref);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    EXPECT_EQ(PushedKinds(*published), step.want_pushed);
  }

  // Each image lists its SBOM once and a provenance of each ref (in no
  // order that matters).
  auto client = OpenPullClient(ref, QuietOptions());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  for (const WrittenImage& image : layout.images) {
    SCOPED_TRACE(image.platform);
    auto listing = ListReferrers(**client, ref, *ParseDigest(image.manifest_digest), kSigstoreBundleMediaType);
    ASSERT_TRUE(listing.has_value()) << listing.error().message;
    std::vector<std::string> types;
    for (const Descriptor& referrer : listing->referrers) {
      types.push_back(referrer.annotations.at(std::string(kBundlePredicateTypeAnnotation)));
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"https://cyclonedx.org/bom", "https://slsa.dev/provenance/v1",
                                               "https://slsa.dev/provenance/v1"}));
  }
}

// The passphrase of the encrypted keys.
constexpr char kPassphrase[] = "correct horse battery";

constexpr char kPublishUsage[] =
    "image: usage: image publish-oci ([--platform linux/amd64] | --all-platforms [--sign-key <private-key.pem> "
    "[--receipts <dir>]]) <layout-directory> <registry-reference>\n";

// What publish-oci prints for `layout` when it pushes no referrer.
std::string WantPublishedUnsigned(const WrittenLayout& layout, const std::string& name) {
  std::string out;
  for (const WrittenImage& image : layout.images) {
    out += name + " " + (image.platform.empty() ? "unknown/unknown" : image.platform) + " " + image.manifest_digest +
           "\n";
  }
  return out + name + " index " + layout.index_digest + "\n";
}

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
      // Every image must be of the one release the index statement states.
      {.name = "images-of-two-releases",
       .receipts = edit_receipt("arm64", std::string("\"version\": \"") + kReleaseVersion,
                                "\"version\": \"v1.4.3"),
       .want = [&](const WrittenLayout& l, const std::string&, const std::string&) {
         return "index " + l.index_digest + ": linux/arm64 is release version \"v1.4.3\", linux/amd64 \"" +
                kReleaseVersion + "\": the images of one index must be one release";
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
       .want_err = kPublishUsage},
      {.name = "a key with --platform",
       .args = {"--all-platforms", "--platform", "linux/amd64", "--sign-key", p256.private_path, layout.dir, reference},
       .want_err = kPublishUsage},
      {.name = "an empty key",
       .args = {"--all-platforms", "--sign-key=", layout.dir, reference},
       .want_err = kPublishUsage},
      {.name = "receipts without a key",
       .args = {"--all-platforms", "--receipts", rel.Dist(), layout.dir, reference},
       .want_err = kPublishUsage},
      {.name = "a key without a reference",
       .args = {"--all-platforms", "--sign-key", p256.private_path, layout.dir},
       .want_err = kPublishUsage},
      {.name = "no key, no reference",
       .args = {"--all-platforms", layout.dir},
       .want_err = kPublishUsage},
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
  // Outside any repository, the receipts must be named.
  RunOptions outside = Run();
  outside.dir = "/";
  RunResult r = RunImage({"publish-oci", "--all-platforms", "--sign-key", p256.private_path, layout.dir,
                          server().host() + "/release/keys:v1"},
                         outside);
  EXPECT_EQ(r.err, "image: image: cannot find repository go.mod: run inside the repository, or pass --receipts <dir>\n");
  EXPECT_EQ(r.exit_code, 1);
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
