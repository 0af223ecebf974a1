// The module text of the Go build information, read through
// readBuildInformation from a small ELF file made for each input (the
// module text parser itself is internal to the reader).
//
// Input: a flags byte (bit 0: pointer form instead of inline, bit 1:
// big-endian pointers, bit 2: 4-byte pointers, bit 3: no section headers),
// the version text up to the first line feed, then the module text (a final
// line feed is added when missing, so that the framing is complete).
//
// Properties:
// - an empty version fails with "not a Go executable";
// - otherwise a failure is a parse failure naming a line that exists;
// - on success the result has one dependency per "dep" line, one setting per
//   "build" line and the last "path" line's text as main package path;
// - the result written again as module text (keys and values quoted as Go
//   string literals where they must be) reads back to the same result;
// - the release stamp of the last -ldflags setting: once a definition was
//   found there, the flags split, so a version defined after them (behind a
//   word that a dangling -X may take) replaces the version and keeps the
//   commit; without a -ldflags setting there is no stamp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "elf/go_build_info.h"
#include "elf_writer.h"
#include "fuzz_support.h"
#include "release/binary_verification.h"

namespace image::fuzzing {
namespace {

struct Shape {
  bool pointer_form = false;
  bool big_endian = false;
  bool small_pointers = false;
  bool no_section_headers = false;
};

std::string MakeElf(const Shape& shape, std::string_view version, std::string_view text) {
  const std::string framed = testing::FrameModuleText(text);
  const std::string blob =
      shape.pointer_form
          ? testing::PointerBuildInfoBlob(0x500000, version, framed, shape.small_pointers ? 4 : 8, shape.big_endian)
          : testing::InlineBuildInfoBlob(version, framed);
  testing::ElfRecipe recipe = testing::GoElfRecipe(blob);
  recipe.section_headers = !shape.no_section_headers;
  return testing::BuildElf(recipe);
}

Result<BuildInformation> Read(const Shape& shape, std::string_view version, std::string_view text) {
  static MemoryFile file("module-text-fuzz");
  file.Replace(MakeElf(shape, version, text));
  return readBuildInformation(file.path());
}

bool NeedsQuotes(std::string_view s) {
  return s.find_first_of(std::string_view(" \t\r\n\"`", 6)) != std::string_view::npos;
}

// A double-quoted Go string literal: printable ASCII as is (with \" and \\),
// every other byte as \xHH.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      AppendLowerHex(out, b, 2);
    }
  }
  return out + "\"";
}

std::string Columns(const ModuleRecord& m, bool three) {
  std::string out = m.path + "\t" + m.version;
  if (three || !m.checksum.empty()) out += "\t" + m.checksum;
  return out;
}

void WriteModule(std::string& out, std::string_view kind, const ModuleRecord& m) {
  out += std::string(kind) + "\t" + Columns(m, false) + "\n";
  if (m.replacement) out += "=>\t" + Columns(*m.replacement, true) + "\n";
}

std::string WriteModuleText(const BuildInformation& info) {
  std::string out;
  if (!info.mainPath.empty()) out += "path\t" + info.mainPath + "\n";
  const ModuleRecord& main = info.mainModule;
  if (!main.path.empty() || !main.version.empty() || !main.checksum.empty() || main.replacement) {
    WriteModule(out, "mod", main);
  }
  for (const ModuleRecord& dep : info.dependencies) WriteModule(out, "dep", dep);
  for (const auto& [key, value] : info.settings) {
    const bool quote_key = key.empty() || NeedsQuotes(key) || key.find('=') != std::string::npos ||
                           key[0] == '"' || key[0] == '`';
    const bool quote_value = NeedsQuotes(value) || value.starts_with('"') || value.starts_with('`');
    out += "build\t" + (quote_key ? GoQuote(key) : key) + "=" + (quote_value ? GoQuote(value) : value) + "\n";
  }
  return out;
}

bool SameModule(const ModuleRecord& a, const ModuleRecord& b) {
  if (a.path != b.path || a.version != b.version || a.checksum != b.checksum) return false;
  if ((a.replacement == nullptr) != (b.replacement == nullptr)) return false;
  return a.replacement == nullptr || SameModule(*a.replacement, *b.replacement);
}

bool SameInformation(const BuildInformation& a, const BuildInformation& b) {
  if (a.goVersion != b.goVersion || a.mainPath != b.mainPath || !SameModule(a.mainModule, b.mainModule) ||
      a.settings != b.settings || a.dependencies.size() != b.dependencies.size()) {
    return false;
  }
  for (size_t i = 0; i < a.dependencies.size(); ++i) {
    if (!SameModule(a.dependencies[i], b.dependencies[i])) return false;
  }
  return true;
}

void CheckCounts(const BuildInformation& info, std::string_view text) {
  size_t deps = 0;
  size_t builds = 0;
  std::string main_path;
  for (const std::string& line : SplitAll(text.substr(0, text.rfind('\n')), '\n')) {
    if (line.starts_with("dep\t")) ++deps;
    if (line.starts_with("build\t")) ++builds;
    if (line.starts_with("path\t")) main_path = line.substr(5);
  }
  Check(info.dependencies.size() == deps, "one dependency per dep line");
  Check(info.settings.size() == builds, "one setting per build line");
  Check(info.mainPath == main_path, "the last path line gives the main package path");
}

void CheckStamp(const BuildInformation& info) {
  const ReleaseStamp stamp = ReadReleaseStamp(info);
  BuildInformation later = info;
  std::string* ldflags = nullptr;
  for (auto& [key, value] : later.settings) {
    if (key == "-ldflags") ldflags = &value;
  }
  if (ldflags == nullptr) {
    Check(!stamp.version && !stamp.commit, "no stamp without -ldflags");
    return;
  }
  if (!stamp.version && !stamp.commit) return;
  *ldflags += " -s --X=example.com/plinthcove/internal/buildinfo.version=later";
  const ReleaseStamp again = ReadReleaseStamp(later);
  Check(again.version == "later", "a later definition replaces the version", *ldflags);
  Check(again.commit == stamp.commit, "a later version keeps the commit", *ldflags);
}

void Run(InputReader in) {
  const uint8_t flags = in.Byte();
  const Shape shape{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
  const std::string_view version = in.Piece('\n');
  std::string text(in.Rest());
  if (!text.ends_with('\n')) text += '\n';

  const Result<BuildInformation> info = Read(shape, version, text);
  if (!info) {
    const std::string& message = info.error().message;
    if (version.empty()) {
      Check(message.ends_with(": not a Go executable"), "an empty version is not Go", message);
      return;
    }
    constexpr std::string_view kLine = ": could not parse Go build info: line ";
    const size_t at = message.find(kLine);
    Check(at != std::string::npos, "only the module text can fail", message);
    const size_t line = std::stoul(message.substr(at + kLine.size()));
    Check(line >= 1 && line <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')),
          "the failing line exists", message);
    return;
  }
  Check(!version.empty() && info->goVersion == version, "the version is read as written");
  CheckCounts(*info, text);
  CheckStamp(*info);

  const std::string written = WriteModuleText(*info);
  const Result<BuildInformation> again = Read(Shape{}, version, written.empty() ? "\n" : written);
  Check(again.has_value(), "written module text reads", written);
  Check(SameInformation(*again, *info), "written module text reads back to the same information", written);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(image::fuzzing::InputReader(data, size));
  return 0;
}
