// publish-oci --all-platforms end to end against Debian's real
// docker-registry: the layout shapes multi-platform builders write (buildah's
// own among them), blobs shared between platforms, the re-push, the checks
// made before any request, and a registry that refuses one platform's
// manifest (through a small proxy in front of the real registry).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "http/http_transport.h"
#include "http_test_server.h"
#include "oci/oci_publish.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "registry_server.h"
#include "test_support.h"

namespace image::testing {
namespace {

// Compared as the whole of stderr by the argument cases further down, trailing newline included,
// so a change to the command's usage text has to be made here too.
constexpr char kPublishUsage[] =
    "image: usage: image publish-oci ([--platform linux/amd64] | --all-platforms [--sign-key <private-key.pem> "
    "[--receipts <dir>]]) <layout-directory> <registry-reference>\n";

// `text` cut at every `separator`; a final empty piece is dropped.
std::vector<std::string> Split(const std::string& text, char separator) {
  // Empty pieces inside the text are kept: "a::b" gives "a", "", "b", while "a:b:" gives "a", "b"
  // and an empty text gives nothing. FindProgram depends on the inner empty pieces. TagDigest and
  // the buildah test depend on no extra piece after the last newline.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    // When no separator was left, end is text.size(), so start moves one past the size and the
    // loop stops.
    start = end + 1;
  }
  return parts;
}

// One image of a multi-platform layout.
struct PlatformImage {
  std::string platform;  // as printed: "linux/amd64", or "unknown/unknown"
  std::string manifest;  // raw bytes
  std::string digest;
  std::string config_digest;
  // Also supplies the media type that ExpectPublished asks for, and the attestation's subject is
  // made from a copy of it.
  OciDescriptor descriptor;  // its entry in the published index
};

// A layout holding linux/amd64 and linux/arm64 images that share one layer,
// and the index that --all-platforms publishes from it.
struct PlatformLayout {
  std::string dir;
  // Tests index this directly: 0 is linux/amd64, 1 is linux/arm64 and 2, when asked for, is the
  // attestation. WantOutput prints one line per element in this order, so an index that names an
  // image twice needs it here twice.
  std::vector<PlatformImage> images;  // in index order
  std::string index;                  // the published index's bytes
  std::string index_digest;
  std::string index_type;
  // Stays empty for kFlat. A case that damages the layout may set it to another index's digest so
  // that its expected message names the right one.
  std::string nested_digest;          // the index blob index.json names, if any
  // Each entry stands for one full upload in FirstPushLines, so a duplicate here would make the
  // tests expect a second upload. The flat layout has 5: the shared layer, two own layers and two
  // configs. An attestation adds its statement and its config, giving 7.
  std::vector<std::string> blobs;     // every distinct uploaded blob
  std::string shared_layer;           // digest of the layer both platforms have
};

enum class Shape {
  kFlat,        // index.json names the platform manifests
  kNested,      // index.json names one OCI index blob naming them
  kDockerList,  // index.json names one Docker manifest list naming Docker manifests
};

// The defaults give a nested OCI index with two platforms and no attestation, which is what the
// failure cases without options start from.
struct LayoutOptions {
  Shape shape = Shape::kNested;
  // An attestation manifest without platform whose subject is the amd64 image.
  bool attestation = false;
  // Applied to the arm64 image's own layer descriptor before it is written.
  std::function<void(OciDescriptor&)> arm64_layer = nullptr;
};

// Writes the blobs and manifests first and the index last, because the index entries are the
// descriptors AddImage returned. Alongside the files it records digests and raw bytes in the
// result, so tests can still work out expected values after they have deleted or replaced files in
// the directory.
PlatformLayout WritePlatformLayout(const std::string& dir, const LayoutOptions& options = {}) {
  OciLayoutWriter writer(dir);
  const bool docker = options.shape == Shape::kDockerList;
  const std::string layer_type = docker ? kDockerLayerType : kOciLayerType;
  PlatformLayout layout;
  layout.dir = dir;
  OciDescriptor shared = writer.AddBlob("layer both platforms have", layer_type);
  layout.shared_layer = shared.digest;
  layout.blobs.push_back(shared.digest);

  // Writes one image and records it in layout. It captures by reference and appends to
  // layout.images, so the order of the calls below is the order of the index entries.
  auto add = [&](const std::string& os, const std::string& arch, std::vector<OciDescriptor> layers,
                 std::optional<OciDescriptor> subject) {
    ImageContent content;
    content.layers = layers;
    content.os = os;
    content.architecture = arch;
    content.subject = subject;
    // The platform is written into the config so that each image gets a config with its own
    // digest. Equal configs would be one blob, and layout.blobs, which takes config digests
    // without looking for duplicates, would then count it twice.
    content.config = R"({"architecture":")" + arch + R"(","os":")" + os +
                     R"(","rootfs":{"type":"layers","diff_ids":[]}})";
    if (docker) {
      content.media_type = kDockerManifestType;
      content.config_media_type = kDockerConfigType;
    }
    PlatformImage image;
    // An empty os marks an image without a platform. The printed name is replaced here, but
    // content.os stays empty, so the descriptor is built without the "unknown" text.
    image.platform = os.empty() ? "unknown/unknown" : os + "/" + arch;
    // The manifest bytes are worked out separately from AddImage, which writes the blob. The
    // digests and comparisons in the tests need both to be built from the same content, so content
    // must not change between these calls.
    image.manifest = writer.ManifestFor(content);
    image.digest = Sha256Digest(image.manifest);
    image.config_digest = Sha256Digest(content.config);
    image.descriptor = writer.AddImage(content);
    for (const OciDescriptor& layer : layers) {
      // The shared layer is in the list from the start, so neither platform adds it again.
      if (std::find(layout.blobs.begin(), layout.blobs.end(), layer.digest) == layout.blobs.end()) {
        layout.blobs.push_back(layer.digest);
      }
    }
    layout.blobs.push_back(image.config_digest);
    layout.images.push_back(image);
  };
  add("linux", "amd64", {shared, writer.AddBlob("amd64 layer", layer_type)}, std::nullopt);
  // The blob is written before the hook runs, so the hook changes what the manifest says about the
  // layer and not the stored bytes. A size of -1, for instance, sits beside an intact blob.
  OciDescriptor arm64_layer = writer.AddBlob("arm64 layer", layer_type);
  if (options.arm64_layer) options.arm64_layer(arm64_layer);
  // The own layer comes first here, unlike in the amd64 image. The failure test finds the arm64
  // layer by taking the first digest after "layers" in this manifest.
  add("linux", "arm64", {arm64_layer, shared}, std::nullopt);
  if (options.attestation) {
    OciDescriptor subject = layout.images[0].descriptor;
    // This is a copy, so clearing os takes it from the subject alone; the amd64 entry in the index
    // keeps its platform.
    subject.os.clear();
    add("", "", {writer.AddBlob("attestation statement", "application/vnd.in-toto+json")}, subject);
  }

  std::vector<OciDescriptor> entries;
  for (const PlatformImage& image : layout.images) entries.push_back(image.descriptor);
  // With kFlat, index.json is itself the index that gets published, so its bytes are read back
  // from disk. In the other shapes index.json is just a pointer with one entry, and the expected
  // bytes are those of the index it names, rebuilt from the same entries and type.
  if (options.shape == Shape::kFlat) {
    writer.WriteIndex(entries);
    layout.index = ReadFileOrDie(dir + "/index.json");
    layout.index_type = kOciIndexType;
  } else {
    layout.index_type = docker ? kDockerManifestListType : kOciIndexType;
    OciDescriptor nested = writer.AddIndex(entries, layout.index_type);
    writer.WriteIndex({nested});
    layout.index = IndexJson(entries, layout.index_type);
    layout.nested_digest = nested.digest;
  }
  layout.index_digest = Sha256Digest(layout.index);
  return layout;
}

// The success output of publishing `layout` to `reference`.
std::string WantOutput(const PlatformLayout& layout, const std::string& reference) {
  // Two platforms give three lines: reference, "linux/amd64" and digest; the same for
  // "linux/arm64"; then reference, the word "index" and the index digest. The same text is
  // expected whether or not the run had to upload something.
  std::string out;
  for (const PlatformImage& image : layout.images) out += reference + " " + image.platform + " " + image.digest + "\n";
  return out + reference + " index " + layout.index_digest + "\n";
}

// The registry's view of a first push of `layout` to `repo`:`tag`.
std::vector<std::string> FirstPushLines(const PlatformLayout& layout, const std::string& repo,
                                        const std::string& tag) {
  const std::string base = "/v2/" + repo;
  // The manifests and blobs are looked up first and answer 404, so the list holds just for a
  // repository that has none of them yet. The tests use a new repository name per case for that
  // reason. For the flat layout this makes 3 + 2 * 2 + 5 * 4 = 27 lines.
  std::vector<std::string> lines{"GET /v2/ 200", "HEAD " + base + "/manifests/" + tag + " 404",
                                 "PUT " + base + "/manifests/" + tag + " 201"};
  for (const PlatformImage& image : layout.images) {
    lines.push_back("HEAD " + base + "/manifests/" + image.digest + " 404");
    lines.push_back("PUT " + base + "/manifests/" + image.digest + " 201");
  }
  for (const std::string& blob : layout.blobs) {
    // One blob costs four requests. The asterisks stand where an upload has its own identifier,
    // which no test can know beforehand, so the list has to be compared with a normalized log.
    lines.push_back("HEAD " + base + "/blobs/" + blob + " 404");
    lines.push_back("POST " + base + "/blobs/uploads/ 202");
    lines.push_back("PATCH " + base + "/blobs/uploads/* 202");
    lines.push_back("PUT " + base + "/blobs/uploads/*?digest=" + blob + " 201");
  }
  // Sorting makes the comparison independent of the order in which requests were sent, while
  // repeated lines still count. A caller that adds lines has to sort again. Order is checked
  // separately, on the raw log.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// GETs `path` from the registry with `accept`; returns the body and the
// answer's Content-Type.
std::pair<std::string, std::string> Fetch(const RegistryServer& server, const TempDir& work, const std::string& path,
                                          const std::string& accept) {
  // The body goes to a file so that curl's standard output holds nothing but the content type
  // written by -w. The file name is fixed, so a later call with the same work directory replaces
  // the earlier body.
  const std::string body_file = work.Sub("fetched");
  RunResult r = server.Curl({"-o", body_file, "-w", "%{content_type}", "-H", "Accept: " + accept, path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return {ReadFileOrDie(body_file), r.out};
}

// The digest the registry holds under `repo`:`tag` (its HEAD answer).
std::string TagDigest(const RegistryServer& server, const std::string& repo, const std::string& tag) {
  // -I makes curl send a HEAD and print the answer's headers, which are then searched line by
  // line.
  RunResult r = server.Curl({"-I", "-H", "Accept: " + std::string(kManifestAcceptTypes),
                             "/v2/" + repo + "/manifests/" + tag});
  for (const std::string& line : Split(r.out, '\n')) {
    // 23 is the length of "Docker-Content-Digest: " with its space. The name is compared without
    // regard to case because HTTP header names have none, and the trim removes the carriage return
    // left after cutting at the newline.
    if (EqualFoldAscii(line.substr(0, 23), "Docker-Content-Digest: ")) return std::string(TrimSpace(line.substr(23)));
  }
  // Returns a text that cannot equal a digest, so a failed comparison shows what the registry
  // answered.
  return "none: " + r.out;
}

// Runs the command in an empty directory of its own, so that a test can check afterwards that
// nothing was written to the working directory.
RunOptions PublishRun(const TempDir& work) {
  std::filesystem::create_directories(work.Sub("cwd"));
  RunOptions run;
  run.dir = work.Sub("cwd");
  run.env = PublishEnv(work);
  run.timeout_seconds = 60;
  return run;
}

// Checks what `repo`:`tag` holds after a push of `layout`: the index bytes
// with its media type, every manifest under its digest, every blob.
void ExpectPublished(const RegistryServer& server, const TempDir& work, const PlatformLayout& layout,
                     const std::string& repo, const std::string& tag) {
  // The request accepts exactly the type the index was written with, so both the bytes and the
  // answered type can be compared with the layout.
  auto [index, index_type] = Fetch(server, work, "/v2/" + repo + "/manifests/" + tag, layout.index_type);
  EXPECT_EQ(index, layout.index);
  EXPECT_EQ(index_type, layout.index_type);
  for (const PlatformImage& image : layout.images) {
    SCOPED_TRACE(image.platform);
    auto [manifest, manifest_type] =
        Fetch(server, work, "/v2/" + repo + "/manifests/" + image.digest, image.descriptor.media_type);
    EXPECT_EQ(manifest, image.manifest);
    EXPECT_EQ(manifest_type, image.descriptor.media_type);
  }
  for (const std::string& blob : layout.blobs) {
    RunResult got = server.Curl({"/v2/" + repo + "/blobs/" + blob});
    // Hashing the answer is enough to compare content, so the layout need not keep the blobs'
    // bytes.
    EXPECT_EQ(Sha256Digest(got.out), blob);
  }
}

// Publishes each layout three times: to an empty repository, to the same tag again, and to a
// second tag. The steps build on each other, since the second and third expect what the first left
// in the registry.
TEST(PublishOciAllPlatforms, PublishesEveryShapeOnceAndThenOnlyChecks) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* name = "";
    LayoutOptions options = {};
  };
  const Case cases[] = {
      {.name = "flat", .options = {.shape = Shape::kFlat}},
      {.name = "nested-with-attestation", .options = {.shape = Shape::kNested, .attestation = true}},
      {.name = "docker-list", .options = {.shape = Shape::kDockerList}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const PlatformLayout layout = WritePlatformLayout(work.Sub("layout"), c.options);
    const RunOptions run = PublishRun(work);
    // Compared again after the three runs, because publishing must not change the layout it reads.
    const auto layout_before = Snapshot(layout.dir);
    const std::string repo = std::string("team/") + c.name;
    const std::string reference = server->host() + "/" + repo + ":v1";

    // The registry and its log are shared by the cases, and ExpectPublished adds requests of its
    // own. The position is therefore taken again right before each run, and Since cuts the log
    // there.
    size_t before = server->Requests().size();
    RunResult first = RunImage({"publish-oci", "--all-platforms", layout.dir, reference}, run);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, WantOutput(layout, reference));
    EXPECT_EQ(first.exit_code, 0);
    const std::vector<std::string> sent = Since(server->Requests(), before);
    std::vector<std::string> want = FirstPushLines(layout, repo, "v1");
    if (c.options.attestation) {
      // The attestation's subject gets its referrers kept in the fallback tag.
      const std::string subject = layout.images[0].digest;
      // substr(7) drops "sha256:", so the subject sha256:ab... is kept under the tag sha256-ab...
      // The registry answers 404 to the referrers request, which is why the fallback tag is then
      // read, found absent and written.
      const std::string fallback = "/v2/" + repo + "/manifests/sha256-" + subject.substr(7);
      want.insert(want.end(), {"GET /v2/" + repo + "/referrers/" + subject + " 404", "GET " + fallback + " 404",
                               "PUT " + fallback + " 201"});
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(Normalize(sent), want);
    // The shared layer went up once; every blob was in before the first
    // manifest, and the tag moved last.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "HEAD /v2/" + repo + "/blobs/" + layout.shared_layer + " 404"), 1);
    ASSERT_FALSE(sent.empty());
    // With an attestation this also puts the tag after the fallback tag's PUT. Someone pulling the
    // tag must not find an index whose manifests are still on their way.
    EXPECT_EQ(sent.back(), "PUT /v2/" + repo + "/manifests/v1 201");
    // The start values are the far ends, so that the loop can lower first_manifest and raise
    // last_blob. Requests other than PUT are skipped, because the HEAD that looks up a manifest
    // may come before the blob uploads and would give a false position.
    size_t last_blob = 0, first_manifest = sent.size();
    for (size_t i = 0; i < sent.size(); ++i) {
      if (!sent[i].starts_with("PUT ")) continue;
      if (sent[i].find("/blobs/") != std::string::npos) last_blob = i;
      if (sent[i].find("/manifests/") != std::string::npos) first_manifest = std::min(first_manifest, i);
    }
    EXPECT_LT(last_blob, first_manifest);
    ExpectPublished(*server, work, layout, repo, "v1");

    // Nothing changed: the API check and one HEAD, which finds the index.
    before = server->Requests().size();
    RunResult again = RunImage({"publish-oci", "--all-platforms", layout.dir, reference}, run);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, WantOutput(layout, reference));
    // The raw log is compared here without normalizing, so the order of the two requests counts as
    // well.
    EXPECT_EQ(Since(server->Requests(), before),
              (std::vector<std::string>{"GET /v2/ 200", "HEAD /v2/" + repo + "/manifests/v1 200"}));

    // Another tag: every manifest is there under its digest, so only the index goes up.
    before = server->Requests().size();
    const std::string other = server->host() + "/" + repo + ":v2";
    RunResult tagged = RunImage({"publish-oci", "--all-platforms", layout.dir, other}, run);
    EXPECT_EQ(tagged.err, "");
    EXPECT_EQ(tagged.out, WantOutput(layout, other));
    // Replaces the first push's list. It has no blob line at all: a manifest found under its
    // digest also spares the lookups of its layers and config.
    want = {"GET /v2/ 200", "HEAD /v2/" + repo + "/manifests/v2 404", "PUT /v2/" + repo + "/manifests/v2 201"};
    for (const PlatformImage& image : layout.images) {
      want.push_back("HEAD /v2/" + repo + "/manifests/" + image.digest + " 200");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Normalize(Since(server->Requests(), before)), want);
    EXPECT_EQ(TagDigest(*server, repo, "v2"), layout.index_digest);

    EXPECT_EQ(Snapshot(layout.dir), layout_before);
    EXPECT_TRUE(std::filesystem::is_empty(work.Sub("cwd")));
  }
}

// An index may list the same manifest more than once. The index must be published with its
// repeated entry and the output must repeat the line, but the uploads must not be repeated.
TEST(PublishOciAllPlatforms, PushesAManifestTheIndexNamesTwiceOnce) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string name = "";
    Shape shape = Shape::kFlat;
  };
  const std::vector<Case> cases = {
      {.name = "flat", .shape = Shape::kFlat},
      {.name = "nested", .shape = Shape::kNested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const PlatformLayout layout = WritePlatformLayout(work.Sub("layout"), {.shape = c.shape});
    // The index names the amd64 image again after the arm64 one.
    const OciDescriptor& amd64 = layout.images[0].descriptor;
    const std::vector<OciDescriptor> entries = {amd64, layout.images[1].descriptor, amd64};
    PlatformLayout twice = layout;
    // A second writer on the same directory replaces index.json and leaves the blobs in place. For
    // the nested shape the first index blob stays behind with nothing naming it, so it must not
    // show up in the requests.
    OciLayoutWriter writer(layout.dir);
    if (c.shape == Shape::kFlat) {
      writer.WriteIndex(entries);
      twice.index = ReadFileOrDie(layout.dir + "/index.json");
    } else {
      writer.WriteIndex({writer.AddIndex(entries)});
      twice.index = IndexJson(entries);
    }
    twice.index_digest = Sha256Digest(twice.index);
    // Makes WantOutput expect four lines: amd64, arm64, amd64 again and the index.
    twice.images.push_back(layout.images[0]);
    const std::string repo = "team/twice-" + c.name;
    const std::string reference = server->host() + "/" + repo + ":v1";

    const size_t before = server->Requests().size();
    RunResult r = RunImage({"publish-oci", "--all-platforms", layout.dir, reference}, PublishRun(work));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, WantOutput(twice, reference));  // one line per entry
    EXPECT_EQ(r.exit_code, 0);
    // The same requests as for the index that names each image once.
    const std::vector<std::string> sent = Since(server->Requests(), before);
    // The expectation is built from layout and not from twice, which would add a second HEAD and
    // PUT for amd64. The changed index makes no difference to the list, because its PUT goes to
    // the tag and no digest of it appears there.
    EXPECT_EQ(Normalize(sent), FirstPushLines(layout, repo, "v1"));
    const std::string manifest = "/v2/" + repo + "/manifests/" + layout.images[0].digest;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "HEAD " + manifest + " 404"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "PUT " + manifest + " 201"), 1);
    auto [index, index_type] = Fetch(*server, work, "/v2/" + repo + "/manifests/v1", kOciIndexType);
    EXPECT_EQ(index, twice.index);
  }
}

// The first directory of PATH holding an executable `name`, or "".
std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  for (const std::string& dir : Split(path ? path : "", ':')) {
    // An empty element of PATH stands for the current directory. The directory check after access
    // is needed because directories normally carry the execute bit too.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return "";
}

// Checks the command against a layout written by another tool, so the expected values are read
// from the files buildah produced and not from the writer used elsewhere. Skipped where buildah is
// not installed.
TEST(PublishOciAllPlatforms, PublishesTheLayoutBuildahWrites) {
  const std::string buildah = FindProgram("buildah");
  if (buildah.empty()) GTEST_SKIP() << "buildah is not installed";
  TempDir work;
  std::filesystem::create_directories(work.Sub("context"));
  // TARGETARCH is set by the build from --platform and selects app-amd64 or app-arm64. There is no
  // RUN step and the base is scratch, so the arm64 image can be built on another processor without
  // emulation or a base image to pull.
  WriteFileOrDie(work.Sub("context/Containerfile"),
                 "FROM scratch\n"
                 "ARG TARGETARCH\n"
                 "COPY common.txt /common.txt\n"
                 "COPY app-${TARGETARCH} /app\n"
                 "ENTRYPOINT [\"/app\"]\n");
  WriteFileOrDie(work.Sub("context/common.txt"), "in every platform\n");
  WriteFileOrDie(work.Sub("context/app-amd64"), "amd64 program\n");
  WriteFileOrDie(work.Sub("context/app-arm64"), "arm64 program\n");
  std::filesystem::create_directories(work.Sub("home"));
  RunOptions run;
  run.dir = work.path();
  run.env = EnvWith({"HOME=" + work.Sub("home"), "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "BUILDAH_FORMAT"});
  run.timeout_seconds = 120;
  // Common start of each buildah command. Images and run state live below the temporary directory,
  // away from the user's own storage. The push has to use the same roots as the builds, or it
  // would not find the manifest list they filled. vfs works by plain copies and needs no overlay
  // mount.
  const std::vector<std::string> storage{buildah, "--root", work.Sub("storage"), "--runroot", work.Sub("run"),
                                         "--storage-driver", "vfs"};
  // Both builds name the same manifest list, so the second adds arm64 beside amd64. The fixed
  // timestamp keeps file times out of the layers; otherwise the layer of common.txt could differ
  // between the builds and would not be shared.
  for (const char* arch : {"amd64", "arm64"}) {
    std::vector<std::string> argv = storage;
    argv.insert(argv.end(), {"build", "--layers", "--platform", std::string("linux/") + arch, "--timestamp", "0",
                             "--manifest", "list", "-f", work.Sub("context/Containerfile"), work.Sub("context")});
    RunResult built = RunProgram(argv, run);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  }
  std::vector<std::string> push = storage;
  push.insert(push.end(), {"manifest", "push", "--all", "--format", "oci", "list", "oci:" + work.Sub("oci") + ":tag"});
  RunResult pushed = RunProgram(push, run);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.out << pushed.err;

  // buildah's shape: index.json names one index, which names the platforms.
  const std::string top = ReadFileOrDie(work.Sub("oci/index.json"));
  const size_t at = top.find("\"digest\":\"");
  ASSERT_NE(at, std::string::npos) << top;
  // 10 is the length of the searched text "digest":" with its quotes, and 71 is the length of a
  // sha256 digest: 7 for "sha256:" and 64 hexadecimal digits. The first digest in index.json is
  // the right one because that file names a single index.
  const std::string nested_digest = top.substr(at + 10, 71);
  const std::string nested = ReadFileOrDie(LayoutBlobPath(work.Sub("oci"), nested_digest));

  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  const std::string reference = server->host() + "/team/app:v1";
  RunResult published = RunImage({"publish-oci", "--all-platforms", work.Sub("oci"), reference}, PublishRun(work));
  EXPECT_EQ(published.err, "");
  EXPECT_EQ(published.exit_code, 0);
  const std::vector<std::string> lines = Split(published.out, '\n');
  // Two platforms and the index. The newline at the end adds no fourth piece.
  ASSERT_EQ(lines.size(), 3u) << published.out;
  EXPECT_EQ(lines[2], reference + " index " + nested_digest);
  auto [index, index_type] = Fetch(*server, work, "/v2/team/app/manifests/v1", kOciIndexType);
  EXPECT_EQ(index, nested);
  EXPECT_EQ(index_type, kOciIndexType);
  const char* platforms[] = {"linux/amd64", "linux/arm64"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(platforms[i]);
    const std::string prefix = reference + " " + platforms[i] + " ";
    ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    const std::string digest = lines[i].substr(prefix.size());
    // Ties the printed digest to the index, so that the comparison with the layout's blob below is
    // about a manifest the index names.
    EXPECT_NE(nested.find("\"digest\":\"" + digest + "\""), std::string::npos);
    auto [manifest, type] = Fetch(*server, work, "/v2/team/app/manifests/" + digest, kOciManifestType);
    EXPECT_EQ(manifest, ReadFileOrDie(LayoutBlobPath(work.Sub("oci"), digest)));
  }
  // With --layers each COPY is a layer of its own: the one of common.txt is
  // the same in both images and went up once.
  const std::vector<std::string> sent = server->Requests();
  // One PATCH is sent per uploaded blob, so counting them counts uploads. The server was started
  // for this test, so its whole log belongs to the one publish.
  const auto patches =
      std::count_if(sent.begin(), sent.end(), [](const std::string& l) { return l.starts_with("PATCH "); });
  const auto blob_files = std::distance(std::filesystem::directory_iterator(work.Sub("oci/blobs/sha256")),
                                        std::filesystem::directory_iterator());
  // 8 files less 3 gives 5 uploads: two configs, two own layers and the shared layer once.
  // Uploading the shared layer per platform would give 6.
  EXPECT_EQ(patches, blob_files - 3);  // every blob but the index and the two manifests
  EXPECT_EQ(blob_files, 8);            // the index, 2 manifests, 2 configs, 2 own layers, 1 shared layer
}

// ---- Failures before anything is sent ----

TEST(PublishOciAllPlatforms, RejectsWhatCannotBePublishedBeforeAnyRequest) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  const std::string reference = server->host() + "/team/app:v1";
  auto all = [&](const PlatformLayout& layout) {
    return std::vector<std::string>{"publish-oci", "--all-platforms", layout.dir, reference};
  };
  auto arm64 = [](const PlatformLayout& layout) -> const PlatformImage& { return layout.images[1]; };
  auto negative = [](OciDescriptor& layer) { layer.size = -1; };
  // The arm64 image's own layer (the first of its manifest).
  auto arm64_layer = [&](const PlatformLayout& layout) {
    // Works on the manifest bytes kept in memory, so it still gives the digest after a case has
    // removed the files. The search starts at "layers" to pass over digests that come earlier in
    // the manifest, such as the config's.
    const std::string& m = arm64(layout).manifest;
    const size_t layers = m.find("\"layers\":[");
    const size_t at = m.find("\"digest\":\"", layers);
    return m.substr(at + 10, 71);
  };
  // Writes index.json naming `entries` (JSON objects) and returns the layout.
  auto with_index = [](const PlatformLayout& layout, const std::string& entries) {
    // Changes just index.json. The returned layout still carries the index bytes and digest from
    // before, which is fine for these cases because they look at digests of images and at the
    // nested index.
    WriteFileOrDie(layout.dir + "/index.json", R"({"schemaVersion":2,"manifests":[)" + entries + "]}");
    return layout;
  };
  struct Case {
    const char* name = "";
    LayoutOptions options = {};
    // Null leaves the layout as written. The returned layout is the one passed to args and
    // want_err, so a case can change fields there to steer its expected message.
    std::function<PlatformLayout(const PlatformLayout&)> damage = nullptr;  // may rewrite the layout
    std::function<std::vector<std::string>(const PlatformLayout&)> args = nullptr;
    std::function<std::string(const PlatformLayout&)> want_err = nullptr;
  };
  const Case cases[] = {
      {.name = "arm64 layer blob missing",
       .damage = [&](const PlatformLayout& l) {
         std::filesystem::remove(LayoutBlobPath(l.dir, arm64_layer(l)));
         return l;
       },
       .args = all,
       .want_err = [&](const PlatformLayout& l) {
         return "image: publish OCI image: open OCI layer " + arm64_layer(l) + ": open " +
                LayoutBlobPath(l.dir, arm64_layer(l)) + ": no such file or directory\n";
       }},
      {.name = "arm64 config blob missing",
       .damage = [&](const PlatformLayout& l) {
         std::filesystem::remove(LayoutBlobPath(l.dir, arm64(l).config_digest));
         return l;
       },
       .args = all,
       .want_err = [&](const PlatformLayout& l) {
         return "image: publish OCI image: read OCI config " + arm64(l).config_digest + ": open " +
                LayoutBlobPath(l.dir, arm64(l).config_digest) + ": no such file or directory\n";
       }},
      {.name = "arm64 manifest missing",
       .damage = [&](const PlatformLayout& l) {
         std::filesystem::remove(LayoutBlobPath(l.dir, arm64(l).digest));
         return l;
       },
       .args = all,
       .want_err = [&](const PlatformLayout& l) {
         return "image: publish OCI image: read OCI manifest " + arm64(l).digest + ": open " +
                LayoutBlobPath(l.dir, arm64(l).digest) + ": no such file or directory\n";
       }},
      {.name = "arm64 layer of negative size",
       .options = {.shape = Shape::kNested, .arm64_layer = negative},
       .args = all,
       .want_err = [&](const PlatformLayout& l) {
         return "image: publish OCI image: OCI layer " + arm64_layer(l) + " has negative size -1\n";
       }},
      {.name = "negative size, one platform", .options = {.shape = Shape::kFlat, .arm64_layer = negative},
       .args = [&](const PlatformLayout& l) {
         // The size check must also hold when a single platform is chosen, which takes the command
         // down its path without --all-platforms.
         return std::vector<std::string>{"publish-oci", "--platform", "linux/arm64", l.dir, reference};
       },
       .want_err = [&](const PlatformLayout& l) {
         return "image: publish OCI image: OCI layer " + arm64_layer(l) + " has negative size -1\n";
       }},
      {.name = "index.json names an image and an index", .options = {.shape = Shape::kNested},
       .damage = [&](const PlatformLayout& l) {
         // One nested index is accepted as the sole entry of index.json, but not beside an image.
         // The size of 10 is not that of the real blob; the expected message is about the kind of
         // entry.
         return with_index(l, l.images[0].descriptor.Json() + "," +
                                  MakeDescriptor(kOciIndexType, l.nested_digest, 10).Json());
       },
       .args = all,
       .want_err = [](const PlatformLayout& l) {
         return "image: OCI index entry " + l.nested_digest + " is itself an image index\n";
       }},
      {.name = "nested index names an index", .options = {.shape = Shape::kNested},
       .damage = [&](const PlatformLayout& l) {
         // Builds one level too many: index.json names outer, outer names inner, and inner names
         // the amd64 image. Outer is fine as the sole entry; inner is what must be refused.
         OciLayoutWriter writer(l.dir);
         OciDescriptor inner = writer.AddIndex({l.images[0].descriptor});
         OciDescriptor outer = writer.AddIndex({inner, l.images[1].descriptor});
         writer.WriteIndex({outer});
         PlatformLayout changed = l;
         // Points the expected message at inner, the entry the command has to complain about, in
         // place of the index written at first.
         changed.nested_digest = inner.digest;
         return changed;
       },
       .args = all,
       .want_err = [](const PlatformLayout& l) {
         return "image: OCI index entry " + l.nested_digest + " is itself an image index\n";
       }},
      {.name = "entry of another media type", .options = {.shape = Shape::kFlat},
       .damage = [&](const PlatformLayout& l) {
         // The digest is that of the real arm64 manifest, so the blob exists and the media type in
         // the index entry is what must stop the command.
         return with_index(l, l.images[0].descriptor.Json() + "," +
                                  MakeDescriptor("application/vnd.example+json", l.images[1].digest, 10).Json());
       },
       .args = all,
       .want_err = [&](const PlatformLayout& l) {
         return "image: OCI index entry " + arm64(l).digest +
                " has media type \"application/vnd.example+json\", not an image manifest\n";
       }},
      {.name = "nested index without entries", .options = {.shape = Shape::kNested},
       .damage = [&](const PlatformLayout& l) {
         OciLayoutWriter writer(l.dir);
         // Here index.json has an entry but the index it names has none, so the check for an empty
         // list must be made on the index that would be published.
         writer.WriteIndex({writer.AddIndex({})});
         return l;
       },
       .args = all,
       .want_err = [](const PlatformLayout&) { return std::string("image: OCI index names no image manifest\n"); }},
      {.name = "index.json without entries", .options = {.shape = Shape::kFlat},
       .damage = [&](const PlatformLayout& l) { return with_index(l, ""); },
       .args = all,
       .want_err = [](const PlatformLayout&) { return std::string("image: OCI index names no image manifest\n"); }},
      {.name = "nested index blob missing", .options = {.shape = Shape::kNested},
       .damage = [&](const PlatformLayout& l) {
         std::filesystem::remove(LayoutBlobPath(l.dir, l.nested_digest));
         return l;
       },
       .args = all,
       .want_err = [](const PlatformLayout& l) {
         return "image: read OCI index " + l.nested_digest + ": open " + LayoutBlobPath(l.dir, l.nested_digest) +
                ": no such file or directory\n";
       }},
      {.name = "--platform too",
       .args = [&](const PlatformLayout& l) {
         return std::vector<std::string>{"publish-oci", "--all-platforms", "--platform", "linux/amd64", l.dir,
                                         reference};
       },
       .want_err = [](const PlatformLayout&) { return std::string(kPublishUsage); }},
      {.name = "--platform first",
       .args = [&](const PlatformLayout& l) {
         // The same conflict as before with the flags in the other order, the value joined by "="
         // and a single dash, none of which may let it through.
         return std::vector<std::string>{"publish-oci", "--platform=linux/arm64", "-all-platforms", l.dir, reference};
       },
       .want_err = [](const PlatformLayout&) { return std::string(kPublishUsage); }},
      {.name = "one positional argument",
       .args =
           [](const PlatformLayout& l) { return std::vector<std::string>{"publish-oci", "--all-platforms", l.dir}; },
       .want_err = [](const PlatformLayout&) { return std::string(kPublishUsage); }},
      {.name = "three positional arguments",
       .args = [&](const PlatformLayout& l) {
         return std::vector<std::string>{"publish-oci", "--all-platforms", l.dir, reference, "extra"};
       },
       .want_err = [](const PlatformLayout&) { return std::string(kPublishUsage); }},
      {.name = "turned off again",
       .args = [&](const PlatformLayout& l) {
         // With the flag set to false this is a plain publish, which still needs both a layout and
         // a reference.
         return std::vector<std::string>{"publish-oci", "--all-platforms=false", l.dir};
       },
       .want_err = [](const PlatformLayout&) {
         return std::string(kPublishUsage);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    PlatformLayout layout = WritePlatformLayout(work.Sub("layout"), c.options);
    // Must come before args and want_err are evaluated, since both read the layout that damage
    // returned.
    if (c.damage) layout = c.damage(layout);
    const size_t before = server->Requests().size();
    RunResult r = RunImage(c.args(layout), PublishRun(work));
    EXPECT_EQ(r.err, c.want_err(layout));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    // Not even the opening GET /v2/ is allowed. Comparing with an empty list, and not just a
    // count, shows the stray requests when it fails.
    EXPECT_EQ(Since(server->Requests(), before), std::vector<std::string>{});
  }
}

// ---- A registry that refuses one platform's manifest ----

// A plain-HTTP proxy in front of a registry: every request is passed on as
// it came, except those `refuse` answers itself.
class RefusingProxy {
 public:
  using Refuse = std::function<std::optional<ScriptedResponse>(const RecordedRequest&)>;

  // The handler keeps a pointer to this object, so the proxy must stay at one address while it
  // serves. It is installed here, before a caller can hand out host().
  RefusingProxy(std::string upstream, Refuse refuse)
      : upstream_(std::move(upstream)), refuse_(std::move(refuse)), transport_(ProxyEnvironment{}, TlsRoots{}) {
    server_.SetHandler([this](const RecordedRequest& r) { return Forward(r); });
  }
  std::string host() const { return server_.Authority(); }

 private:
  // Headers that belong to one connection or are set anew for each side. Passing them on would
  // send the registry the proxy's own Host, or a length or transfer coding that no longer fits the
  // body being sent.
  static bool Hop(const std::string& name) {
    for (const char* h : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect", "Keep-Alive"}) {
      if (EqualFoldAscii(name, h)) return true;
    }
    return false;
  }

  ScriptedResponse Forward(const RecordedRequest& r) {
    // Comes first, so a refused request does not reach the registry and is missing from its log.
    if (auto refused = refuse_(r)) return *refused;
    TransportRequest request;
    request.method = r.method;
    request.url = "http://" + upstream_ + r.target;
    for (const auto& [name, value] : r.headers) {
      if (!Hop(name)) request.headers.push_back({name, value});
    }
    const RequestBody body = StringBody(r.body);
    // The body is attached when the client announced one, even of length 0, so an empty POST stays
    // different from a GET without a body. The request holds a pointer, which is why body is
    // declared outside this condition and lives until Perform returns.
    if (r.Header("Content-Length") || r.Header("Transfer-Encoding")) request.body = &body;
    auto answer = transport_.Perform(request);
    // A transport failure becomes a 502 with its message, so the client gets an answer and the
    // cause appears in its error.
    if (!answer) return Respond(502, answer.error().message);
    ScriptedResponse response = Respond(answer->status, answer->body);
    for (const HttpHeader& h : answer->headers) {
      // A HEAD answer keeps the length it announces; others get the body's.
      if (Hop(h.name) && !(r.method == "HEAD" && EqualFoldAscii(h.name, "Content-Length"))) continue;
      response.headers.emplace_back(h.name, h.value);
    }
    return response;
  }

  std::string upstream_;
  Refuse refuse_;
  HttpTransport transport_;
  // Declared last, so it is destroyed first, while the members that Forward uses still exist.
  HttpTestServer server_;
};

TEST(PublishOciAllPlatforms, LeavesTheTagWhenAManifestIsRefused) {
  auto server = StartRegistry();
  ASSERT_NE(server, nullptr);
  TempDir work;
  const RunOptions run = PublishRun(work);

  // The tag holds an earlier one-platform image.
  OciLayoutWriter earlier(work.Sub("earlier"));
  ImageContent content;
  content.layers = {earlier.AddBlob("earlier layer", kOciLayerType)};
  const std::string earlier_manifest = earlier.ManifestFor(content);
  earlier.WriteIndex({earlier.AddImage(content)});
  RunResult first = RunImage({"publish-oci", work.Sub("earlier"), server->host() + "/team/app:v1"}, run);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string earlier_digest = Sha256Digest(earlier_manifest);
  ASSERT_EQ(TagDigest(*server, "team/app", "v1"), earlier_digest);

  const PlatformLayout layout = WritePlatformLayout(work.Sub("layout"));
  // The path of the arm64 manifest without the host, because it is compared with the request's
  // target. It is also reused to build the URL in the expected message.
  const std::string refused = "/v2/team/app/manifests/" + layout.images[1].digest;
  RefusingProxy proxy(server->host(), [&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // Limited to PUT, so the HEAD for the same manifest still reaches the registry and the client
    // goes on to upload it. The code and message in the body are what stderr must show after the
    // URL.
    if (r.method == "PUT" && r.target == refused) {
      return Respond(400, R"({"errors":[{"code":"MANIFEST_INVALID","message":"manifest invalid"}]})");
    }
    return std::nullopt;
  });
  const size_t before = server->Requests().size();
  RunResult r = RunImage({"publish-oci", "--all-platforms", layout.dir, proxy.host() + "/team/app:v1"}, run);
  EXPECT_EQ(r.err, "image: publish OCI image: PUT http://" + proxy.host() + refused +
                       ": MANIFEST_INVALID: manifest invalid\n");
  // The amd64 manifest was stored, yet no line is printed for it: output is expected just when the
  // whole publish succeeded.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);

  // The amd64 image went up under its digest; the tag did not move.
  const std::vector<std::string> sent = Since(server->Requests(), before);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "PUT /v2/team/app/manifests/" + layout.images[0].digest + " 201"),
            sent.end());
  // The space after v1 ends the path, so a PUT to the tag is counted whatever status follows it.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& l) { return l.starts_with("PUT /v2/team/app/manifests/v1 "); }),
            0);
  EXPECT_EQ(TagDigest(*server, "team/app", "v1"), earlier_digest);
  auto [held, type] = Fetch(*server, work, "/v2/team/app/manifests/v1", kOciManifestType);
  EXPECT_EQ(held, earlier_manifest);

  // Without the refusal the same run moves the tag.
  RunResult direct = RunImage({"publish-oci", "--all-platforms", layout.dir, server->host() + "/team/app:v1"}, run);
  EXPECT_EQ(direct.err, "");
  EXPECT_EQ(direct.out, WantOutput(layout, server->host() + "/team/app:v1"));
  EXPECT_EQ(TagDigest(*server, "team/app", "v1"), layout.index_digest);
}

}  // namespace
}  // namespace image::testing
