#include "release/release_build.h"

#include <cerrno>
#include <memory>
#include <optional>

#include "base/paths.h"
#include "base/text.h"
#include "release/binary_verification.h"
#include "release/source_version.h"
#include "sys/file_system.h"
#include "sys/process.h"
#include "sys/temporary_file.h"

namespace image {
namespace {

constexpr std::string_view kReceiptSuffix = ".receipt.json";

std::string LinkerFlags(const sourceVersion& v) {
  const std::string package = std::string(releasedModulePath) + "/internal/buildinfo";
  return "-s -w -X " + package + ".version=" + v.version + " -X " + package + ".commit=" + v.commit +
         " -X " + package + ".dirty=" + (v.dirty ? "true" : "false");
}

// The refusal of a target whose source version is not the one the release
// began with: the release's own message, without the "image: " of Build's.
Error VersionChangedError(std::string_view at_start, std::string_view now, const BuildTarget& target) {
  return MakeError("source version changed during the release: " + std::string(at_start) + " at the start, " +
                   std::string(now) + " for " + target.GOOS + "/" + target.GOARCH +
                   "; the output directory changes the source state and must be ignored by Git or lie "
                   "outside the work tree");
}

// Moves the built binary into place. Like a rename that refuses to replace a
// directory with a file, reporting "file exists" for the two paths.
Result<void> MoveIntoPlace(const std::string& from, const std::string& to) {
  if (auto info = Lstat(to); info && info->IsDir()) return Fail(RenameError(from, to, EEXIST));
  return Rename(from, to);
}

}  // namespace

Result<void> StoreReceiptFile(const RunContext& ctx, const std::string& path, std::string_view data) {
  // What stands at `path` now: a file whose mode is kept, a directory that
  // refuses the receipt as opening it for writing would, or anything else
  // (nothing, a symbolic link), which is replaced by a new file.
  std::optional<mode_t> kept_mode;
  if (auto info = Lstat(path); info) {
    if (info->IsDir()) return Fail(FsError("open", path, EISDIR));
    if (info->IsRegular()) kept_mode = info->mode & 07777;
  }
  auto temporary = TemporaryFile::Create(ctx, DirPart(path), 0644);
  if (!temporary) return Fail(temporary.error());
  File& file = (*temporary)->file();
  if (kept_mode) {
    if (auto changed = file.Chmod(*kept_mode); !changed) return changed;
  }
  if (auto written = file.WriteAll(data); !written) return written;
  if (auto closed = file.Close(); !closed) return closed;
  return Rename((*temporary)->path(), path);
}

namespace {

// Build. With `release_version`, the version derived at the start of a
// release, a target whose version differs now fails before anything of it is
// written or built.
Result<BinaryReceipt> BuildReleaseTarget(const RunContext* ctx, const BuildTarget& target,
                                         std::optional<std::string_view> release_version) {
  // A pointer, and this message, because callers of the single-target build match the text.
  if (ctx == nullptr) return Fail("image: nil context");
  if (target.GOOS != "linux" || (target.GOARCH != "amd64" && target.GOARCH != "arm64")) {
    return Fail("image: unsupported target " + target.GOOS + "/" + target.GOARCH);
  }
  if (target.Output.empty()) return Fail("image: output path is required");

  // The toolchain runs in the repository root while the file operations run
  // here; an absolute path makes them all name the same file.
  std::string output = target.Output;
  if (output[0] != '/') {
    auto cwd = CurrentDirectory();
    if (!cwd) return Fail(cwd.error());
    output = JoinPath({*cwd, output});
  }

  // Derived again although build-all just did: the receipt states what this binary was built from.
  auto root = repositoryRoot();
  if (!root) return Fail(root.error());
  auto version = deriveVersion(*ctx, *root);
  if (!version) return Fail(version.error());
  if (release_version && version->version != *release_version) {
    return Fail(VersionChangedError(*release_version, version->version, target));
  }

  const std::string dir = DirPart(output);
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(Wrap("image: create output directory: ", made.error()));
  auto temporary = TemporaryFile::Create(*ctx, dir, 0600);
  if (!temporary) return Fail(Wrap("image: create temporary output: ", temporary.error()));
  const std::string temporaryPath = (*temporary)->path();
  if (auto closed = (*temporary)->file().Close(); !closed) {
    return Fail(Wrap("image: close temporary output: ", closed.error()));
  }

  ProcessRequest go;
  go.program = "go";
  go.args = {"build", "-trimpath", "-tags=netgo,osusergo", "-ldflags=" + LinkerFlags(*version),
             "-o", temporaryPath, "./cmd/plinthcove"};
  go.dir = *root;
  std::vector<std::string> env = Environ();
  env.push_back("CGO_ENABLED=0");
  env.push_back("GOOS=" + target.GOOS);
  env.push_back("GOARCH=" + target.GOARCH);
  go.env = std::move(env);
  go.stderr_mode = StderrMode::kMerge;
  auto built = RunProcess(*ctx, go);
  if (!built || built->failure) {
    const Error& cause = built ? *built->failure : built.error();
    const std::string output_text(built ? TrimSpace(built->output) : std::string_view());
    return Fail(Wrap("image: go build " + target.GOOS + "/" + target.GOARCH + ": ", cause, ": " + output_text));
  }

  auto receipt = VerifyStatic(temporaryPath, target.GOARCH);
  if (!receipt) return Fail(receipt.error());
  receipt->Path = BaseName(output);
  receipt->GitCommit = version->commit;
  receipt->Version = version->version;

  if (auto changed = Chmod(temporaryPath, 0755); !changed) {
    return Fail(Wrap("image: chmod artifact: ", changed.error()));
  }
  if (auto moved = MoveIntoPlace(temporaryPath, output); !moved) {
    return Fail(Wrap("image: publish artifact: ", moved.error()));
  }
  if (auto written = StoreReceiptFile(*ctx, output + std::string(kReceiptSuffix), EncodeReceiptFile(*receipt));
      !written) {
    return Fail(Wrap("image: write receipt: ", written.error()));
  }
  return *receipt;
}

}  // namespace

Result<BinaryReceipt> Build(const RunContext* ctx, const BuildTarget& target) {
  return BuildReleaseTarget(ctx, target, std::nullopt);
}

namespace {

// The targets of a release of `version` into `dir`, in order.
Result<void> ReleaseEachTarget(const RunContext& ctx, const std::string& dir, const std::string& version,
                               bool require_clean, const std::function<void(const BinaryReceipt&)>& on_stored) {
  for (const char* arch : {"amd64", "arm64"}) {
    BuildTarget target{"linux", arch, JoinPath({dir, std::string("plinthcove-linux-") + arch})};
    auto receipt = BuildReleaseTarget(&ctx, target, version);
    if (!receipt) return Fail(receipt.error());
    if (require_clean && receipt->Version.ends_with(".dirty")) {
      return Fail(std::string("publication rejected dirty receipt for ") + arch);
    }
    on_stored(*receipt);
  }
  return Ok();
}

}  // namespace

Result<void> ReleaseAllTargets(const RunContext& ctx, const std::string& output_dir, bool require_clean,
                               const std::function<void(const BinaryReceipt&)>& on_stored) {
  auto root = repositoryRoot();
  if (!root) return Fail(root.error());
  auto version = deriveVersion(ctx, *root);
  if (!version) return Fail(version.error());
  if (require_clean && version->dirty) {
    return Fail("publication requires a clean source revision; derived version ends in .dirty");
  }
  const std::string dir = output_dir.starts_with('/') ? output_dir : JoinPath({*root, output_dir});
  return ReleaseEachTarget(ctx, dir, version->version, require_clean, on_stored);
}

Result<std::vector<BinaryReceipt>> ReleaseTargetsOfVersion(const RunContext& ctx, const std::string& output_dir,
                                                           const std::string& version) {
  std::vector<BinaryReceipt> receipts;
  auto released = ReleaseEachTarget(ctx, output_dir, version, false,
                                    [&](const BinaryReceipt& receipt) { receipts.push_back(receipt); });
  if (!released) return Fail(released.error());
  return receipts;
}

}  // namespace image
