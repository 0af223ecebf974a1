/*
 * Feeds built ELF files, broken and sound, to the reader and checks its errors, the header fields
 * it returns and the library names taken from the dynamic section. BaseRecipe gives a small valid
 * file; a test changes a copy, BuildElf turns it into bytes, and OpenBytes writes and opens them.
 * Indexes need care: the writer puts a null section in front, so recipe section 0 is file section
 * 1. Later tests use files that claim huge tables or share one long name, and hold the reader to
 * bounds on the names it lists and on its address space.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "elf/elf_file.h"
#include "elf_writer.h"
#include "go_fixtures.h"
#include "test_support.h"

namespace image::testing {
namespace {

// The smallest value that is negative when read as a signed 64-bit number; one less is the largest
// positive one. The tests use both sides of that edge.
constexpr uint64_t kHuge = uint64_t{1} << 63;

// A small 64-bit little-endian executable: .text, .data and a PT_LOAD.
ElfRecipe BaseRecipe() {
  // In the file these become sections 1 and 2, between the null section and the .shstrtab that the
  // writer adds as section 3, so the header counts 4. The arguments are name, type, flags, address
  // and contents.
  ElfRecipe recipe;
  recipe.sections = {Section(".text", 1, 6, 0x401000, std::string(32, '\x90')),
                   Section(".data", 1, 3, 0x402000, "data")};
  ElfSegmentRecipe load = Segment(1, 5);
  // Ties the segment to .text by recipe index, so it takes its file offset, address and size from
  // there.
  load.section = 0;
  recipe.segments = {load};
  return recipe;
}

Result<ElfFile> OpenBytes(const TempDir& dir, const std::string& bytes) {
  // The one file name is reused, so a call overwrites the file of the call before it. The tests
  // finish with one result before they open the next in the same directory.
  std::string path = dir.Sub("f.elf");
  WriteFileOrDie(path, bytes);
  return openElfFile(path);
}

struct MalformedCase {
  std::string name;
  // A function rather than a string, so that a file is built only when its case runs.
  std::function<std::string()> bytes;
  std::string want;
};

// Changes the recipe before the file is laid out, for fields that the writer can be told to get
// wrong.
std::string WithRecipe(const std::function<void(ElfRecipe&)>& change) {
  ElfRecipe recipe = BaseRecipe();
  change(recipe);
  return BuildElf(recipe);
}

// Changes finished bytes in place, for the class and encoding bytes at offsets 4 and 5: the rest
// of the file keeps the layout of a sound 64-bit little-endian one.
std::string Patched(uint64_t offset, uint64_t value, int width) {
  std::string b = BuildElf(BaseRecipe());
  PatchField(b, offset, value, width);
  return b;
}

TEST(OpenElfFile, RejectsMalformedFiles) {
  // Sizes are chosen around arithmetic limits. An extended count of 2^57 entries of 64 bytes makes
  // 2^63 bytes, which still fits an unsigned 64-bit number and is reported as past the end, while
  // the largest count does not fit and is reported as an overflow. Offsets just below 2^63 are
  // positive, so they pass the sign check and must be caught by an end-of-file check that does not
  // wrap. An extended count of 5 is refused because it would have fitted into the header field.
  const std::vector<MalformedCase> cases = {
      {"empty file", [] { return std::string(); }, "file too short for ELF identification"},
      {"script", [] { return std::string("#!/bin/sh\necho hello world\n"); }, "bad magic number"},
      {"archive", [] { return std::string("!<arch>\nfoo.o/          0           "); },
       "bad magic number"},
      {"class 3", [] { return Patched(4, 3, 1); }, "unknown ELF class 3"},
      {"data encoding 0", [] { return Patched(5, 0, 1); }, "unknown ELF data encoding 0"},
      {"ident version 2", [] { return WithRecipe([](ElfRecipe& s) { s.ident_version = 2; }); },
       "unknown ELF version 2"},
      {"header cut short", [] { return BuildElf(BaseRecipe()).substr(0, 40); },
       "file too short for ELF header"},
      {"e_version differs", [] { return WithRecipe([](ElfRecipe& s) { s.version = 2; }); },
       "ELF header version 2 does not match identification version 1"},
      {"negative e_phoff", [] { return WithRecipe([](ElfRecipe& s) { s.phoff = kHuge; }); },
       "invalid program header offset"},
      {"negative e_shoff", [] { return WithRecipe([](ElfRecipe& s) { s.shoff = kHuge; }); },
       "invalid section header offset"},
      {"sections without table", [] { return WithRecipe([](ElfRecipe& s) { s.shoff = 0; }); },
       "section header count 4 without a section header table"},
      {"name index out of range", [] { return WithRecipe([](ElfRecipe& s) { s.shstrndx = 4; }); },
       "section name table index 4 out of range for 4 sections"},
      {"small phentsize", [] { return WithRecipe([](ElfRecipe& s) { s.phentsize = 40; }); },
       "invalid program header entry size 40"},
      {"program headers past end",
       [] { return WithRecipe([](ElfRecipe& s) { s.phnum = 0xffff; s.phentsize = 0xffff; }); },
       "program header table extends past end of file"},
      {"e_phoff near 2^63", [] { return WithRecipe([](ElfRecipe& s) { s.phoff = kHuge - 1; }); },
       "program header table extends past end of file"},
      {"negative p_offset",
       [] { return WithRecipe([](ElfRecipe& s) { s.segments[0].offset = kHuge; }); },
       "program header 0 has negative offset"},
      {"negative p_filesz",
       [] { return WithRecipe([](ElfRecipe& s) { s.segments[0].filesz = ~uint64_t{0}; }); },
       "program header 0 has negative file size"},
      {"small shentsize", [] { return WithRecipe([](ElfRecipe& s) { s.shentsize = 32; }); },
       "invalid section header entry size 32"},
      {"extended count from a non-null header",
       [] { return WithRecipe([](ElfRecipe& s) { s.shnum = 0; s.section0.type = 1; }); },
       "section header 0 has type 1, want SHT_NULL for an extended section count"},
      {"extended count too small",
       [] { return WithRecipe([](ElfRecipe& s) { s.shnum = 0; s.section0.size = 5; }); },
       "invalid extended section count 5"},
      {"extended count overflows",
       [] { return WithRecipe([](ElfRecipe& s) { s.shnum = 0; s.section0.size = ~uint64_t{0}; }); },
       "section header table size overflows"},
      {"extended count past end",
       [] { return WithRecipe([](ElfRecipe& s) { s.shnum = 0; s.section0.size = uint64_t{1} << 57; }); },
       "section header table extends past end of file"},
      {"extended name index too small",
       [] {
         return WithRecipe([](ElfRecipe& s) {
           // A zero shnum moves the section count into the size of section 0, and shstrndx 0xffff
           // moves the name table's index into its link. An index of 5 is refused because the
           // header field could have held it. The file has nowhere near 65280 headers, yet the
           // index is what gets reported, so it is checked before the table's extent.
           s.shnum = 0;
           s.section0.size = 0xff00;
           s.shstrndx = 0xffff;
           s.section0.link = 5;
         });
       },
       "invalid extended section name table index 5"},
      {"extended name index out of range",
       [] {
         return WithRecipe([](ElfRecipe& s) {
           s.shnum = 0;
           s.section0.size = 0xff00;
           s.shstrndx = 0xffff;
           // Indexes run from 0 to 65279, so 65280 is the first one outside.
           s.section0.link = 0xff00;
         });
       },
       "section name table index 65280 out of range for 65280 sections"},
      {"section headers cut off",
       [] {
         std::string b = BuildElf(BaseRecipe());
         // The section header table ends the file, so this cuts into its last entry. Losing part
         // of one entry is enough for a refusal.
         b.resize(b.size() - 10);
         return b;
       },
       "section header table extends past end of file"},
      {"e_shoff near 2^63", [] { return WithRecipe([](ElfRecipe& s) { s.shoff = kHuge - 8; }); },
       "section header table extends past end of file"},
      {"negative sh_offset",
       [] { return WithRecipe([](ElfRecipe& s) { s.sections[0].offset = kHuge; }); },
       "section header 1 has negative offset"},
      {"negative sh_size",
       [] { return WithRecipe([](ElfRecipe& s) { s.sections[1].size = kHuge + 4; }); },
       "section header 2 has negative size"},
      {"name table of wrong type", [] { return WithRecipe([](ElfRecipe& s) { s.shstrndx = 1; }); },
       "section name table (section 1) has type 1, want SHT_STRTAB"},
      {"name table past end",
       [] {
         return WithRecipe([](ElfRecipe& s) {
           // Without the writer's own name table, the section pushed below becomes file section 3,
           // which shstrndx then names.
           s.name_table = false;
           ElfSectionRecipe names = Section("", 3);
           // Only the claimed size is 2^40 bytes; the file itself stays small.
           names.size = uint64_t{1} << 40;
           s.sections.push_back(names);
           s.shstrndx = 3;
         });
       },
       "section name table extends past end of file"},
      {"name offset outside table",
       [] { return WithRecipe([](ElfRecipe& s) { s.sections[0].name_offset = 10000; }); },
       "section 1 name offset 10000 is outside the section name table"},
      {"name without NUL",
       [] {
         return WithRecipe([](ElfRecipe& s) {
           s.name_table = false;
           // The explicit length of 6 keeps the leading NUL and leaves out the literal's closing
           // one. The name at offset 1 therefore runs to the end of the table without a
           // terminator.
           s.sections.push_back(Section("", 3, 0, 0, std::string("\0.text", 6)));
           s.sections[0].name_offset = 1;
           s.shstrndx = 3;
         });
       },
       "section 1 name is not NUL-terminated"},
  };
  TempDir dir;
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto elf = OpenBytes(dir, c.bytes());
    ASSERT_FALSE(elf.has_value());
    EXPECT_EQ(elf.error().message, c.want);
  }
}

TEST(OpenElfFile, ReportsFileSystemFailures) {
  TempDir dir;
  auto missing = openElfFile(dir.Sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + dir.Sub("missing") + ": no such file or directory");
  // On Linux a directory can be opened for reading and fails only at the first read, which is why
  // this message says "read" and the one above "open".
  auto directory = openElfFile(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "read " + dir.path() + ": is a directory");
}

TEST(OpenElfFile, ReadsBothClassesAndByteOrders) {
  struct Case {
    bool is64, big_endian;
    uint16_t machine;
  };
  // All four pairings of class and byte order are covered, each with a different machine number,
  // so a field read at the wrong width or in the wrong order shows.
  const Case cases[] = {{true, false, 62}, {true, true, 22}, {false, false, 3}, {false, true, 8}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.is64) + "/" + std::to_string(c.big_endian));
    ElfRecipe recipe = BaseRecipe();
    recipe.is64 = c.is64;
    recipe.big_endian = c.big_endian;
    recipe.machine = c.machine;
    recipe.sections[0].addr = 0x401000;
    recipe.segments[0].type = 1;
    recipe.segments[0].flags = 5;
    recipe.segments.push_back(Segment(3, 4, 0x400100, "/lib/ld.so"));
    // The layout records where the writer put each section, indexed as in the file: entry 1 is
    // .text. The segment's offset must equal it because the recipe ties the two together.
    ElfLayout layout;
    std::string bytes = BuildElf(recipe, &layout);
    auto elf = OpenBytes(dir, bytes);
    ASSERT_TRUE(elf.has_value()) << elf.error().message;
    EXPECT_EQ(elf->elf_class, c.is64 ? ElfClass::k64 : ElfClass::k32);
    EXPECT_EQ(elf->byte_order, c.big_endian ? ElfByteOrder::kBig : ElfByteOrder::kLittle);
    EXPECT_EQ(elf->machine, c.machine);
    ASSERT_EQ(elf->programs.size(), 2u);
    EXPECT_EQ(elf->programs[0].type, 1u);
    EXPECT_EQ(elf->programs[0].flags, 5u);
    EXPECT_EQ(elf->programs[0].offset, layout.section_offsets[1]);
    EXPECT_EQ(elf->programs[0].vaddr, 0x401000u);
    EXPECT_EQ(elf->programs[0].filesz, 32u);
    EXPECT_EQ(elf->programs[0].memsz, 32u);
    EXPECT_EQ(elf->programs[0].align, 0x1000u);
    EXPECT_EQ(elf->programs[1].type, 3u);
    ASSERT_EQ(elf->sections.size(), 4u);
    std::vector<std::string> names;
    for (const ElfSection& s : elf->sections) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".data", ".shstrtab"}));
    EXPECT_EQ(elf->sections[2].type, 1u);
    EXPECT_EQ(elf->sections[2].flags, 3u);
    EXPECT_EQ(elf->sections[2].addr, 0x402000u);
    EXPECT_EQ(elf->sections[2].offset, layout.section_offsets[2]);
    EXPECT_EQ(elf->sections[2].size, 4u);
    EXPECT_EQ(elf->file_size, bytes.size());
  }
}

TEST(OpenElfFile, NamelessSectionsAndExtendedNumbering) {
  TempDir dir;
  // e_shstrndx 0: no names at all, whatever sh_name says.
  ElfRecipe nameless = BaseRecipe();
  nameless.shstrndx = 0;
  auto elf = OpenBytes(dir, BuildElf(nameless));
  ASSERT_TRUE(elf.has_value()) << elf.error().message;
  ASSERT_EQ(elf->sections.size(), 4u);
  for (const ElfSection& s : elf->sections) EXPECT_EQ(s.name, "");

  // 0xff01 sections: the count and the name-table index come from section 0.
  ElfRecipe many;
  // 65279 sections plus the null section and .shstrtab make 0xff01. That puts .shstrtab at 0xff00,
  // the lowest index that needs the extended form.
  many.sections.resize(0xff00 - 1, Section("", 1));
  // Recipe index 0x1234 is file index 0x1235 once the null section stands in front.
  many.sections[0x1234].name = ".go.buildinfo";
  many.shnum = 0;
  many.shstrndx = 0xffff;
  many.section0.size = 0xff01;
  many.section0.link = 0xff00;
  elf = OpenBytes(dir, BuildElf(many));
  ASSERT_TRUE(elf.has_value()) << elf.error().message;
  ASSERT_EQ(elf->sections.size(), 0xff01u);
  EXPECT_EQ(elf->sections[0x1235].name, ".go.buildinfo");
  EXPECT_EQ(elf->sections[0xff00].name, ".shstrtab");
}

struct DynamicCase {
  std::string name{};
  bool is64 = true;
  bool big_endian = false;
  // Pairs of tag and value. Tag 1 is a needed library, whose value is an offset into the string
  // table; 0 ends the section by convention, and 5 is an unrelated tag that the list must skip.
  std::vector<std::pair<uint64_t, uint64_t>> entries{};
  std::optional<uint32_t> link{};  // default: the string table
  // Overrides the size the section header claims without changing the bytes written; unset, the
  // size follows the contents.
  std::optional<uint64_t> dynamic_size{};
  std::vector<std::string> want{};
  std::string want_error{};
};

TEST(NeededLibraries, ReadsTheDynamicSection) {
  // Offsets: 1 "libc.so.6", 11 "libpthread.so.0", 26 the last NUL, 27 "libz" without one.
  const std::string strings("\0libc.so.6\0libpthread.so.0\0libz", 31);
  // Offset 31 is the first one outside the 31-byte table and 27 starts a name without a NUL; both
  // are dropped without an error, while a broken section fails the whole call. Entries take 16
  // bytes in 64-bit files and 8 in 32-bit ones, so sizes of 20 and 12 leave a partial entry. The
  // size 2^62 divides evenly by 16, so that case gets past the entry-size check and meets the
  // end-of-file check.
  const std::vector<DynamicCase> cases = {
      {.name = "entries after DT_NULL still count",
       .entries = {{1, 1}, {0, 0}, {1, 11}, {0, 0}},
       .want = {"libc.so.6", "libpthread.so.0"}},
      {.name = "32-bit big-endian",
       .is64 = false,
       .big_endian = true,
       .entries = {{1, 11}, {5, 1}, {1, 1}},
       .want = {"libpthread.so.0", "libc.so.6"}},
      {.name = "32-bit little-endian", .is64 = false, .entries = {{1, 1}}, .want = {"libc.so.6"}},
      {.name = "offsets outside the table or without NUL are dropped",
       .entries = {{1, 1}, {1, 31}, {1, 1000}, {1, 27}, {1, ~uint64_t{0}}},
       .want = {"libc.so.6"}},
      // The last NUL ends an empty name, and an empty name is a name.
      {.name = "an offset at the last NUL names the empty library",
       .entries = {{1, 26}, {1, 1}},
       .want = {"", "libc.so.6"}},
      {.name = "no needed entries", .entries = {{5, 1}, {0, 0}}},
      {.name = "string table link 0",
       .entries = {{1, 1}},
       .link = 0u,
       .want_error = "section has invalid string table link"},
      {.name = "string table link past the sections",
       .entries = {{1, 1}},
       .link = 9u,
       .want_error = "section has invalid string table link"},
      {.name = "partial entry",
       .entries = {{1, 1}, {0, 0}},
       .dynamic_size = 20u,
       .want_error = "length of dynamic section is not a multiple of dynamic entry size"},
      {.name = "32-bit partial entry",
       .is64 = false,
       .entries = {{1, 1}},
       .dynamic_size = 12u,
       .want_error = "length of dynamic section is not a multiple of dynamic entry size"},
      {.name = "dynamic section past the end of the file",
       .entries = {{1, 1}},
       .dynamic_size = uint64_t{1} << 62,
       .want_error = "section data extends past end of file"},
  };
  TempDir dir;
  for (const DynamicCase& c : cases) {
    SCOPED_TRACE(c.name);
    ElfRecipe recipe = BaseRecipe();
    recipe.is64 = c.is64;
    recipe.big_endian = c.big_endian;
    ElfSectionRecipe dynamic =
        Section(".dynamic", 6, 3, 0x403000, DynamicEntries(c.entries, c.is64, c.big_endian));
    // The dynamic section is file section 3 and .dynstr, pushed after it, is section 4. Both
    // pushes must keep this order for the default link to hold.
    dynamic.link = c.link.value_or(4);
    dynamic.size = c.dynamic_size;
    recipe.sections.push_back(dynamic);
    recipe.sections.push_back(Section(".dynstr", 3, 2, 0x404000, strings));
    auto elf = OpenBytes(dir, BuildElf(recipe));
    // Opening succeeds even for the broken cases: the contents of the dynamic section and its link
    // are judged only by neededLibraries.
    ASSERT_TRUE(elf.has_value()) << elf.error().message;
    auto names = neededLibraries(*elf);
    if (c.want_error.empty()) {
      ASSERT_TRUE(names.has_value()) << names.error().message;
      EXPECT_EQ(*names, c.want);
    } else {
      ASSERT_FALSE(names.has_value());
      EXPECT_EQ(names.error().message, c.want_error);
    }
  }
}

// A section of no bytes may stand at the very end of the file: nothing of it
// lies past the end. One byte further it does.
TEST(NeededLibraries, EmptySectionsMayEndTheFile) {
  struct Case {
    std::string name{};
    size_t section = 0;       // the index in the recipe: 2 the dynamic section, 3 its strings
    uint64_t past_end = 0;    // its offset: the file's size plus this
    std::string want_error{};  // empty: an empty list
  };
  const Case cases[] = {
      {.name = "an empty dynamic section at the end", .section = 2},
      {.name = "an empty dynamic section one byte past the end",
       .section = 2,
       .past_end = 1,
       .want_error = "section data extends past end of file"},
      {.name = "an empty string table at the end", .section = 3},
      {.name = "an empty string table one byte past the end",
       .section = 3,
       .past_end = 1,
       .want_error = "section data extends past end of file"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfRecipe recipe = BaseRecipe();
    ElfSectionRecipe dynamic = Section(".dynamic", 6, 3, 0x403000, DynamicEntries({{1, 1}}, true, false));
    dynamic.link = 4;
    recipe.sections.push_back(dynamic);
    recipe.sections.push_back(Section(".dynstr", 3, 2, 0x404000, std::string("\0libc.so.6\0", 11)));
    // Moving a section's offset leaves the layout as it is: the size of the
    // first build is the size of the second.
    const uint64_t size = BuildElf(recipe).size();
    // The header now points at the file's end while the section's bytes stay where they were; with
    // the size at zero nothing there should be read.
    recipe.sections[c.section].offset = size + c.past_end;
    recipe.sections[c.section].size = 0;
    const std::string bytes = BuildElf(recipe);
    // Guards the assumption behind the offset: if the second build had another size, the section
    // would not sit at the end of the file.
    ASSERT_EQ(bytes.size(), size);
    auto elf = OpenBytes(dir, bytes);
    ASSERT_TRUE(elf.has_value()) << elf.error().message;
    EXPECT_EQ(elf->sections[c.section + 1].offset, size + c.past_end);
    auto names = neededLibraries(*elf);
    if (c.want_error.empty()) {
      ASSERT_TRUE(names.has_value()) << names.error().message;
      // With the dynamic section empty there are no entries. With the string table empty the one
      // entry remains, but its offset 1 lies outside a table of zero bytes and is dropped.
      EXPECT_EQ(*names, std::vector<std::string>());
    } else {
      ASSERT_FALSE(names.has_value());
      EXPECT_EQ(names.error().message, c.want_error);
    }
  }
}

TEST(NeededLibraries, WithoutSectionsOrDynamicSectionIsEmpty) {
  TempDir dir;
  ElfRecipe recipe = BaseRecipe();
  recipe.section_headers = false;
  // A dynamic segment with a needed entry but no section headers. The list is still empty, because
  // the names are looked up through sections and not through segments.
  recipe.segments.push_back(Segment(2, 6, 0x403000, DynamicEntries({{1, 0}}, true, false)));
  for (const std::string& bytes : {BuildElf(recipe), BuildElf(BaseRecipe())}) {
    auto elf = OpenBytes(dir, bytes);
    ASSERT_TRUE(elf.has_value()) << elf.error().message;
    auto names = neededLibraries(*elf);
    ASSERT_TRUE(names.has_value()) << names.error().message;
    EXPECT_TRUE(names->empty());
  }
}

TEST(NeededLibraries, RealGoBinaries) {
  IMAGE_FIXTURE(static_go, Fixture::kStaticAmd64);
  auto elf = openElfFile(static_go);
  ASSERT_TRUE(elf.has_value()) << elf.error().message;
  EXPECT_EQ(elf->machine, kEmX86_64);
  EXPECT_EQ(elf->elf_class, ElfClass::k64);
  auto names = neededLibraries(*elf);
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
  bool has_buildinfo = false;
  for (const ElfSection& s : elf->sections) has_buildinfo |= s.name == ".go.buildinfo";
  EXPECT_TRUE(has_buildinfo);

  // The cgo binary is requested only after the static one has been checked, so those checks have
  // run even if the test stops here.
  IMAGE_FIXTURE_OR_SKIP(cgo_go, Fixture::kCgoAmd64);
  elf = openElfFile(cgo_go);
  ASSERT_TRUE(elf.has_value()) << elf.error().message;
  names = neededLibraries(*elf);
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_NE(std::find(names->begin(), names->end(), "libc.so.6"), names->end());
}

// Files whose tables name the same bytes many times over, or claim as many
// entries as the file can hold.
std::string ManyNamelessSections(uint64_t count) {
  ElfRecipe recipe;
  recipe.name_table = false;
  // Puts the count into section 0, as the header field cannot hold it. The count must be at least
  // 0xff00 for the reader to accept this form.
  recipe.shnum = 0;
  recipe.section0.size = count;
  std::string bytes = BuildElf(recipe);  // ends with the table's first entry
  // The remaining entries are 64 zero bytes each, which reads as a null section. For 650000
  // sections the table takes 41.6 MB, all of it really present in the file, so no end-of-file
  // check applies.
  bytes.resize(bytes.size() + static_cast<size_t>(count - 1) * 64, '\0');
  return bytes;
}

std::string SectionsSharingOneLongName(size_t count, size_t length) {
  ElfRecipe recipe = BaseRecipe();
  recipe.name_table = false;
  // Resizing keeps .text and .data, so count includes them. The file ends up with count + 2
  // sections: the null one, these, and the name table.
  recipe.sections.resize(count, Section("", 1));
  // The loop runs before the name table is pushed, so the table does not take the long name
  // itself.
  for (ElfSectionRecipe& s : recipe.sections) s.name_offset = 1;
  recipe.sections.push_back(Section("", 3, 0, 0, '\0' + std::string(length, 'n') + '\0'));
  // The cast needs count + 1 to stay below 0xff00, where the header field stops holding plain
  // indexes.
  recipe.shstrndx = static_cast<uint16_t>(count + 1);
  return BuildElf(recipe);
}

std::string NeededEntriesSharingOneLongName(size_t count, size_t length) {
  ElfRecipe recipe = BaseRecipe();
  // The entries are identical: tag 1 with offset 1, the start of the long name.
  std::vector<std::pair<uint64_t, uint64_t>> entries(count, {1, 1});
  ElfSectionRecipe dynamic = Section(".dynamic", 6, 3, 0x403000, DynamicEntries(entries, true, false));
  // Counts on the two sections of BaseRecipe, which make .dynamic section 3 and .dynstr section 4.
  dynamic.link = 4;
  recipe.sections.push_back(dynamic);
  recipe.sections.push_back(Section(".dynstr", 3, 2, 0x404000, '\0' + std::string(length, 'l') + '\0'));
  return BuildElf(recipe);
}

TEST(OpenElfFile, SectionsSharingOneLongNameAreReadOnce) {
  TempDir dir;
  // A copy per section would take 300 MB for a name that is stored once in the file.
  auto elf = OpenBytes(dir, SectionsSharingOneLongName(3000, 100000));
  ASSERT_TRUE(elf.has_value()) << elf.error().message;
  ASSERT_EQ(elf->sections.size(), 3002u);
  EXPECT_EQ(elf->sections[2999].name, std::string(100000, 'n'));
  EXPECT_TRUE(elf->sections.NameIs(2999, std::string(100000, 'n')));
  // A name that is only one byte shorter must not match, so the comparison has to cover the length
  // and not just a common prefix.
  EXPECT_FALSE(elf->sections.NameIs(2999, std::string(99999, 'n')));
  EXPECT_EQ(elf->sections[3001].name, "");
  // HeaderAt gives the header without its name, even for a section that has one.
  EXPECT_EQ(elf->sections.HeaderAt(2999).name, "");
}

TEST(NeededLibraries, BoundsTheMemoryOfTheList) {
  TempDir dir;
  // 200 entries naming one 60000-byte string would make 12 MB of names.
  auto elf = OpenBytes(dir, NeededEntriesSharingOneLongName(200, 60000));
  ASSERT_TRUE(elf.has_value()) << elf.error().message;
  auto names = neededLibraries(*elf);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().message, "needed library names exceed 10485760 bytes");

  // Half the entries make 6000000 bytes and stay under the limit. The same name comes back 100
  // times, so repeats are kept and each counts towards the limit.
  elf = OpenBytes(dir, NeededEntriesSharingOneLongName(100, 60000));
  ASSERT_TRUE(elf.has_value()) << elf.error().message;
  names = neededLibraries(*elf);
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(*names, std::vector<std::string>(100, std::string(60000, 'l')));
}

// The tool's memory stays within the file's size plus 10 MiB (and what the
// program itself takes) whatever a file claims: run under an address-space
// limit that a copy per name, per entry or per tab would exceed.
TEST(VerifyStaticMemory, HostileFilesStayWithinTheFileSizeAndTenMebibytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
  // The 6291456 tabs after the leading "dep" and its own tab separate 6291457 columns, the number
  // in the expected error. Storing even a small object per column would exceed the limit.
  const std::string modules =
      "path\texample.com/x\ndep\t" + std::string(6 * 1024 * 1024, '\t') + "\n";
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string want;  // after "image: image: "
  };
  // Copies per section name would need 800 MB and copies per needed entry 400 MB, far above the
  // limit in either case. The expected errors are ordinary ones, so a run that dies from lack of
  // memory fails the comparison.
  const std::vector<Case> cases = {
      {"a table of 650000 sections",
       [] { return ManyNamelessSections(650000); },
       "missing Go build metadata: could not read Go build info from FILE: not a Go executable"},
      {"4000 sections named by one 200000-byte name",
       [] { return SectionsSharingOneLongName(4000, 200000); },
       "missing Go build metadata: could not read Go build info from FILE: not a Go executable"},
      {"2000 needed entries naming one 200000-byte name",
       [] { return NeededEntriesSharingOneLongName(2000, 200000); },
       "inspect imported libraries: needed library names exceed 10485760 bytes"},
      {"a module line of six million tabs",
       [&modules] {
         return BuildElf(GoElfRecipe(InlineBuildInfoBlob("go1.26.4", FrameModuleText(modules))));
       },
       "missing Go build metadata: could not read Go build info from FILE: could not parse Go "
       "build info: line 2: expected 2 or 3 columns; got 6291457"},
  };
  TempDir dir;
  const std::string path = dir.Sub("hostile");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes();
    WriteFileOrDie(path, bytes);
    // 32 MiB for the program and its libraries, then the file and 10 MiB.
    const uint64_t limit_kib = 32 * 1024 + bytes.size() / 1024 + 10 * 1024;
    // The shell sets the limit, in KiB, on itself, and exec then replaces it with the tool, which
    // inherits the limit. The 650000-section file adds about 40625 KiB, for a limit near 83633
    // KiB. Binary and path arrive as $0 and $1 and not as script text, so blanks in them do no
    // harm.
    RunResult r = RunProgram({"bash", "-c", "ulimit -v " + std::to_string(limit_kib) +
                                                " && exec \"$0\" verify-static --arch amd64 \"$1\"",
                              ImageBinary(), path});
    std::string want = "image: image: " + c.want + "\n";
    // The path is known only at run time. One expected message does not mention the file, so
    // finding no placeholder is fine.
    if (auto at = want.find("FILE"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, want);
  }
}

TEST(MachineName, NamesEveryValue) {
  // A number without a name of its own is given as the nearest named one below it plus the
  // distance: 245 is EM_RISCV, 243, plus 2, and 0xffff is 0x9026, 36902, plus 28633.
  const std::pair<uint16_t, std::string> cases[] = {
      {0, "EM_NONE"},         {3, "EM_386"},           {8, "EM_MIPS"},
      {11, "EM_MIPS_RS3_LE+1"}, {16, "EM_PARISC+1"},   {21, "EM_PPC64"},
      {22, "EM_S390"},        {40, "EM_ARM"},          {41, "EM_FAKE_ALPHA"},
      {62, "EM_X86_64"},      {93, "EM_ARC_COMPACT"},  {183, "EM_AARCH64"},
      {184, "EM_AARCH64+1"},  {243, "EM_RISCV"},       {245, "EM_RISCV+2"},
      {258, "EM_LOONGARCH"},  {259, "EM_LOONGARCH+1"}, {0x9026, "EM_ALPHA"},
      {0xffff, "EM_ALPHA+28633"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(MachineName(value), want);
  }
}

TEST(ReadFileRange, ReadsLargeRangesInPiecesAndStopsAtTheEnd) {
  TempDir dir;
  std::string data(25 * 1024 * 1024 + 7, '\0');
  // Neighbouring bytes differ, so a piece joined one byte off would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  WriteFileOrDie(dir.Sub("big"), data);
  auto file = File::Open(dir.Sub("big"));
  ASSERT_TRUE(file.has_value());
  // The range starts off any round boundary and ends exactly at the end of the file, which is
  // still allowed.
  auto got = ReadFileRange(*file, 5, data.size() - 5);
  ASSERT_TRUE(got.has_value());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 25 MiB.
  EXPECT_TRUE(*got == data.substr(5));
  // The first range runs 5 bytes over. In the third, offset plus length wraps round to 13 in 64
  // bits, so a check on the plain sum would take it for a range inside the file. The last offset
  // is negative as a signed number.
  const std::pair<uint64_t, uint64_t> past_end[] = {
      {5, data.size()}, {0, uint64_t{1} << 62}, {~uint64_t{0} - 2, 16}, {uint64_t{1} << 63, 1}};
  for (const auto& [offset, length] : past_end) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    auto r = ReadFileRange(*file, offset, length);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "unexpected EOF");
  }
}

}  // namespace
}  // namespace image::testing
