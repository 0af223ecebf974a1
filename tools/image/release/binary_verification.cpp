/*
 * Verifies that a release binary is a static Go executable for Linux, and that a stored receipt
 * describes it. Verification runs through VerifyStaticFile, which reads the ELF structure and
 * hands it to VerifyElf for the checks, the receipt and the stamp. VerifyArtifact reads the stored
 * receipt first, verifies the binary by path and passes both to VerifyAgainstReceipt; VerifyStatic
 * returns the new receipt without the stamp. The first failed check ends the work with its error.
 */
#include "release/binary_verification.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "elf/elf_file.h"
#include "elf/go_build_info.h"
#include "release/release_build.h"
#include "sys/file_hash.h"
#include "sys/file_system.h"

namespace image {
namespace {

// Pairs a Go architecture name with its ELF machine number. A name without a row in the table is
// refused before the binary's own machine is looked at.
struct ArchEntry {
  std::string_view name;
  uint16_t machine;
};
constexpr ArchEntry kArchitectures[] = {
    {"amd64", kEmX86_64},
    {"arm64", kEmAarch64},
};

// The bytes that separate the words of a flag list.
bool IsFlagBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of a flag list as the go command splits -ldflags (see
// ReadReleaseStamp); nullopt for an unterminated quote.
std::optional<std::vector<std::string_view>> SplitFlagWords(std::string_view text) {
  // The words are views into `text`. For example, -s -X 'a=b c' gives "-s", "-X" and "a=b c".
  std::vector<std::string_view> words;
  size_t at = 0;
  for (;;) {
    while (at < text.size() && IsFlagBlank(text[at])) ++at;
    if (at == text.size()) return words;
    if (text[at] == '\'' || text[at] == '"') {
      // Only the same kind of quote closes the word, so a double quote between single quotes is an
      // ordinary byte. An empty pair still counts as a word.
      const size_t close = text.find(text[at], at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      words.push_back(text.substr(at + 1, close - at - 1));
      // No blank is needed after the closing quote: 'a'b gives the two words "a" and "b".
      at = close + 1;
      continue;
    }
    const size_t begin = at;
    while (at < text.size() && !IsFlagBlank(text[at])) ++at;
    words.push_back(text.substr(begin, at - begin));
  }
}

// The stamp that the linker flags `ldflags` define.
ReleaseStamp StampOfLinkerFlags(std::string_view ldflags) {
  ReleaseStamp stamp;
  const auto words = SplitFlagWords(ldflags);
  if (!words) return stamp;
  // The final dot belongs to the prefix, so what follows it is the bare variable name that is
  // compared below.
  const std::string package = std::string(releasedModulePath) + "/internal/buildinfo.";
  for (size_t i = 0; i < words->size(); ++i) {
    const std::string_view word = (*words)[i];
    std::string_view definition;
    if (word == "-X" || word == "--X") {
      // The flag takes the next word as its argument, whatever it holds.
      if (++i == words->size()) break;
      definition = (*words)[i];
    } else if (word.starts_with("-X=")) {
      definition = word.substr(3);
    } else if (word.starts_with("--X=")) {
      definition = word.substr(4);
    } else {
      continue;
    }
    // Splitting at the first "=" lets the value hold more of them: "name=a=b" has the value "a=b".
    const size_t equals = definition.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = definition.substr(0, equals);
    const std::string_view value = definition.substr(equals + 1);
    if (!name.starts_with(package)) continue;
    if (name.substr(package.size()) == "version") {
      // Assigning each time makes the last definition win. An empty value still sets the optional,
      // so VerifyAgainstReceipt compares it, whereas an absent definition is not compared.
      stamp.version = std::string(value);
    } else if (name.substr(package.size()) == "commit") {
      stamp.commit = std::string(value);
    }
  }
  return stamp;
}

// The checks of VerifyStaticFile on the ELF structure `elf`, read under
// `name`; closes its file.
Result<VerifiedBinary> VerifyElf(ElfFile& elf, std::string_view name, std::string_view wantArch) {
  const ArchEntry* arch = nullptr;
  for (const ArchEntry& a : kArchitectures) {
    if (a.name == wantArch) arch = &a;
  }
  if (arch == nullptr) return Fail("image: unsupported expected architecture " + Quote(wantArch));

  if (elf.machine != arch->machine) {
    return Fail("image: ELF machine is " + MachineName(elf.machine) + ", want " +
                MachineName(arch->machine));
  }
  // This header names the dynamic loader that the kernel would start; a scratch image brings no
  // loader, so such a program could not run there.
  for (const ElfProgramHeader& p : elf.programs) {
    if (p.type == kPtInterp) return Fail("image: PT_INTERP is forbidden in a scratch binary");
  }
  auto libraries = neededLibraries(elf);
  if (!libraries) return Fail(Wrap("image: inspect imported libraries: ", libraries.error()));
  // Sorting makes the error text independent of the order in which the binary lists its libraries.
  std::sort(libraries->begin(), libraries->end());
  if (!libraries->empty()) {
    return Fail("image: dynamically imported libraries are forbidden: " + JoinStrings(*libraries, ", "));
  }

  // The build information and the digest come from the open file, never
  // from a path again: a file put in its place meanwhile must not lend its
  // bytes to a receipt of what was checked.
  auto info = readBuildInformation(elf);
  if (!info) return Fail(Wrap("image: missing Go build metadata: ", info.error()));

  auto digest = Sha256File(elf.file);
  if (!digest) return Fail(Wrap("image: hash binary: ", digest.error()));
  if (auto closed = elf.file.Close(); !closed) return Fail(Wrap("image: hash binary: ", closed.error()));

  VerifiedBinary verified;
  BinaryReceipt& receipt = verified.receipt;
  receipt.Path = std::string(name);
  // The target starts as the wanted one and the commit as "unknown"; a recorded setting replaces
  // them in the loop below. The interpreter and library fields are not set, because binaries with
  // either have been refused above.
  receipt.GOOS = "linux";
  receipt.GOARCH = std::string(wantArch);
  receipt.GitCommit = "unknown";
  receipt.GoVersion = info->goVersion;
  receipt.SHA256 = std::move(*digest);
  // Tells a missing CGO_ENABLED from one that is off; both would leave CGOEnabled false, but only
  // a declared setting is accepted.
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
  verified.stamp = ReadReleaseStamp(*info);
  return verified;
}

// VerifyStatic, with the stamp.
Result<VerifiedBinary> VerifyStaticPath(const std::string& path, std::string_view wantArch) {
  auto file = File::Open(path);
  if (!file) return Fail(Wrap("image: open ELF " + path + ": ", file.error()));
  return VerifyStaticFile(std::move(*file), path, wantArch);
}

}  // namespace

ReleaseStamp ReadReleaseStamp(const BuildInformation& info) {
  const std::string* ldflags = nullptr;
  for (const auto& [key, value] : info.settings) {
    // The pointer is overwritten by each match, so the last setting is used; it points into `info`
    // and nothing is copied until the stamp is built.
    if (key == "-ldflags") ldflags = &value;
  }
  if (ldflags == nullptr) return {};
  return StampOfLinkerFlags(*ldflags);
}

Result<VerifiedBinary> VerifyStaticFile(File file, std::string_view name, std::string_view wantArch) {
  // Under `name`, the file's own errors and those of the build information name it.
  auto elf = ReadElfFile(File(file.ReleaseFd(), std::string(name)));
  if (!elf) return Fail(Wrap("image: open ELF " + std::string(name) + ": ", elf.error()));
  return VerifyElf(*elf, name, wantArch);
}

Result<BinaryReceipt> VerifyStatic(const std::string& path, std::string_view wantArch) {
  auto verified = VerifyStaticPath(path, wantArch);
  if (!verified) return Fail(verified.error());
  return std::move(verified->receipt);
}

Result<void> VerifyAgainstReceipt(const BinaryReceipt& expected, const VerifiedBinary& actual,
                                  std::string_view name, std::string_view wantCommit) {
  if (expected.Path != name) {
    return Fail("image: receipt path " + Quote(expected.Path) + " does not match " + Quote(name));
  }
  if (expected.GitCommit != wantCommit) {
    return Fail("image: receipt commit " + Quote(expected.GitCommit) + " does not match " +
                Quote(wantCommit));
  }
  // No wanted version is passed in, so the receipt's version must merely be present, and equal to
  // the stamp where there is one.
  if (expected.Version.empty()) return Fail("image: receipt version is empty");
  const ReleaseStamp& stamp = actual.stamp;
  if (stamp.version && expected.Version != *stamp.version) {
    return Fail("image: receipt version " + Quote(expected.Version) + " does not match " +
                Quote(*stamp.version) + " stamped in the binary");
  }
  // The receipt's commit already equals `wantCommit` here, so a stamped commit has to equal it
  // too.
  if (stamp.commit && expected.GitCommit != *stamp.commit) {
    return Fail("image: receipt commit " + Quote(expected.GitCommit) + " does not match " +
                Quote(*stamp.commit) + " stamped in the binary");
  }
  const BinaryReceipt& binary = actual.receipt;
  // The digests are compared as text, so the case of the hex digits counts.
  if (expected.SHA256 != binary.SHA256) {
    return Fail("image: binary SHA-256 is " + binary.SHA256 + ", receipt requires " + expected.SHA256);
  }
  // The verified binary imports no libraries, so the receipt must list none either.
  if (expected.GOOS != binary.GOOS || expected.GOARCH != binary.GOARCH ||
      expected.GoVersion != binary.GoVersion || expected.CGOEnabled != binary.CGOEnabled ||
      expected.HasELFInterpreter != binary.HasELFInterpreter || !expected.ImportedLibraries.empty()) {
    return Fail("image: receipt metadata does not match verified binary");
  }
  return Ok();
}

Result<void> VerifyArtifact(const std::string& binaryPath, const std::string& receiptPath,
                            std::string_view wantArch, std::string_view wantCommit) {
  auto expected = ReadReceiptFile(receiptPath);
  if (!expected) return Fail(expected.error());
  auto actual = VerifyStaticPath(binaryPath, wantArch);
  if (!actual) return Fail(actual.error());
  // The receipt states a bare file name: a binary at "dist/app" is compared as "app", whichever
  // directory it lies in.
  return VerifyAgainstReceipt(*expected, *actual, BaseName(binaryPath), wantCommit);
}

}  // namespace image
