/*
 * Loads the header, program headers and section headers of an ELF file, checking table bounds
 * before reading, and answers questions about section names, needed libraries and machine names.
 * ReadElfFile sets the order: ReadHeader fixes the class and byte order that later decoding
 * depends on, CheckHeader compares the fields, and the program headers, section numbering, section
 * headers and section names follow. Section headers are kept as raw bytes and decoded on each
 * access, while section data is read on demand from the file held in ElfFile. A range that runs
 * past the end is reported as a format error, apart from file-system errors.
 */
#include "elf/elf_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace image {
namespace {

constexpr uint32_t kShtNull = 0;
// Escape value of the header's name table index: the real index is then in the link field of
// section header 0.
constexpr uint16_t kShnXindex = 0xffff;
// Section numbers from here up are reserved in the 16-bit header fields, so a count or index this
// large is stored in section header 0 instead.
constexpr uint64_t kShnLoreserve = 0xff00;
constexpr uint64_t kDtNeeded = 1;

// e_machine values and their EM_ names, ascending. Where two names share a
// value the current one is listed.
struct MachineEntry {
  uint32_t value;
  std::string_view name;
};
// MachineName stops at the first larger value, so an entry out of order would hide the ones after
// it. The entry for 0 gives it a starting point for any machine value.
constexpr MachineEntry kMachines[] = {
    {0, "EM_NONE"},
    {1, "EM_M32"},
    {2, "EM_SPARC"},
    {3, "EM_386"},
    {4, "EM_68K"},
    {5, "EM_88K"},
    {6, "EM_IAMCU"},
    {7, "EM_860"},
    {8, "EM_MIPS"},
    {9, "EM_S370"},
    {10, "EM_MIPS_RS3_LE"},
    {15, "EM_PARISC"},
    {17, "EM_VPP500"},
    {18, "EM_SPARC32PLUS"},
    {19, "EM_960"},
    {20, "EM_PPC"},
    {21, "EM_PPC64"},
    {22, "EM_S390"},
    {23, "EM_SPU"},
    {36, "EM_V800"},
    {37, "EM_FR20"},
    {38, "EM_RH32"},
    {39, "EM_RCE"},
    {40, "EM_ARM"},
    {41, "EM_FAKE_ALPHA"},
    {42, "EM_SH"},
    {43, "EM_SPARCV9"},
    {44, "EM_TRICORE"},
    {45, "EM_ARC"},
    {46, "EM_H8_300"},
    {47, "EM_H8_300H"},
    {48, "EM_H8S"},
    {49, "EM_H8_500"},
    {50, "EM_IA_64"},
    {51, "EM_MIPS_X"},
    {52, "EM_COLDFIRE"},
    {53, "EM_68HC12"},
    {54, "EM_MMA"},
    {55, "EM_PCP"},
    {56, "EM_NCPU"},
    {57, "EM_NDR1"},
    {58, "EM_STARCORE"},
    {59, "EM_ME16"},
    {60, "EM_ST100"},
    {61, "EM_TINYJ"},
    {62, "EM_X86_64"},
    {63, "EM_PDSP"},
    {64, "EM_PDP10"},
    {65, "EM_PDP11"},
    {66, "EM_FX66"},
    {67, "EM_ST9PLUS"},
    {68, "EM_ST7"},
    {69, "EM_68HC16"},
    {70, "EM_68HC11"},
    {71, "EM_68HC08"},
    {72, "EM_68HC05"},
    {73, "EM_SVX"},
    {74, "EM_ST19"},
    {75, "EM_VAX"},
    {76, "EM_CRIS"},
    {77, "EM_JAVELIN"},
    {78, "EM_FIREPATH"},
    {79, "EM_ZSP"},
    {80, "EM_MMIX"},
    {81, "EM_HUANY"},
    {82, "EM_PRISM"},
    {83, "EM_AVR"},
    {84, "EM_FR30"},
    {85, "EM_D10V"},
    {86, "EM_D30V"},
    {87, "EM_V850"},
    {88, "EM_M32R"},
    {89, "EM_MN10300"},
    {90, "EM_MN10200"},
    {91, "EM_PJ"},
    {92, "EM_OPENRISC"},
    {93, "EM_ARC_COMPACT"},
    {94, "EM_XTENSA"},
    {95, "EM_VIDEOCORE"},
    {96, "EM_TMM_GPP"},
    {97, "EM_NS32K"},
    {98, "EM_TPC"},
    {99, "EM_SNP1K"},
    {100, "EM_ST200"},
    {101, "EM_IP2K"},
    {102, "EM_MAX"},
    {103, "EM_CR"},
    {104, "EM_F2MC16"},
    {105, "EM_MSP430"},
    {106, "EM_BLACKFIN"},
    {107, "EM_SE_C33"},
    {108, "EM_SEP"},
    {109, "EM_ARCA"},
    {110, "EM_UNICORE"},
    {111, "EM_EXCESS"},
    {112, "EM_DXP"},
    {113, "EM_ALTERA_NIOS2"},
    {114, "EM_CRX"},
    {115, "EM_XGATE"},
    {116, "EM_C166"},
    {117, "EM_M16C"},
    {118, "EM_DSPIC30F"},
    {119, "EM_CE"},
    {120, "EM_M32C"},
    {131, "EM_TSK3000"},
    {132, "EM_RS08"},
    {133, "EM_SHARC"},
    {134, "EM_ECOG2"},
    {135, "EM_SCORE7"},
    {136, "EM_DSP24"},
    {137, "EM_VIDEOCORE3"},
    {138, "EM_LATTICEMICO32"},
    {139, "EM_SE_C17"},
    {140, "EM_TI_C6000"},
    {141, "EM_TI_C2000"},
    {142, "EM_TI_C5500"},
    {143, "EM_TI_ARP32"},
    {144, "EM_TI_PRU"},
    {160, "EM_MMDSP_PLUS"},
    {161, "EM_CYPRESS_M8C"},
    {162, "EM_R32C"},
    {163, "EM_TRIMEDIA"},
    {164, "EM_QDSP6"},
    {165, "EM_8051"},
    {166, "EM_STXP7X"},
    {167, "EM_NDS32"},
    {168, "EM_ECOG1X"},
    {169, "EM_MAXQ30"},
    {170, "EM_XIMO16"},
    {171, "EM_MANIK"},
    {172, "EM_CRAYNV2"},
    {173, "EM_RX"},
    {174, "EM_METAG"},
    {175, "EM_MCST_ELBRUS"},
    {176, "EM_ECOG16"},
    {177, "EM_CR16"},
    {178, "EM_ETPU"},
    {179, "EM_SLE9X"},
    {180, "EM_L10M"},
    {181, "EM_K10M"},
    {183, "EM_AARCH64"},
    {185, "EM_AVR32"},
    {186, "EM_STM8"},
    {187, "EM_TILE64"},
    {188, "EM_TILEPRO"},
    {189, "EM_MICROBLAZE"},
    {190, "EM_CUDA"},
    {191, "EM_TILEGX"},
    {192, "EM_CLOUDSHIELD"},
    {193, "EM_COREA_1ST"},
    {194, "EM_COREA_2ND"},
    {195, "EM_ARCV2"},
    {196, "EM_OPEN8"},
    {197, "EM_RL78"},
    {198, "EM_VIDEOCORE5"},
    {199, "EM_78KOR"},
    {200, "EM_56800EX"},
    {201, "EM_BA1"},
    {202, "EM_BA2"},
    {203, "EM_XCORE"},
    {204, "EM_MCHP_PIC"},
    {205, "EM_INTELGT"},
    {210, "EM_KM32"},
    {211, "EM_KMX32"},
    {212, "EM_EMX16"},
    {213, "EM_EMX8"},
    {214, "EM_KVARC"},
    {215, "EM_CDP"},
    {216, "EM_COGE"},
    {217, "EM_COOL"},
    {218, "EM_NORC"},
    {219, "EM_CSR_KALIMBA"},
    {220, "EM_Z80"},
    {221, "EM_VISIUM"},
    {222, "EM_FT32"},
    {223, "EM_MOXIE"},
    {224, "EM_AMDGPU"},
    {243, "EM_RISCV"},
    {247, "EM_BPF"},
    {252, "EM_CSKY"},
    {258, "EM_LOONGARCH"},
    {0x9026, "EM_ALPHA"},
};

// Fixed-width field reads in the file's byte order.
class FieldReader {
 public:
  // Keeps a view, so the bytes must outlive the reader. Offsets are not checked here; callers make
  // sure the data is long enough.
  FieldReader(std::string_view data, ElfByteOrder order) : data_(data), order_(order) {}

  // Builds the value from its most significant byte down, so `k` runs backwards for little-endian.
  // The bytes 34 12 at width 2 give 0x1234 in little-endian and 0x3412 in big-endian. A width
  // above 8 would shift the leading bytes out.
  uint64_t Unsigned(size_t offset, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      size_t k = order_ == ElfByteOrder::kLittle ? width - 1 - i : i;
      // Without the cast a byte such as 0xff could be sign-extended and set all the bits above it.
      v = (v << 8) | static_cast<unsigned char>(data_[offset + k]);
    }
    return v;
  }
  uint16_t U16(size_t offset) const { return static_cast<uint16_t>(Unsigned(offset, 2)); }
  uint32_t U32(size_t offset) const { return static_cast<uint32_t>(Unsigned(offset, 4)); }
  uint64_t U64(size_t offset) const { return Unsigned(offset, 8); }

 private:
  std::string_view data_;
  ElfByteOrder order_;
};

// True from 2^63 up, values that a signed 64-bit file offset cannot hold.
bool NegativeAsSigned(uint64_t v) { return static_cast<int64_t>(v) < 0; }

// Checks that `length` bytes at `offset` lie inside a file of `size` bytes.
bool InsideFile(uint64_t offset, uint64_t length, uint64_t size) {
  // The subtraction cannot wrap after the first test, whereas offset + length could: offset 100
  // and length 2^64 - 50 add up to 50 and would seem to fit a 200-byte file, but here the length
  // is compared with 100 and refused.
  return offset <= size && length <= size - offset;
}

std::string Decimal(uint64_t v) { return std::to_string(v); }

// The caller must have a full standard entry available at `at`; `index` serves the error messages
// alone.
Result<ElfProgramHeader> ParseProgramHeader(const FieldReader& r, size_t at, ElfClass cls,
                                            size_t index) {
  ElfProgramHeader p;
  // The classes differ in field order as well as width: the flags follow the type in a 64-bit
  // entry but come seventh in a 32-bit one.
  if (cls == ElfClass::k64) {
    p.type = r.U32(at);
    p.flags = r.U32(at + 4);
    p.offset = r.U64(at + 8);
    p.vaddr = r.U64(at + 16);
    p.paddr = r.U64(at + 24);
    p.filesz = r.U64(at + 32);
    p.memsz = r.U64(at + 40);
    p.align = r.U64(at + 48);
  } else {
    p.type = r.U32(at);
    p.offset = r.U32(at + 4);
    p.vaddr = r.U32(at + 8);
    p.paddr = r.U32(at + 12);
    p.filesz = r.U32(at + 16);
    p.memsz = r.U32(at + 20);
    p.flags = r.U32(at + 24);
    p.align = r.U32(at + 28);
  }
  // Can be true just for 64-bit files: 32-bit fields are widened without a sign, so 0xffffffff is
  // merely a large offset, left for later bounds checks.
  if (NegativeAsSigned(p.offset)) {
    return Fail("program header " + Decimal(index) + " has negative offset");
  }
  if (NegativeAsSigned(p.filesz)) {
    return Fail("program header " + Decimal(index) + " has negative file size");
  }
  return p;
}

// The fields of the section header at `at`, without its name (sh_name is
// read by ElfSectionTable::NameOffset).
ElfSection ParseSectionHeader(const FieldReader& r, size_t at, ElfClass cls) {
  ElfSection s;
  s.type = r.U32(at + 4);
  // The type is at byte 4 in both classes. After it the 64-bit layout widens the fields to 8 bytes
  // except link and info, which stay at 4.
  if (cls == ElfClass::k64) {
    s.flags = r.U64(at + 8);
    s.addr = r.U64(at + 16);
    s.offset = r.U64(at + 24);
    s.size = r.U64(at + 32);
    s.link = r.U32(at + 40);
    s.info = r.U32(at + 44);
    s.addralign = r.U64(at + 48);
    s.entsize = r.U64(at + 56);
  } else {
    s.flags = r.U32(at + 8);
    s.addr = r.U32(at + 12);
    s.offset = r.U32(at + 16);
    s.size = r.U32(at + 20);
    s.link = r.U32(at + 24);
    s.info = r.U32(at + 28);
    s.addralign = r.U32(at + 32);
    s.entsize = r.U32(at + 36);
  }
  return s;
}

// Reads one table of `count` entries of `entsize` bytes at `offset`, after
// checking that it fits in the file. `what` names the table in messages.
Result<std::string> ReadTable(const File& file, uint64_t file_size, uint64_t offset,
                              uint64_t count, uint64_t entsize, std::string_view what) {
  // Dividing tests for overflow without computing the product. The count is tested first to avoid
  // a division by zero; an empty table has length 0 but its offset must still lie within the file.
  if (count != 0 && entsize > UINT64_MAX / count) {
    return Fail(std::string(what) + " size overflows");
  }
  uint64_t length = count * entsize;
  if (!InsideFile(offset, length, file_size)) {
    return Fail(std::string(what) + " extends past end of file");
  }
  auto data = ReadFileRange(file, offset, length);
  // The range was checked against a size taken earlier, so a read can still come up short, for
  // instance when the file has shrunk since. That gets the same message as a range beyond the end,
  // while file-system errors pass through unchanged.
  if (!data && !HasKind(data.error(), ErrorKind::kFileSystem)) {
    return Fail(std::string(what) + " extends past end of file");
  }
  return data;
}

}  // namespace

// Returns exactly `length` bytes or an error, never a shorter string. A length of 0 gives an empty
// string without reading from the file.
Result<std::string> ReadFileRange(const File& file, uint64_t offset, uint64_t length) {
  // The first test catches a sum that would wrap past 2^64 and the second an end that is negative
  // as a signed offset. The additions below depend on both.
  if (offset > UINT64_MAX - length || NegativeAsSigned(offset + length)) {
    return Fail("unexpected EOF");
  }
  if (length >= kReadPieceSize) {
    // Growing a string piece by piece would reallocate geometrically and
    // briefly hold up to three times the range; instead the range is checked
    // against the file's real size and allocated once.
    auto info = file.Stat();
    if (!info) return Fail(info.error());
    if (offset + length > info->size) return Fail("unexpected EOF");
  }
  std::string out;
  out.reserve(static_cast<size_t>(length));
  uint64_t done = 0;
  while (done < length) {
    size_t piece = static_cast<size_t>(std::min(length - done, kReadPieceSize));
    size_t old = out.size();
    // Growing by one piece at a time zero-fills just the bytes about to be read, and the
    // reservation above keeps the earlier ones from being moved.
    out.resize(old + piece);
    auto n = file.ReadAt(offset + done, std::span<char>(out.data() + old, piece));
    if (!n) return Fail(n.error());
    // A short count is taken as the end of the file and is not retried.
    if (*n < piece) return Fail("unexpected EOF");
    done += piece;
  }
  return out;
}

Result<ElfFile> openElfFile(const std::string& path) {
  auto opened = File::Open(path);
  if (!opened) return Fail(opened.error());
  return ReadElfFile(std::move(*opened));
}

namespace {

// Standard entry sizes of the class: the header, a program header, a section header.
size_t HeaderSize(ElfClass cls) { return cls == ElfClass::k64 ? 64 : 52; }
uint64_t ProgramEntrySize(ElfClass cls) { return cls == ElfClass::k64 ? 56 : 32; }
uint64_t SectionEntrySize(ElfClass cls) { return cls == ElfClass::k64 ? 64 : 40; }

// The fields of the ELF header that locate and size the tables.
struct ElfHeader {
  // The one-byte version from e_ident, kept so that CheckHeader can compare it with the four-byte
  // `version` field.
  uint32_t ident_version = 0;
  uint32_t version = 0;
  uint64_t phoff = 0;
  uint64_t shoff = 0;
  uint16_t phentsize = 0;
  uint16_t phnum = 0;
  uint16_t shentsize = 0;
  uint16_t shnum = 0;
  uint16_t shstrndx = 0;
};

// Reads e_ident and the ELF header of `elf.file`, stores the class, byte
// order, machine and file size in `elf` and returns the table fields.
Result<ElfHeader> ReadHeader(ElfFile& elf) {
  // e_ident and the rest of the header: at most 64 bytes.
  std::array<char, 64> bytes{};
  auto got = elf.file.ReadAt(0, std::span<char>(bytes));
  if (!got) return Fail(got.error());
  // The length is checked in two steps: 16 bytes hold the identification, and its class byte then
  // tells whether the whole header takes 52 or 64.
  if (*got < 16) return Fail("file too short for ELF identification");
  // The literal is split because the E would otherwise be read as another hex digit of the \x7f
  // escape.
  if (std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) return Fail("bad magic number");
  unsigned char ei_class = static_cast<unsigned char>(bytes[4]);
  unsigned char ei_data = static_cast<unsigned char>(bytes[5]);
  unsigned char ei_version = static_cast<unsigned char>(bytes[6]);
  if (ei_class != 1 && ei_class != 2) return Fail("unknown ELF class " + Decimal(ei_class));
  if (ei_data != 1 && ei_data != 2) {
    return Fail("unknown ELF data encoding " + Decimal(ei_data));
  }
  if (ei_version != 1) return Fail("unknown ELF version " + Decimal(ei_version));
  // The checks above leave just 1 and 2, and the casts rely on the enumerators having those same
  // values.
  elf.elf_class = static_cast<ElfClass>(ei_class);
  elf.byte_order = static_cast<ElfByteOrder>(ei_data);
  const size_t header_size = HeaderSize(elf.elf_class);
  if (*got < header_size) return Fail("file too short for ELF header");

  auto info = elf.file.Stat();
  if (!info) return Fail(info.error());
  elf.file_size = info->size;

  FieldReader r(std::string_view(bytes.data(), header_size), elf.byte_order);
  // The machine and version are at bytes 18 and 20 in both classes; the table fields further on
  // move because the addresses and offsets before them differ in width.
  elf.machine = r.U16(18);
  ElfHeader h;
  h.ident_version = ei_version;
  h.version = r.U32(20);
  if (elf.elf_class == ElfClass::k64) {
    h.phoff = r.U64(32);
    h.shoff = r.U64(40);
    h.phentsize = r.U16(54);
    h.phnum = r.U16(56);
    h.shentsize = r.U16(58);
    h.shnum = r.U16(60);
    h.shstrndx = r.U16(62);
  } else {
    h.phoff = r.U32(28);
    h.shoff = r.U32(32);
    h.phentsize = r.U16(42);
    h.phnum = r.U16(44);
    h.shentsize = r.U16(46);
    h.shnum = r.U16(48);
    h.shstrndx = r.U16(50);
  }
  return h;
}

// Checks the header's version, and its table offsets, counts and entry
// sizes against each other.
Result<void> CheckHeader(const ElfHeader& h, ElfClass cls) {
  if (h.version != h.ident_version) {
    return Fail("ELF header version " + Decimal(h.version) + " does not match identification version " +
                Decimal(h.ident_version));
  }
  if (NegativeAsSigned(h.phoff)) return Fail("invalid program header offset");
  if (NegativeAsSigned(h.shoff)) return Fail("invalid section header offset");
  // The opposite case, a table offset with a count of 0, is let through: the count may then be in
  // section header 0, where ReadSectionNumbering looks for it.
  if (h.shoff == 0 && h.shnum != 0) {
    return Fail("section header count " + Decimal(h.shnum) + " without a section header table");
  }
  // An index of 0xffff passes here just when shnum is 0, since no 16-bit count exceeds it. That
  // fits extended numbering: an index too large for its field implies a count too large as well.
  if (h.shnum != 0 && h.shstrndx >= h.shnum) {
    return Fail("section name table index " + Decimal(h.shstrndx) + " out of range for " +
                Decimal(h.shnum) + " sections");
  }
  // Larger entries are accepted, because the readers step by the file's entry size and decode the
  // standard fields at the front. A smaller one, say 40 in a 64-bit file where 56 is standard,
  // would make the last entry's fields run past the table.
  if (h.phnum > 0 && h.phentsize < ProgramEntrySize(cls)) {
    return Fail("invalid program header entry size " + Decimal(h.phentsize));
  }
  if (h.shoff != 0 && h.shentsize < SectionEntrySize(cls)) {
    return Fail("invalid section header entry size " + Decimal(h.shentsize));
  }
  return Ok();
}

Result<void> ReadProgramHeaders(ElfFile& elf, const ElfHeader& h) {
  // Without entries the table's offset and entry size are ignored, which is why CheckHeader tests
  // the entry size just for a nonzero count.
  if (h.phnum == 0) return Ok();
  auto table = ReadTable(elf.file, elf.file_size, h.phoff, h.phnum, h.phentsize, "program header table");
  if (!table) return Fail(table.error());
  FieldReader r(*table, elf.byte_order);
  elf.programs.reserve(h.phnum);
  for (size_t i = 0; i < h.phnum; ++i) {
    // Steps by the file's own entry size, so any bytes after the standard fields are skipped.
    auto p = ParseProgramHeader(r, i * h.phentsize, elf.elf_class, i);
    if (!p) return Fail(p.error());
    elf.programs.push_back(*p);
  }
  return Ok();
}

// The section count and the index of the section-name table.
struct SectionNumbering {
  uint64_t count = 0;
  uint64_t names_index = 0;
};

// The numbering from the header or, with extended numbering, from section
// header 0.
Result<SectionNumbering> ReadSectionNumbering(const ElfFile& elf, const ElfHeader& h) {
  SectionNumbering n{h.shnum, h.shstrndx};
  // Ordinary numbering needs no further read, and CheckHeader has already compared the index with
  // the count.
  if (h.shnum != 0 && h.shstrndx != kShnXindex) return n;
  // The caller has ruled out a table offset of 0, so CheckHeader has made sure that one entry
  // holds all the standard fields.
  auto first = ReadTable(elf.file, elf.file_size, h.shoff, 1, h.shentsize, "section header table");
  if (!first) return Fail(first.error());
  const ElfSection s0 = ParseSectionHeader(FieldReader(*first, elf.byte_order), 0, elf.elf_class);
  if (h.shnum == 0) {
    if (s0.type != kShtNull) {
      return Fail("section header 0 has type " + Decimal(s0.type) +
                  ", want SHT_NULL for an extended section count");
    }
    // A count below 0xff00 would have fitted in the header, so the smallest one accepted here is
    // 65280. This also refuses a count of 0.
    if (s0.size < kShnLoreserve) {
      return Fail("invalid extended section count " + Decimal(s0.size));
    }
    n.count = s0.size;
  }
  if (h.shstrndx == kShnXindex) {
    if (s0.link < kShnLoreserve) {
      return Fail("invalid extended section name table index " + Decimal(s0.link));
    }
    n.names_index = s0.link;
  }
  // CheckHeader could not make this test while the header's count was 0. With a real count of
  // 70000, index 69999 passes and 70000 fails.
  if (n.names_index >= n.count) {
    return Fail("section name table index " + Decimal(n.names_index) + " out of range for " +
                Decimal(n.count) + " sections");
  }
  return n;
}

}  // namespace

// The file is moved into the result, because section data is read from it later, after this
// function has returned.
Result<ElfFile> ReadElfFile(File file) {
  ElfFile elf;
  elf.file = std::move(file);
  auto header = ReadHeader(elf);
  if (!header) return Fail(header.error());
  if (auto checked = CheckHeader(*header, elf.elf_class); !checked) return Fail(checked.error());
  if (auto programs = ReadProgramHeaders(elf, *header); !programs) return Fail(programs.error());
  // A file without a section header table is valid; its section table is returned as constructed.
  if (header->shoff == 0) return elf;

  auto numbering = ReadSectionNumbering(elf, *header);
  if (!numbering) return Fail(numbering.error());
  ElfSectionTable& table = elf.sections;
  // Class and byte order must be set before ReadHeaders, which uses them for the kept entry size
  // and for decoding.
  table.elf_class_ = elf.elf_class;
  table.byte_order_ = elf.byte_order;
  auto headers = table.ReadHeaders(elf, header->shoff, numbering->count, header->shentsize);
  if (!headers) return Fail(headers.error());
  // Index 0 means that the file has no section name table, so the sections are left unnamed and
  // this is not an error.
  if (numbering->names_index == 0) return elf;
  auto names = table.ReadNames(elf, numbering->names_index);
  if (!names) return Fail(names.error());
  return elf;
}

Result<void> ElfSectionTable::ReadHeaders(const ElfFile& elf, uint64_t offset, uint64_t count,
                                          uint64_t entsize) {
  // The table is read a piece at a time and kept cut to the standard entry
  // size. Its length has been checked against the file's size, so the kept
  // entries take no more memory than the file holds.
  if (count > UINT64_MAX / entsize) return Fail("section header table size overflows");
  if (!InsideFile(offset, count * entsize, elf.file_size)) {
    return Fail("section header table extends past end of file");
  }
  const size_t kept = EntrySize();
  headers_.reserve(static_cast<size_t>(count * kept));
  // At least one entry per piece, since a quotient of 0 would keep the loop from advancing.
  const uint64_t per_piece = std::max<uint64_t>(1, kReadPieceSize / entsize);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(per_piece, count - done);
    auto piece = ReadTable(elf.file, elf.file_size, offset + done * entsize, n, entsize, "section header table");
    if (!piece) return Fail(piece.error());
    FieldReader r(*piece, byte_order_);
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t i = done + k;
      const ElfSection s = ParseSectionHeader(r, static_cast<size_t>(k * entsize), elf_class_);
      if (NegativeAsSigned(s.offset)) {
        return Fail("section header " + Decimal(i) + " has negative offset");
      }
      // A SHT_NOBITS section takes no space in the file, so its size describes memory alone and is
      // not limited by file offsets.
      if (s.type != kShtNobits && NegativeAsSigned(s.size)) {
        return Fail("section header " + Decimal(i) + " has negative size");
      }
      // With entries of 80 bytes in a 64-bit file the last 16 of each are dropped, and entry i
      // starts at i * 64 in headers_. NameOffset and HeaderAt count on this spacing.
      headers_.append(*piece, static_cast<size_t>(k * entsize), kept);
    }
    done += n;
  }
  // Set once all the entries have been kept, so the count is not raised for a table that failed
  // part of the way.
  count_ = static_cast<size_t>(count);
  return Ok();
}

Result<void> ElfSectionTable::ReadNames(const ElfFile& elf, uint64_t index) {
  // Needs the headers that ReadHeaders has stored; the index was checked against their count in
  // ReadSectionNumbering.
  const ElfSection names_section = HeaderAt(static_cast<size_t>(index));
  if (names_section.type != kShtStrtab) {
    return Fail("section name table (section " + Decimal(index) + ") has type " +
                Decimal(names_section.type) + ", want SHT_STRTAB");
  }
  if (!InsideFile(names_section.offset, names_section.size, elf.file_size)) {
    return Fail("section name table extends past end of file");
  }
  auto names = ReadFileRange(elf.file, names_section.offset, names_section.size);
  if (!names) {
    if (HasKind(names.error(), ErrorKind::kFileSystem)) return Fail(names.error());
    return Fail("section name table extends past end of file");
  }
  names_ = std::move(*names);
  // From here on names are looked up without further checks, so the loop below has to pass for
  // each section before the table may be used.
  named_ = true;
  // A name is terminated when a NUL follows its offset somewhere in the
  // table, that is when the offset is at most the last NUL's: one check per
  // section, however long the names.
  const size_t last_nul = names_.rfind('\0');
  for (size_t i = 0; i < count_; ++i) {
    const uint32_t at = NameOffset(i);
    // This also refuses an empty name table, where even offset 0 lies outside.
    if (at >= names_.size()) {
      return Fail("section " + Decimal(i) + " name offset " + Decimal(at) +
                  " is outside the section name table");
    }
    // npos needs its own test: it is the largest size_t, so `last_nul < at` would be false for a
    // table without any NUL.
    if (last_nul == std::string::npos || last_nul < at) {
      return Fail("section " + Decimal(i) + " name is not NUL-terminated");
    }
  }
  return Ok();
}

size_t ElfSectionTable::EntrySize() const { return static_cast<size_t>(SectionEntrySize(elf_class_)); }

// The name offset is the first four bytes of a section header in both classes, so only the entry
// spacing depends on the class.
uint32_t ElfSectionTable::NameOffset(size_t i) const {
  return FieldReader(headers_, byte_order_).U32(i * EntrySize());
}

// Leaves the name empty, which spares callers that need just the numeric fields a string copy. `i`
// must be below the section count; it is not checked here.
ElfSection ElfSectionTable::HeaderAt(size_t i) const {
  return ParseSectionHeader(FieldReader(headers_, byte_order_), i * EntrySize(), elf_class_);
}

ElfSection ElfSectionTable::operator[](size_t i) const {
  ElfSection s = HeaderAt(i);
  if (named_) {
    const size_t at = NameOffset(i);
    // ReadNames has proved that a NUL follows each offset, so the find succeeds. In a table of
    // NUL, .text, NUL, offset 1 finds the NUL at 6 and takes 5 characters.
    s.name = names_.substr(at, names_.find('\0', at) - at);
  }
  return s;
}

// Compares in place instead of building a string as operator[] does. In an unnamed table each
// section counts as having the empty name.
bool ElfSectionTable::NameIs(size_t i, std::string_view name) const {
  if (!named_) return name.empty();
  const size_t at = NameOffset(i);
  // The offset lies inside the table, so the subtraction cannot wrap, and the strict comparison
  // leaves room for the NUL. In the 7 bytes NUL, .text, NUL with offset 1, .text matches as 6 > 5
  // and byte 6 is NUL, while .tex fails on the t at byte 5.
  return names_.size() - at > name.size() && names_.compare(at, name.size(), name) == 0 &&
         names_[at + name.size()] == '\0';
}

namespace {

// The data of `section` (nothing for SHT_NOBITS).
Result<std::string> ReadSectionData(const ElfFile& elf, const ElfSection& section) {
  if (section.type == kShtNobits) return std::string();
  if (!InsideFile(section.offset, section.size, elf.file_size)) {
    return Fail("section data extends past end of file");
  }
  auto data = ReadFileRange(elf.file, section.offset, section.size);
  if (!data && !HasKind(data.error(), ErrorKind::kFileSystem)) return Fail("section data extends past end of file");
  return data;
}

}  // namespace

// Lists the DT_NEEDED names of the first SHT_DYNAMIC section in the order of its entries, keeping
// duplicates. A file without such a section gives an empty list, not an error.
Result<std::vector<std::string>> neededLibraries(const ElfFile& elf) {
  std::vector<std::string> names;
  size_t index = 0;
  while (index < elf.sections.size() && elf.sections.HeaderAt(index).type != kShtDynamic) ++index;
  if (index == elf.sections.size()) return names;
  const ElfSection dynamic = elf.sections.HeaderAt(index);
  auto data = ReadSectionData(elf, dynamic);
  if (!data) return Fail(data.error());
  // A dynamic entry is a tag and a value of one word each: 16 bytes in a 64-bit file and 8 in a
  // 32-bit one. The length test below keeps the loop from reading half an entry.
  const size_t word = elf.elf_class == ElfClass::k64 ? 8 : 4;
  const size_t entry = 2 * word;
  if (data->size() % entry != 0) {
    return Fail("length of dynamic section is not a multiple of dynamic entry size");
  }
  // Section 0 is the null section and cannot hold strings, so a link of 0 means that none was
  // given.
  if (dynamic.link == 0 || dynamic.link >= elf.sections.size()) {
    return Fail("section has invalid string table link");
  }
  auto strings = ReadSectionData(elf, elf.sections.HeaderAt(dynamic.link));
  if (!strings) return Fail(strings.error());
  // Offsets past the last NUL name unterminated strings; they are skipped
  // without a scan. Every entry may name the same long string, so the list's
  // memory is counted and bounded.
  const size_t last_nul = strings->rfind('\0');
  uint64_t cost = 0;
  FieldReader r(*data, elf.byte_order);
  for (size_t at = 0; at < data->size(); at += entry) {
    uint64_t tag = r.Unsigned(at, word);
    uint64_t value = r.Unsigned(at + word, word);
    if (tag != kDtNeeded) continue;
    if (last_nul == std::string::npos || value > last_nul) continue;
    // The value is at most last_nul, so the cast loses nothing and the find below always meets a
    // NUL.
    const size_t start = static_cast<size_t>(value);
    const size_t length = strings->find('\0', start) - start;
    // The string object is counted along with its characters, so a long run of empty names reaches
    // the limit too.
    cost += length + sizeof(std::string);
    if (cost > kReadPieceSize) {
      return Fail("needed library names exceed " + Decimal(kReadPieceSize) + " bytes");
    }
    names.push_back(strings->substr(start, length));
  }
  return names;
}

// A value without an entry is named after the nearest lower one plus the distance: 183 gives
// EM_AARCH64, and 184, which is not listed, gives EM_AARCH64+1.
std::string MachineName(uint16_t machine) {
  const MachineEntry* best = &kMachines[0];
  for (const MachineEntry& m : kMachines) {
    if (m.value > machine) break;
    best = &m;
  }
  std::string name(best->name);
  if (best->value != machine) {
    name += '+';
    // The difference cannot wrap, because `best` is never above `machine`.
    name += Decimal(machine - best->value);
  }
  return name;
}

}  // namespace image
