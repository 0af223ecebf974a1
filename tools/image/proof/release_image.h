// The steps that proving a published release and signing one share: the
// receipts of the release's binaries, what a platform image's configuration
// must say, and the binary that the image's layers leave at its entrypoint,
// verified as a release binary.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/run_context.h"
#include "elf/go_build_info.h"
#include "oci/oci_layer.h"
#include "oci/oci_layout.h"
#include "release/binary_verification.h"
#include "release/receipt.h"
#include "sys/file_system.h"

namespace image {

/// The release's platforms: linux and these architectures.
inline constexpr std::string_view kReleaseArchitectures[] = {"amd64", "arm64"};

/// The file name of the release binary of `arch`, as its receipt states it:
/// "plinthcove-linux-<arch>".
std::string ReleaseBinaryName(std::string_view arch);

/// Reads the receipt of the release binary of `arch` from `dir`:
/// "<dir>/plinthcove-linux-<arch>.receipt.json". Errors: ReadReceiptFile's.
Result<BinaryReceipt> ReadReleaseReceipt(const std::string& dir, std::string_view arch);

/// The entrypoint of a release image of linux/`arch` whose configuration is
/// `config`, cleaned: the configuration must be for that platform and its
/// entrypoint's first element an absolute path to a file, with no ".."
/// segment. Errors, for the caller to name the configuration: "is for
/// <os>/<architecture>", "has no entrypoint", "entrypoint %q is not an
/// absolute path to a file", "entrypoint %q has a \"..\" segment".
Result<std::string> ReleaseEntrypoint(const ImageConfiguration& config, std::string_view arch);

/// What one layer left at the entrypoint: the layer reader's account of it
/// and, when that is a regular file, its content in an unnamed temporary
/// file.
struct LayerOutcome {
  LayerEffect effect;
  std::shared_ptr<File> content;
};

/// The content factory of a layer scan for `outcome`: each call makes an
/// unnamed temporary file (CreateUnnamedTemporaryFile), holds it in
/// `outcome.content` and returns a second File over it for the scan to write.
ContentFactory UnnamedContentFactory(const RunContext& ctx, LayerOutcome& outcome);

/// A release binary found at an image's entrypoint and verified statically.
struct EntrypointBinary {
  VerifiedBinary verified;  // VerifyStaticFile's account (receipt.SHA256: the binary's)
  BuildInformation build;   // the Go build information it carries
};

/// The file that `layers` (one per layer, in manifest order) leave at
/// `entrypoint`, verified by VerifyStaticFile for `arch` under the name
/// `entrypoint`, with its build information. The layers' content files are
/// consumed. Errors: "<entrypoint> <DescribeTargetState's phrase>" when the
/// layers leave no regular file there, "<entrypoint> has no content",
/// VerifyStaticFile's, and "image: missing Go build metadata: ..." should
/// the build information not read a second time.
Result<EntrypointBinary> VerifyEntrypointBinary(const std::vector<LayerOutcome>& layers, const std::string& entrypoint,
                                           std::string_view arch);

}  // namespace image
