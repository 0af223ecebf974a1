#include "proof/release_image.h"

#include <utility>

#include "base/paths.h"
#include "base/text.h"
#include "elf/elf_file.h"
#include "sys/temporary_file.h"

namespace image {
namespace {

constexpr std::string_view kReceiptSuffix = ".receipt.json";

bool HasDotDotSegment(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The build information of the open binary `file`, already verified.
Result<BuildInformation> ReadBinaryBuildInformation(File file) {
  auto elf = ReadElfFile(std::move(file));
  if (!elf) return Fail(Wrap("image: missing Go build metadata: ", elf.error()));
  auto info = readBuildInformation(*elf);
  if (!info) return Fail(Wrap("image: missing Go build metadata: ", info.error()));
  return info;
}

}  // namespace

std::string ReleaseBinaryName(std::string_view arch) { return "plinthcove-linux-" + std::string(arch); }

Result<BinaryReceipt> ReadReleaseReceipt(const std::string& dir, std::string_view arch) {
  return ReadReceiptFile(JoinPath({dir, ReleaseBinaryName(arch) + std::string(kReceiptSuffix)}));
}

Result<std::string> ReleaseEntrypoint(const ImageConfiguration& config, std::string_view arch) {
  if (config.os != "linux" || config.architecture != arch) {
    return Fail("is for " + config.os + "/" + config.architecture);
  }
  if (config.entrypoint.empty()) return Fail("has no entrypoint");
  const std::string& entrypoint = config.entrypoint[0];
  // A final "/" or "/." asks the kernel for a directory.
  if (!entrypoint.starts_with('/') || JoinPath({entrypoint}) == "/" || entrypoint.ends_with('/') ||
      entrypoint.ends_with("/.")) {
    return Fail("entrypoint " + Quote(entrypoint) + " is not an absolute path to a file");
  }
  // The kernel resolves ".." after the symbolic links before it, where
  // cleaning drops it with the name before it: the file a runtime runs could
  // be another than the one the layers are searched for.
  if (HasDotDotSegment(entrypoint)) return Fail("entrypoint " + Quote(entrypoint) + " has a \"..\" segment");
  return JoinPath({entrypoint});
}

ContentFactory UnnamedContentFactory(const RunContext& ctx, LayerOutcome& outcome) {
  return [&ctx, &outcome]() -> Result<File> {
    auto file = CreateUnnamedTemporaryFile(ctx);
    if (!file) return Fail(file.error());
    outcome.content = std::make_shared<File>(std::move(*file));
    return outcome.content->Duplicate();
  };
}

Result<EntrypointBinary> VerifyEntrypointBinary(const std::vector<LayerOutcome>& layers, const std::string& entrypoint,
                                           std::string_view arch) {
  std::vector<LayerEffect> effects;
  for (const LayerOutcome& layer : layers) effects.push_back(layer.effect);
  const TargetState state = FoldLayerEffects(effects);
  if (state.kind != TargetKind::kRegular) return Fail(entrypoint + " " + DescribeTargetState(state));
  const std::shared_ptr<File>& content = layers[state.layer].content;
  if (!content) return Fail(entrypoint + " has no content");
  // A second descriptor of the same unnamed file, for the build information:
  // VerifyStaticFile takes the first and closes it.
  auto second = content->Duplicate();
  if (!second) return Fail(second.error());
  auto verified = VerifyStaticFile(std::move(*content), entrypoint, arch);
  if (!verified) return Fail(verified.error());
  auto build = ReadBinaryBuildInformation(File(second->ReleaseFd(), entrypoint));
  if (!build) return Fail(build.error());
  return EntrypointBinary{std::move(*verified), std::move(*build)};
}

}  // namespace image
