#include "release/binary_verification.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "elf/elf_file.h"
#include "elf/go_build_info.h"
#include "sys/file_hash.h"
#include "sys/file_system.h"

namespace image {
namespace {

// A receipt is about 400 bytes; a file longer than this is not one, and is
// not read into memory to find that out.
constexpr uint64_t kMaxReceiptSize = 16 * 1024 * 1024;

struct ArchEntry {
  std::string_view name;
  uint16_t machine;
};
constexpr ArchEntry kArchitectures[] = {
    {"amd64", kEmX86_64},
    {"arm64", kEmAarch64},
};

}  // namespace

Result<BinaryReceipt> VerifyStatic(const std::string& path, std::string_view wantArch) {
  auto elf = openElfFile(path);
  if (!elf) return Fail(Wrap("image: open ELF " + path + ": ", elf.error()));

  const ArchEntry* arch = nullptr;
  for (const ArchEntry& a : kArchitectures) {
    if (a.name == wantArch) arch = &a;
  }
  if (arch == nullptr) return Fail("image: unsupported expected architecture " + Quote(wantArch));

  if (elf->machine != arch->machine) {
    return Fail("image: ELF machine is " + MachineName(elf->machine) + ", want " +
                MachineName(arch->machine));
  }
  for (const ElfProgramHeader& p : elf->programs) {
    if (p.type == kPtInterp) return Fail("image: PT_INTERP is forbidden in a scratch binary");
  }
  auto libraries = neededLibraries(*elf);
  if (!libraries) return Fail(Wrap("image: inspect imported libraries: ", libraries.error()));
  std::sort(libraries->begin(), libraries->end());
  if (!libraries->empty()) {
    return Fail("image: dynamically imported libraries are forbidden: " + JoinStrings(*libraries, ", "));
  }

  // The build information and the digest come from the file opened above,
  // never from the path again: a file put in its place meanwhile must not
  // lend its bytes to a receipt of what was checked.
  auto info = readBuildInformation(*elf);
  if (!info) return Fail(Wrap("image: missing Go build metadata: ", info.error()));

  auto digest = Sha256File(elf->file);
  if (!digest) return Fail(Wrap("image: hash binary: ", digest.error()));
  if (auto closed = elf->file.Close(); !closed) return Fail(Wrap("image: hash binary: ", closed.error()));

  BinaryReceipt receipt;
  receipt.Path = path;
  receipt.GOOS = "linux";
  receipt.GOARCH = std::string(wantArch);
  receipt.GitCommit = "unknown";
  receipt.GoVersion = info->goVersion;
  receipt.SHA256 = std::move(*digest);
  bool cgo_declared = false;
  for (const auto& [key, value] : info->settings) {
    if (key == "GOOS") {
      receipt.GOOS = value;
    } else if (key == "GOARCH") {
      receipt.GOARCH = value;
    } else if (key == "CGO_ENABLED") {
      receipt.CGOEnabled = value == "1";
      cgo_declared = true;
    } else if (key == "vcs.revision") {
      receipt.GitCommit = value;
    }
  }
  if (!cgo_declared) return Fail("image: Go build metadata does not declare CGO_ENABLED");
  if (receipt.CGOEnabled) return Fail("image: CGO_ENABLED=true is forbidden");
  if (receipt.GOOS != "linux" || receipt.GOARCH != wantArch) {
    return Fail("image: Go build target is " + receipt.GOOS + "/" + receipt.GOARCH +
                ", want linux/" + std::string(wantArch));
  }
  return receipt;
}

Result<void> VerifyArtifact(const std::string& binaryPath, const std::string& receiptPath,
                            std::string_view wantArch, std::string_view wantCommit) {
  auto data = ReadFile(receiptPath, {.max_size = kMaxReceiptSize, .accept_pipe = true});
  if (!data) return Fail(Wrap("image: read artifact receipt: ", data.error()));
  auto expected = DecodeReceipt(*data);
  if (!expected) return Fail(Wrap("image: decode artifact receipt: ", expected.error()));

  auto actual = VerifyStatic(binaryPath, wantArch);
  if (!actual) return Fail(actual.error());

  std::string name = BaseName(binaryPath);
  if (expected->Path != name) {
    return Fail("image: receipt path " + Quote(expected->Path) + " does not match " + Quote(name));
  }
  if (expected->GitCommit != wantCommit) {
    return Fail("image: receipt commit " + Quote(expected->GitCommit) + " does not match " +
                Quote(wantCommit));
  }
  if (expected->Version.empty()) return Fail("image: receipt version is empty");
  if (expected->SHA256 != actual->SHA256) {
    return Fail("image: binary SHA-256 is " + actual->SHA256 + ", receipt requires " +
                expected->SHA256);
  }
  if (expected->GOOS != actual->GOOS || expected->GOARCH != actual->GOARCH ||
      expected->GoVersion != actual->GoVersion || expected->CGOEnabled != actual->CGOEnabled ||
      expected->HasELFInterpreter != actual->HasELFInterpreter ||
      !expected->ImportedLibraries.empty()) {
    return Fail("image: receipt metadata does not match verified binary");
  }
  return Ok();
}

}  // namespace image
