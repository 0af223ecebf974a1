// The release as verify-release meets it: both binaries and their receipts
// made by the real `image build-all` in a Git repository with a fixed
// history, and OCI layouts that package them one image per platform, in the
// shapes image builders write.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace image::testing {

/// The tag of the fixture's release commit, and so the version build-all
/// gives its binaries.
inline constexpr char kReleaseVersion[] = "v1.4.2";

/// What `image build-all` made in a Git repository holding this repository's
/// program (go.mod, cmd/plinthcove, internal/buildinfo and a .gitignore of
/// /dist/), committed once with fixed names and dates and tagged
/// kReleaseVersion.
struct ReleaseFixture {
  std::string root;    // the repository
  std::string home;    // the HOME of runs in it (see ReleaseEnvChanges)
  std::string commit;  // HEAD, in full

  /// root + "/dist", where build-all stored the release.
  std::string Dist() const { return root + "/dist"; }
  /// The binary of `arch`: Dist() + "/plinthcove-linux-<arch>".
  std::string Binary(std::string_view arch) const;
  /// Its receipt: Binary(arch) + ".receipt.json".
  std::string Receipt(std::string_view arch) const;
};

/// The fixture, made on first use and cached under the build tree for every
/// later test process: a directory keyed by the program's files, the Go
/// toolchain's version and the `image` binary, made under the fixture cache
/// lock (a rebuilt tool makes it again, and the older directories go). On
/// failure returns nullopt and sets `why`.
std::optional<ReleaseFixture> BuiltRelease(std::string* why);

/// The same release built from a dirty tree: the same commit and tag with an
/// untracked file beside them, so that build-all's version is
/// kReleaseVersion + ".dirty" and the binaries record vcs.modified=true.
/// Cached in the same way, apart from BuiltRelease's.
std::optional<ReleaseFixture> BuiltDirtyRelease(std::string* why);

/// How a layer's tar stream is stored.
enum class LayerFormat {
  kTar,   // as it is
  kGzip,
  kZstd,
};

/// One layer of an image.
struct LayerRecipe {
  std::string tar;  // the whole archive, end marker included
  LayerFormat format = LayerFormat::kGzip;
};

/// One entry of the release index and the image it names.
struct ImageRecipe {
  /// The entry's platform; an empty `os` writes the entry without one.
  std::string os = "linux";
  std::string architecture;
  /// The configuration's os and architecture when they are not the entry's
  /// (the configuration of an entry without platform says linux/amd64).
  std::optional<std::string> config_os = std::nullopt;
  std::optional<std::string> config_architecture = std::nullopt;
  /// The JSON value of the configuration's "Entrypoint"; nullopt: none
  /// (and without labels, the configuration has no "config" member at all).
  std::optional<std::string> entrypoint = R"(["/plinthcove"])";
  /// The configuration's "Labels", when there are any.
  std::map<std::string, std::string> labels = {};
  /// The configuration's "created", when set.
  std::optional<std::string> created = std::nullopt;
  std::vector<LayerRecipe> layers;
};

/// An image index of `images`, in that order.
struct ReleaseLayoutRecipe {
  std::vector<ImageRecipe> images;
  /// Docker manifests and configurations in a Docker manifest list (their
  /// layers must be gzip) instead of OCI ones in an OCI index.
  bool docker = false;
};

/// One image as written.
struct WrittenImage {
  std::string platform;         // "linux/amd64"; "" for an entry without platform
  std::string manifest_digest;  // "sha256:..."
  std::string config_digest;
  std::vector<std::string> layer_digests;  // as stored (compressed), in manifest order
  std::vector<std::string> layers;         // the stored bytes, in manifest order
};

struct WrittenLayout {
  std::string dir;
  std::string index_digest;
  std::vector<WrittenImage> images;  // in the recipe's order
};

/// Writes an OCI layout at `dir`: each image's layers, configuration (os,
/// architecture, "config":{"Entrypoint":...}, the layers' diff_ids) and
/// manifest, the index naming them as a blob, and index.json naming that
/// index alone with a reference name annotation, as buildah writes it.
/// Aborts the test run when it cannot write.
WrittenLayout WriteReleaseLayout(const std::string& dir, const ReleaseLayoutRecipe& recipe);

/// A tar archive of one regular file `name` (relative to the root) holding
/// the bytes of the file at `path`.
std::string TarOfFile(const std::string& name, const std::string& path);

/// The source label the release's images carry, as scripts/release.sh sets
/// it from go.mod's module path.
inline constexpr char kReleaseSourceUrl[] = "https://example.com/plinthcove";

/// The release image of `arch`: one layer stored as `format`, whose tar holds
/// the fixture's binary as "plinthcove", the entrypoint "/plinthcove" and the
/// label "org.opencontainers.image.source" kReleaseSourceUrl.
ImageRecipe ReleaseImage(const ReleaseFixture& release, std::string_view arch,
                         LayerFormat format = LayerFormat::kGzip);

/// The release as scripts/release.sh packages it: ReleaseImage of amd64,
/// then of arm64, in an OCI index.
ReleaseLayoutRecipe ReleaseLayout(const ReleaseFixture& release, LayerFormat format = LayerFormat::kGzip);

}  // namespace image::testing
