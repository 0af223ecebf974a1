/*
 * Builds a small Go program into a release with the tool's own build-all command and packs the
 * binaries into OCI or Docker image layouts. The build happens in a cached directory named by a
 * hash of its inputs, so later calls can reuse it. WriteReleaseLayout turns image recipes into
 * blobs from the bottom up, because each level names the digest of the one below: layers,
 * configuration, manifest, index, index.json. An unsupported layer format aborts, while a failed
 * build step comes back as a reason in `why`.
 */
#include "release_images.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/sha256.h"
#include "go_fixtures.h"
#include "oci_layout_writer.h"
#include "release_support.h"
#include "tar_writer.h"
#include "test_support.h"

namespace image::testing {
namespace {

namespace fs = std::filesystem;

// The program's files, relative to the repository root, as GitRepo copies them.
constexpr const char* kProgramFiles[] = {"go.mod", "cmd/plinthcove/main.go", "internal/buildinfo/buildinfo.go"};

// Anchored to the root. Git does not see files written there, so build output in that directory
// does not make a clean tree dirty.
constexpr char kGitIgnore[] = "/dist/\n";

// Fixed dates and message: the same files give the same commit.
constexpr const char* kCommitChanges[] = {"GIT_AUTHOR_DATE=2024-05-06T07:08:09Z",
                                          "GIT_COMMITTER_DATE=2024-05-06T07:08:09Z"};
constexpr char kCommitMessage[] = "release";

constexpr char kOciLayerTarType[] = "application/vnd.oci.image.layer.v1.tar";
constexpr char kOciLayerZstdType[] = "application/vnd.oci.image.layer.v1.tar+zstd";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "release images: %s\n", what.c_str());
  std::abort();
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Everything the fixture depends on.
std::string FixtureKey() {
  // The program files go in by content and the tool as a hash of its binary, so a change to either
  // gives another key and a new build. An input added to MakeRelease has to be added here too, or
  // a stale release would be reused.
  std::string key = "release fixture\n";
  for (const char* file : kProgramFiles) key.append(file).append("\n").append(ReadFileOrDie(RepoRoot() + "/" + file));
  key.append(kGitIgnore);
  for (const char* change : kCommitChanges) key.append(change).append("\n");
  key.append(kCommitMessage).append("\n").append(kReleaseVersion).append("\n");
  key.append(GoToolchainVersion()).append("\n");
  key.append(Sha256Hex(ReadFileOrDie(ImageBinary())));
  return key;
}

// Runs `argv` in `dir` with `env`; on failure describes it in `why`.
bool RunStep(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
             std::string* why, std::string* out = nullptr) {
  RunOptions options;
  options.dir = dir;
  options.env = env;
  options.timeout_seconds = 600;
  RunResult r = RunProgram(argv, options);
  if (r.exit_code != 0) {
    *why = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed (" + std::to_string(r.exit_code) +
           "): " + r.out + r.err;
    return false;
  }
  if (out != nullptr) *out = r.out;
  return true;
}

// The file that makes the dirty fixture's tree dirty: untracked, so that
// Git and the go command both see a change.
constexpr char kDirtyFile[] = "notes.txt";

// Makes the repository and the release in `dir` (which is empty); with
// `dirty`, from a tree with a file no commit holds.
bool MakeRelease(const std::string& dir, bool dirty, std::string* why) {
  const std::string root = dir + "/repo";
  // Beside the repository and not in it, so that files a command leaves in its home do not count
  // as untracked.
  const std::string home = dir + "/home";
  fs::create_directories(home);
  for (const char* file : kProgramFiles) {
    fs::create_directories(fs::path(root + "/" + file).parent_path());
    WriteFileOrDie(root + "/" + file, ReadFileOrDie(RepoRoot() + "/" + file));
  }
  WriteFileOrDie(root + "/.gitignore", kGitIgnore);
  std::vector<std::string> changes = ReleaseEnvChanges(home);
  changes.insert(changes.end(), std::begin(kCommitChanges), std::end(kCommitChanges));
  const std::vector<std::string> env = EnvWith(changes);
  std::string head;
  if (!RunStep({"git", "init", "-q", "-b", "main"}, root, env, why) ||
      !RunStep({"git", "add", "."}, root, env, why) ||
      !RunStep({"git", "commit", "-q", "-m", kCommitMessage}, root, env, why) ||
      !RunStep({"git", "tag", kReleaseVersion}, root, env, why) ||
      !RunStep({"git", "rev-parse", "HEAD"}, root, env, why, &head)) {
    return false;
  }
  // Written after the commit and the tag, so both exist as in the clean fixture and the change is
  // in the tree alone.
  if (dirty) WriteFileOrDie(root + "/" + kDirtyFile, "a change no commit holds\n");
  std::string out;
  if (!RunStep({ImageBinary(), "build-all"}, root, env, why, &out)) return false;
  const std::string version = std::string(kReleaseVersion) + (dirty ? ".dirty" : "");
  const std::string want = "plinthcove-linux-amd64 linux/amd64 " + version + "\n" +
                           "plinthcove-linux-arm64 linux/arm64 " + version + "\n";
  // The whole output has to match, including the order of the two lines. With `dirty` each line
  // must end in the tag followed by ".dirty".
  if (out != want) {
    *why = "build-all printed " + out;
    return false;
  }
  WriteFileOrDie(dir + "/commit", Trimmed(head));
  return true;
}

// Layer media types by format.
std::string LayerMediaType(LayerFormat format, bool docker) {
  if (docker) {
    if (format != LayerFormat::kGzip) Die("a Docker layer is gzip");
    return kDockerLayerType;
  }
  switch (format) {
    case LayerFormat::kTar:
      return kOciLayerTarType;
    case LayerFormat::kGzip:
      return kOciLayerType;
    case LayerFormat::kZstd:
      return kOciLayerZstdType;
  }
  Die("unknown layer format");
}

std::string Compressed(const LayerRecipe& layer) {
  switch (layer.format) {
    case LayerFormat::kTar:
      return layer.tar;
    case LayerFormat::kGzip:
      return Gzip(layer.tar);
    case LayerFormat::kZstd:
      return Zstd(layer.tar);
  }
  Die("unknown layer format");
}

// The layer's bytes as stored. Compressing the binaries is most of the time a
// layout takes, and the same layers come back in most layouts of a test.
std::string Stored(const LayerRecipe& layer) {
  static std::mutex mutex;
  static std::map<std::string, std::string> stored;  // format and tar digest: bytes
  const std::string key = std::to_string(static_cast<int>(layer.format)) + Sha256Hex(layer.tar);
  // Held while compressing too, so two threads asking for the same layer do the work once. Callers
  // get a copy; the entries stay until the process ends.
  std::lock_guard lock(mutex);
  auto it = stored.find(key);
  if (it == stored.end()) it = stored.emplace(key, Compressed(layer)).first;
  return it->second;
}

std::string ConfigJson(const ImageRecipe& image) {
  // An explicit config value wins, even if it contradicts the platform. Otherwise an empty `os`
  // selects linux and amd64 as a pair: with `os` empty and `architecture` "arm64", the
  // configuration still says amd64.
  const std::string os = image.config_os.value_or(image.os.empty() ? "linux" : image.os);
  const std::string arch = image.config_architecture.value_or(image.os.empty() ? "amd64" : image.architecture);
  std::string json = "{";
  if (image.created) json += R"("created":")" + *image.created + R"(",)";
  json += R"("architecture":")" + arch + R"(","os":")" + os + R"(")";
  if (image.entrypoint || !image.labels.empty()) {
    std::string config;
    // Inserted as raw JSON, so it must already be valid, such as ["/plinthcove"]. `created` and
    // the labels are quoted but not escaped, so they must not contain quotes or backslashes.
    if (image.entrypoint) config += R"("Entrypoint":)" + *image.entrypoint;
    if (!image.labels.empty()) {
      config += std::string(config.empty() ? "" : ",") + R"("Labels":{)";
      for (const auto& [key, value] : image.labels) {
        config += std::string(config.back() == '{' ? "" : ",") + "\"" + key + "\":\"" + value + "\"";
      }
      config += "}";
    }
    json += R"(,"config":{)" + config + "}";
  }
  json += R"(,"rootfs":{"type":"layers","diff_ids":[)";
  for (size_t i = 0; i < image.layers.size(); ++i) {
    if (i > 0) json += ",";
    // Diff ids are digests of the uncompressed tar, so one tar stored as gzip and as zstd has a
    // single diff id but two layer digests.
    json += "\"" + Sha256Digest(image.layers[i].tar) + "\"";
  }
  return json + "]}}";
}

}  // namespace

std::string ReleaseFixture::Binary(std::string_view arch) const {
  // For "arm64" this ends in plinthcove-linux-arm64, the name MakeRelease expects build-all to
  // print. The receipt's path is the same with .receipt.json appended.
  return Dist() + "/plinthcove-linux-" + std::string(arch);
}

std::string ReleaseFixture::Receipt(std::string_view arch) const { return Binary(arch) + ".receipt.json"; }

namespace {

// The fixture of a clean or a dirty tree, as the header says.
std::optional<ReleaseFixture> BuiltReleaseOf(bool dirty, std::string* why) {
  static const std::string kKey = Sha256Hex(FixtureKey()).substr(0, 16);
  const std::string kind = dirty ? "dirty-release-" : "release-";
  const std::string dir = FixtureCacheRoot() + "/" + kind + kKey;
  // Taken before looking for "done" and held until the return, so that the check and the build are
  // one step for others taking this lock.
  FixtureCacheLock lock;
  // The marker is written last, so a directory without it is an unfinished build and is made anew.
  if (!fs::exists(dir + "/done")) {
    std::error_code ec;
    // Releases of earlier builds of the tool.
    for (const auto& entry : fs::directory_iterator(FixtureCacheRoot())) {
      // This also removes a leftover of the current key, which gives MakeRelease the empty
      // directory it needs. The prefix keeps the kinds apart: "dirty-release-..." does not start
      // with "release-", so a clean build leaves the dirty one in place.
      if (entry.path().filename().string().starts_with(kind)) fs::remove_all(entry.path(), ec);
    }
    fs::create_directories(dir);
    if (!MakeRelease(dir, dirty, why)) {
      fs::remove_all(dir, ec);
      return std::nullopt;
    }
    WriteFileOrDie(dir + "/done", "");
  }
  return ReleaseFixture{.root = dir + "/repo", .home = dir + "/home", .commit = ReadFileOrDie(dir + "/commit")};
}

}  // namespace

std::optional<ReleaseFixture> BuiltRelease(std::string* why) { return BuiltReleaseOf(false, why); }

std::optional<ReleaseFixture> BuiltDirtyRelease(std::string* why) { return BuiltReleaseOf(true, why); }

WrittenLayout WriteReleaseLayout(const std::string& dir, const ReleaseLayoutRecipe& recipe) {
  OciLayoutWriter writer(dir);
  WrittenLayout layout;
  layout.dir = dir;
  std::vector<OciDescriptor> entries;
  for (const ImageRecipe& image : recipe.images) {
    WrittenImage written;
    written.platform = image.os.empty() ? "" : image.os + "/" + image.architecture;
    ImageContent content;
    for (const LayerRecipe& layer : image.layers) {
      std::string stored = Stored(layer);
      OciDescriptor descriptor = writer.AddBlob(stored, LayerMediaType(layer.format, recipe.docker));
      written.layer_digests.push_back(descriptor.digest);
      written.layers.push_back(std::move(stored));
      content.layers.push_back(descriptor);
    }
    content.config = ConfigJson(image);
    if (recipe.docker) {
      content.media_type = kDockerManifestType;
      content.config_media_type = kDockerConfigType;
    }
    content.os = image.os;
    // Without an `os` the architecture is cleared too, so the descriptor gets no platform,
    // although ConfigJson still falls back to linux and amd64.
    content.architecture = image.os.empty() ? "" : image.architecture;
    written.config_digest = Sha256Digest(content.config);
    OciDescriptor entry = writer.AddImage(content);
    written.manifest_digest = entry.digest;
    entries.push_back(entry);
    layout.images.push_back(std::move(written));
  }
  // The index is a blob of its own, and index.json points to it with one entry. That entry is put
  // together by hand because OciDescriptor has no field for the annotation that holds the tag.
  const OciDescriptor index = writer.AddIndex(entries, recipe.docker ? kDockerManifestListType : kOciIndexType);
  layout.index_digest = index.digest;
  WriteFileOrDie(dir + "/index.json",
                 R"({"schemaVersion":2,"manifests":[{"mediaType":")" + index.media_type + R"(","digest":")" +
                     index.digest + R"(","size":)" + std::to_string(index.size) +
                     R"(,"annotations":{"org.opencontainers.image.ref.name":")" + kReleaseVersion + R"("}}]})");
  return layout;
}

std::string TarOfFile(const std::string& name, const std::string& path) {
  // `name` is the path inside the archive, independent of where the file lies on disk;
  // ReleaseImage packs the binary of either architecture as "plinthcove".
  return TarWriter().File(name, ReadFileOrDie(path)).Archive();
}

ImageRecipe ReleaseImage(const ReleaseFixture& release, std::string_view arch, LayerFormat format) {
  ImageRecipe image;
  image.architecture = std::string(arch);
  image.layers = {{.tar = TarOfFile("plinthcove", release.Binary(arch)), .format = format}};
  image.labels = {{"org.opencontainers.image.source", kReleaseSourceUrl}};
  return image;
}

ReleaseLayoutRecipe ReleaseLayout(const ReleaseFixture& release, LayerFormat format) {
  // WriteReleaseLayout keeps this order, amd64 first, in its result and in the entries it passes
  // to AddIndex.
  return {.images = {ReleaseImage(release, "amd64", format), ReleaseImage(release, "arm64", format)}};
}

}  // namespace image::testing
