// A small ELF writer for tests: builds 32- or 64-bit files in either byte
// order with chosen program headers and sections, plus the Go build
// information blobs that the Go linker embeds, so that rare or broken shapes
// can be made on demand. Header fields can be overridden to corrupt a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace image::testing {

struct ElfSectionRecipe {
  std::string name;
  uint32_t type = 1;  // SHT_PROGBITS
  uint64_t flags = 0;
  uint64_t addr = 0;
  std::string data;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t entsize = 0;
  std::optional<uint64_t> offset;       // default: where the data is placed
  std::optional<uint64_t> size;         // default: data.size()
  std::optional<uint32_t> name_offset;  // default: the name's place in .shstrtab
};

/// A section with the given fields and defaults for the rest.
ElfSectionRecipe Section(std::string name, uint32_t type, uint64_t flags = 0, uint64_t addr = 0,
                       std::string data = {});
inline ElfSectionRecipe NullSection() { return Section("", 0); }

struct ElfSegmentRecipe {
  uint32_t type = 1;  // PT_LOAD
  uint32_t flags = 4;  // PF_R
  uint64_t vaddr = 0;           // with `section`: 0 means the section's address
  std::string data;             // placed in the file unless `section` is set
  int section = -1;             // cover this section (index into sections) instead
  std::optional<uint64_t> offset;
  std::optional<uint64_t> filesz;
  std::optional<uint64_t> memsz;
};

/// A program header with the given fields and defaults for the rest.
ElfSegmentRecipe Segment(uint32_t type, uint32_t flags, uint64_t vaddr = 0, std::string data = {});

struct ElfRecipe {
  bool is64 = true;
  bool big_endian = false;
  uint16_t type = 2;  // ET_EXEC
  uint16_t machine = 62;
  uint8_t ident_version = 1;
  std::optional<uint32_t> version;  // e_version; default ident_version
  std::vector<ElfSegmentRecipe> segments;
  std::vector<ElfSectionRecipe> sections;  // written as sections 1..n
  ElfSectionRecipe section0 = NullSection();  // the null section header
  bool section_headers = true;           // write section headers at all
  bool name_table = true;                // append ".shstrtab" as the last section
  std::optional<uint64_t> phoff, shoff;
  std::optional<uint16_t> phentsize, phnum, shentsize, shnum, shstrndx;
};

/// Where the writer put things, for tests that patch the bytes afterwards.
struct ElfLayout {
  uint64_t phoff = 0;
  uint64_t shoff = 0;
  std::vector<uint64_t> section_offsets;  // data offsets, index 0 = null section
};

/// Builds the file. Data is 16-byte aligned; the section header table comes last.
std::string BuildElf(const ElfRecipe& recipe, ElfLayout* layout = nullptr);

/// Writes `value` as `width` bytes at `offset` of `bytes` in the given order.
void PatchField(std::string& bytes, uint64_t offset, uint64_t value, int width,
                bool big_endian = false);

/// Module text framed as the Go linker frames it (16 bytes before and after).
std::string FrameModuleText(std::string_view text);

/// The Go build information block in the inline form: the 32-byte header, then
/// the version and module text each as an unsigned LEB128 length and bytes.
std::string InlineBuildInfoBlob(std::string_view version, std::string_view modules);

/// The pointer form for a block placed at virtual address `base`: the header
/// points at two string headers that follow it, and these at the texts.
std::string PointerBuildInfoBlob(uint64_t base, std::string_view version,
                                 std::string_view modules, int pointer_size, bool big_endian);

/// Unsigned LEB128 encoding of `v`.
std::string Uvarint(uint64_t v);

/// A 64-bit little-endian x86-64 executable with a ".go.buildinfo" section
/// at 0x500000 holding `blob`, covered by a writable PT_LOAD segment.
ElfRecipe GoElfRecipe(std::string blob, uint16_t machine = 62);

/// Module text (unframed) with the given "build" settings lines
/// ("CGO_ENABLED=0", ...), after a path and a mod line.
std::string ModuleTextWithSettings(const std::vector<std::string>& settings);

/// The data of a dynamic section holding exactly `entries`, each pair a
/// (d_tag, d_val) entry of the class's word size, in the given order. Nothing
/// is added: a DT_NULL (0, 0) is there only where `entries` lists one.
std::string DynamicEntries(const std::vector<std::pair<uint64_t, uint64_t>>& entries, bool is64,
                           bool big_endian);

}  // namespace image::testing
