/*
 * Builds ELF images in memory from a recipe, along with the Go build information, module text and
 * dynamic entries that go into their sections. BuildElf works front to back: it reserves the ELF
 * header and program header table, appends section data, segment data and the section header
 * table, then fills in the reserved headers from the offsets it has gathered. The optional
 * overrides in a recipe change only the numbers written to headers; the data stays where the
 * default layout puts it. Fixed-width numbers are encoded by PatchField in the chosen byte order.
 */
#include "elf_writer.h"

#include <algorithm>

namespace image::testing {
namespace {

// Grows a byte string by appending fields in one byte order. Padding is zero, since resize fills
// with zero bytes.
class Out {
 public:
  explicit Out(bool big_endian) : big_endian_(big_endian) {}
  void Put(uint64_t v, int width) {
    size_t at = bytes.size();
    bytes.resize(at + static_cast<size_t>(width));
    PatchField(bytes, at, v, width, big_endian_);
  }
  // Rounds the size up to a multiple of a: with a = 16, 120 bytes become 128, and 128 stay 128.
  void Align(size_t a) { bytes.resize((bytes.size() + a - 1) / a * a); }
  std::string bytes;

 private:
  bool big_endian_;
};

}  // namespace

// Leaves offset, size and name_offset unset, so BuildElf derives them unless the caller sets them
// on the result.
ElfSectionRecipe Section(std::string name, uint32_t type, uint64_t flags, uint64_t addr,
                       std::string data) {
  ElfSectionRecipe s;
  s.name = std::move(name);
  s.type = type;
  s.flags = flags;
  s.addr = addr;
  s.data = std::move(data);
  return s;
}

ElfSegmentRecipe Segment(uint32_t type, uint32_t flags, uint64_t vaddr, std::string data) {
  ElfSegmentRecipe p;
  p.type = type;
  p.flags = flags;
  p.vaddr = vaddr;
  p.data = std::move(data);
  return p;
}

// Overwrites in place and never grows the string, so offset + width must not pass its end. Value
// bits above the width are dropped. For width 4 the shifts run 24, 16, 8, 0 in big-endian order
// and 0, 8, 16, 24 in little-endian order.
void PatchField(std::string& bytes, uint64_t offset, uint64_t value, int width, bool big_endian) {
  for (int i = 0; i < width; ++i) {
    int shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
    bytes[static_cast<size_t>(offset) + static_cast<size_t>(i)] =
        static_cast<char>((value >> shift) & 0xff);
  }
}

std::string BuildElf(const ElfRecipe& recipe, ElfLayout* layout) {
  const int word = recipe.is64 ? 8 : 4;
  const uint64_t ehsize = recipe.is64 ? 64 : 52;
  const uint64_t phentsize = recipe.is64 ? 56 : 32;
  const uint64_t shentsize = recipe.is64 ? 64 : 40;

  std::vector<ElfSectionRecipe> sections;
  // The null section goes in front, so index i of recipe.sections becomes section i + 1 of the
  // file.
  sections.push_back(recipe.section0);
  for (const ElfSectionRecipe& s : recipe.sections) sections.push_back(s);
  // The leading NUL makes offset 0 the empty name. Sections ".text" and ".go.buildinfo" then have
  // their names at 1 and 7, and ".shstrtab" follows at 21.
  std::string names(1, '\0');
  size_t names_index = 0;
  if (recipe.name_table) {
    names_index = sections.size();
    sections.push_back(Section(".shstrtab", 3));
  }
  std::vector<uint32_t> name_offsets;
  for (const ElfSectionRecipe& s : sections) {
    if (s.name.empty()) {
      name_offsets.push_back(0);
      continue;
    }
    name_offsets.push_back(static_cast<uint32_t>(names.size()));
    names += s.name;
    names += '\0';
  }
  // Filled in only after the loop, because the table also holds its own name.
  if (recipe.name_table) sections[names_index].data = names;

  Out out(recipe.big_endian);
  out.bytes.resize(ehsize);
  // Without segments there is no program header table, and e_phoff is 0 by default.
  const uint64_t phoff = recipe.segments.empty() ? 0 : ehsize;
  out.bytes.resize(ehsize + phentsize * recipe.segments.size());

  std::vector<uint64_t> data_offsets;
  for (const ElfSectionRecipe& s : sections) {
    out.Align(16);
    data_offsets.push_back(out.bytes.size());
    out.bytes += s.data;
  }
  std::vector<uint64_t> segment_offsets;
  for (const ElfSegmentRecipe& p : recipe.segments) {
    out.Align(16);
    segment_offsets.push_back(out.bytes.size());
    out.bytes += p.data;
  }
  out.Align(16);
  const uint64_t shoff = recipe.section_headers ? out.bytes.size() : 0;
  if (recipe.section_headers) {
    for (size_t i = 0; i < sections.size(); ++i) {
      const ElfSectionRecipe& s = sections[i];
      // The null section has an entry in data_offsets to keep the indices in step, but its header
      // says 0 unless overridden.
      uint64_t offset = s.offset.value_or(i == 0 ? 0 : data_offsets[i]);
      uint64_t size = s.size.value_or(s.data.size());
      out.Put(s.name_offset.value_or(name_offsets[i]), 4);
      out.Put(s.type, 4);
      out.Put(s.flags, word);
      out.Put(s.addr, word);
      out.Put(offset, word);
      out.Put(size, word);
      out.Put(s.link, 4);
      out.Put(s.info, 4);
      out.Put(1, word);
      out.Put(s.entsize, word);
    }
  }

  // Program headers.
  for (size_t i = 0; i < recipe.segments.size(); ++i) {
    const ElfSegmentRecipe& p = recipe.segments[i];
    uint64_t offset = segment_offsets[i];
    uint64_t filesz = p.data.size();
    uint64_t vaddr = p.vaddr;
    // A segment that covers a section takes that section's file range; the + 1 skips the null
    // section.
    if (p.section >= 0) {
      size_t k = static_cast<size_t>(p.section) + 1;
      offset = data_offsets[k];
      filesz = sections[k].data.size();
      if (vaddr == 0) vaddr = sections[k].addr;
    }
    offset = p.offset.value_or(offset);
    filesz = p.filesz.value_or(filesz);
    // Defaults to the file size after its override, so overriding filesz alone changes both
    // fields.
    uint64_t memsz = p.memsz.value_or(filesz);
    std::string h;
    Out ph(recipe.big_endian);
    // The classes order the fields differently: p_flags comes second in a 64-bit header but second
    // to last in a 32-bit one. The repeated vaddr fills p_vaddr and p_paddr.
    if (recipe.is64) {
      ph.Put(p.type, 4);
      ph.Put(p.flags, 4);
      ph.Put(offset, 8);
      ph.Put(vaddr, 8);
      ph.Put(vaddr, 8);
      ph.Put(filesz, 8);
      ph.Put(memsz, 8);
      ph.Put(0x1000, 8);
    } else {
      ph.Put(p.type, 4);
      ph.Put(offset, 4);
      ph.Put(vaddr, 4);
      ph.Put(vaddr, 4);
      ph.Put(filesz, 4);
      ph.Put(memsz, 4);
      ph.Put(p.flags, 4);
      ph.Put(0x1000, 4);
    }
    // The table lies before the data, so each header is built apart and copied over the bytes
    // reserved for it.
    std::copy(ph.bytes.begin(), ph.bytes.end(),
              out.bytes.begin() + static_cast<std::ptrdiff_t>(phoff + i * phentsize));
  }

  // ELF header.
  std::string& b = out.bytes;
  // Fields not set below, such as e_entry and e_flags, keep the zeros of the first resize.
  b[0] = 0x7f;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[4] = recipe.is64 ? 2 : 1;
  b[5] = recipe.big_endian ? 2 : 1;
  b[6] = static_cast<char>(recipe.ident_version);
  const bool be = recipe.big_endian;
  PatchField(b, 16, recipe.type, 2, be);
  PatchField(b, 18, recipe.machine, 2, be);
  PatchField(b, 20, recipe.version.value_or(recipe.ident_version), 4, be);
  const uint16_t shnum = recipe.section_headers ? static_cast<uint16_t>(sections.size()) : 0;
  const uint16_t shstrndx = recipe.section_headers ? static_cast<uint16_t>(names_index) : 0;
  uint64_t at = recipe.is64 ? 32 : 28;  // e_phoff
  PatchField(b, at, recipe.phoff.value_or(phoff), word, be);
  PatchField(b, at + static_cast<uint64_t>(word), recipe.shoff.value_or(shoff), word, be);
  at = recipe.is64 ? 52 : 40;  // e_ehsize
  PatchField(b, at, ehsize, 2, be);
  PatchField(b, at + 2, recipe.phentsize.value_or(static_cast<uint16_t>(phentsize)), 2, be);
  PatchField(b, at + 4, recipe.phnum.value_or(static_cast<uint16_t>(recipe.segments.size())), 2, be);
  PatchField(b, at + 6, recipe.shentsize.value_or(static_cast<uint16_t>(shentsize)), 2, be);
  PatchField(b, at + 8, recipe.shnum.value_or(shnum), 2, be);
  PatchField(b, at + 10, recipe.shstrndx.value_or(shstrndx), 2, be);

  // Reports the real positions rather than the overrides, so a test can still find a table whose
  // header field it has corrupted.
  if (layout != nullptr) {
    layout->phoff = phoff;
    layout->shoff = shoff;
    layout->section_offsets = data_offsets;
  }
  return b;
}

// Emits seven bits per byte, lowest first, with the top bit set on each byte but the last: 300
// becomes 0xac 0x02, and 0 becomes one zero byte.
std::string Uvarint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// The blob builders below store module text as given, so a caller that wants the frame must add it
// first.
std::string FrameModuleText(std::string_view text) {
  return std::string("0123456789abcdef") + std::string(text) + "fedcba9876543210";
}

namespace {
// Byte 14 is the pointer size and byte 15 the flags, where 2 marks the inline form and 1
// big-endian pointers. The rest up to byte 32 is zero.
std::string BlobHeader(int pointer_size, unsigned char flags) {
  std::string h("\xff Go buildinf:", 14);
  h += static_cast<char>(pointer_size);
  h += static_cast<char>(flags);
  h.resize(32);
  return h;
}
}  // namespace

std::string InlineBuildInfoBlob(std::string_view version, std::string_view modules) {
  std::string blob = BlobHeader(8, 2);
  blob += Uvarint(version.size());
  blob += version;
  blob += Uvarint(modules.size());
  blob += modules;
  return blob;
}

// The addresses hold only if the blob is really placed at base. With base 0x500000, 8-byte
// pointers and the version "go1.22.3", the string headers are at 0x500020 and 0x500030, the
// version text at 0x500040 and the module text at 0x500048.
std::string PointerBuildInfoBlob(uint64_t base, std::string_view version, std::string_view modules,
                                 int pointer_size, bool big_endian) {
  std::string blob = BlobHeader(pointer_size, big_endian ? 1 : 0);
  const uint64_t p = static_cast<uint64_t>(pointer_size);
  const uint64_t version_header = base + 32;
  const uint64_t modules_header = version_header + 2 * p;
  const uint64_t version_text = modules_header + 2 * p;
  const uint64_t modules_text = version_text + version.size();
  blob.resize(32 + 4 * p);
  PatchField(blob, 16, version_header, pointer_size, big_endian);
  PatchField(blob, 16 + p, modules_header, pointer_size, big_endian);
  PatchField(blob, 32, version_text, pointer_size, big_endian);
  PatchField(blob, 32 + p, version.size(), pointer_size, big_endian);
  PatchField(blob, 32 + 2 * p, modules_text, pointer_size, big_endian);
  PatchField(blob, 32 + 3 * p, modules.size(), pointer_size, big_endian);
  blob += version;
  blob += modules;
  return blob;
}

// The segments name sections 0 and 1 of the recipe and leave vaddr 0, so BuildElf gives them the
// sections' addresses. A pointer-form blob therefore needs base 0x500000.
ElfRecipe GoElfRecipe(std::string blob, uint16_t machine) {
  ElfRecipe recipe;
  recipe.machine = machine;
  recipe.sections = {Section(".text", 1, 6, 0x401000, std::string(64, '\x90')),
                   Section(".go.buildinfo", 1, 3, 0x500000, std::move(blob))};
  ElfSegmentRecipe code = Segment(1, 5);
  code.section = 0;
  ElfSegmentRecipe data = Segment(1, 6);
  data.section = 1;
  recipe.segments = {code, data};
  return recipe;
}

std::string ModuleTextWithSettings(const std::vector<std::string>& settings) {
  std::string text = "path\texample.com/fixture\nmod\texample.com/fixture\t(devel)\t\n";
  for (const std::string& s : settings) text += "build\t" + s + "\n";
  return text;
}

// Entry i starts at i * 16 in a 64-bit file and at i * 8 in a 32-bit one, where tags and values
// are cut to four bytes.
std::string DynamicEntries(const std::vector<std::pair<uint64_t, uint64_t>>& entries, bool is64,
                           bool big_endian) {
  const int word = is64 ? 8 : 4;
  std::string out(entries.size() * 2 * static_cast<size_t>(word), '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t at = i * 2 * static_cast<uint64_t>(word);
    PatchField(out, at, entries[i].first, word, big_endian);
    PatchField(out, at + static_cast<uint64_t>(word), entries[i].second, word, big_endian);
  }
  return out;
}

}  // namespace image::testing
