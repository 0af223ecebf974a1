// The ELF reader, the needed-library list, the Go build information reader
// and VerifyStatic, on the input as the content of an in-memory file opened
// by path.
//
// Properties:
// - a file that reads as ELF has tables that fit in it (every program and
//   section header was read from the file), and each section's name, as
//   listed, is the name that NameIs confirms;
// - needed library names hold no NUL and stay within the memory bound;
// - build information is read only from a file that reads as ELF, and has a
//   version; a failure names the path;
// - VerifyStatic accepts only an ELF file of the wanted machine without
//   PT_INTERP or needed libraries and with build information; its receipt
//   describes the input: SHA-256 of the bytes, the wanted architecture,
//   linux, no cgo, the build information's version and revision (or
//   "unknown"), the path as given; every refusal begins with "image: ".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "elf/elf_file.h"
#include "elf/go_build_info.h"
#include "fuzz_support.h"
#include "release/binary_verification.h"

namespace image::fuzzing {
namespace {

void CheckElf(const ElfFile& elf, size_t size) {
  const bool is64 = elf.elf_class == ElfClass::k64;
  Check(elf.file_size == size, "the file size is the input's");
  Check(elf.programs.size() * (is64 ? 56 : 32) <= size, "program headers fit in the file");
  Check(elf.sections.size() * (is64 ? 64 : 40) <= size, "section headers fit in the file");
  for (size_t i = 0; i < elf.sections.size(); ++i) {
    const ElfSection section = elf.sections[i];
    Check(section.name.find('\0') == std::string::npos, "section names hold no NUL");
    Check(elf.sections.NameIs(i, section.name), "NameIs confirms the listed name", section.name);
    if (!section.name.empty()) {
      Check(!elf.sections.NameIs(i, section.name + "x"), "NameIs refuses a longer name", section.name);
    }
  }
}

void CheckLibraries(const Result<std::vector<std::string>>& libraries) {
  if (!libraries) return;
  uint64_t cost = 0;
  for (const std::string& name : *libraries) {
    Check(name.find('\0') == std::string::npos, "library names hold no NUL");
    cost += name.size() + sizeof(std::string);
  }
  Check(cost <= kReadPieceSize, "library names stay within the memory bound");
}

void CheckReceipt(const BinaryReceipt& receipt, std::string_view arch, std::string_view input,
                  const std::string& path, const Result<ElfFile>& elf,
                  const Result<std::vector<std::string>>& libraries, const Result<BuildInformation>& info) {
  Check(elf.has_value(), "an accepted binary reads as ELF");
  Check(elf->machine == (arch == "amd64" ? kEmX86_64 : kEmAarch64), "an accepted binary has the wanted machine");
  for (const ElfProgramHeader& p : elf->programs) Check(p.type != kPtInterp, "an accepted binary has no PT_INTERP");
  Check(libraries.has_value() && libraries->empty(), "an accepted binary needs no library");
  Check(info.has_value(), "an accepted binary has build information");

  std::string revision = "unknown";
  for (const auto& [key, value] : info->settings) {
    if (key == "vcs.revision") revision = value;
  }
  Check(receipt.Path == path, "receipt path");
  Check(receipt.GOOS == "linux" && receipt.GOARCH == arch, "receipt target");
  Check(receipt.GitCommit == revision, "receipt commit");
  Check(receipt.GoVersion == info->goVersion, "receipt Go version");
  Check(receipt.Version.empty(), "receipt version is left to the build");
  Check(!receipt.CGOEnabled && !receipt.HasELFInterpreter && receipt.ImportedLibraries.empty(),
        "receipt of a static binary");
  Check(receipt.SHA256 == Sha256Hex(input), "receipt digest is the input's");
}

void Run(std::string_view input) {
  static MemoryFile file("elf-fuzz");
  file.Replace(input);
  const std::string& path = file.path();

  const Result<ElfFile> elf = openElfFile(path);
  Result<std::vector<std::string>> libraries = Fail("not read");
  if (elf) {
    CheckElf(*elf, input.size());
    libraries = neededLibraries(*elf);
    CheckLibraries(libraries);
  }

  const Result<BuildInformation> info = readBuildInformation(path);
  if (info) {
    Check(elf.has_value(), "build information is read only from an ELF file");
    Check(!info->goVersion.empty(), "build information has a version");
  } else {
    const std::string& message = info.error().message;
    Check(message.starts_with("could not read Go build info from " + path + ": ") ||
              message.starts_with("could not read Go build info: "),
          "build information failure", message);
  }

  // The architecture of the file's machine; another one only meets the
  // machine check.
  const std::string_view arch = elf && elf->machine == kEmAarch64 ? "arm64" : "amd64";
  const Result<BinaryReceipt> receipt = VerifyStatic(path, arch);
  if (receipt) {
    CheckReceipt(*receipt, arch, input, path, elf, libraries, info);
  } else {
    Check(receipt.error().message.starts_with("image: "), "refusals begin with image:", receipt.error().message);
  }
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
