// Passive reading of the ELF structure of a file: the header, the program
// headers, the section headers with their names, and the shared libraries
// named by the dynamic section. Both 32- and 64-bit files in either byte
// order are read. Nothing is executed, loaded or relocated, and no length
// taken from the file is trusted for an allocation: every table is checked
// against the file's size first and large reads proceed in bounded pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "sys/file_system.h"

namespace image {

inline constexpr uint32_t kPtLoad = 1;
inline constexpr uint32_t kPtInterp = 3;
inline constexpr uint32_t kPfX = 1;
inline constexpr uint32_t kPfW = 2;
inline constexpr uint32_t kShtStrtab = 3;
inline constexpr uint32_t kShtDynamic = 6;
inline constexpr uint32_t kShtNobits = 8;
inline constexpr uint16_t kEmX86_64 = 62;
inline constexpr uint16_t kEmAarch64 = 183;

enum class ElfClass : uint8_t { k32 = 1, k64 = 2 };
enum class ElfByteOrder : uint8_t { kLittle = 1, kBig = 2 };

struct ElfProgramHeader {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t paddr = 0;
  uint64_t filesz = 0;
  uint64_t memsz = 0;
  uint64_t align = 0;
};

struct ElfSection {
  std::string name;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t addralign = 0;
  uint64_t entsize = 0;
};

struct ElfFile;

/// The section header table. Entries stay in their file form (cut to the
/// standard entry size) and are decoded on access, so the table costs no more
/// memory than its bytes in the file, however many sections a file claims;
/// names are looked up in the section-name table on access.
class ElfSectionTable {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ElfSection;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ElfSection;
    Iterator(const ElfSectionTable* table, size_t index) : table_(table), index_(index) {}
    ElfSection operator*() const { return (*table_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const ElfSectionTable* table_;
    size_t index_;
  };

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  /// Section `i` (below size()) with its name.
  ElfSection operator[](size_t i) const;
  /// Section `i` without its name (which stays empty): no copy of the name.
  ElfSection HeaderAt(size_t i) const;
  /// Whether section `i` is named exactly `name`, in time of name's length.
  bool NameIs(size_t i, std::string_view name) const;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count_); }

 private:
  friend Result<ElfFile> ReadElfFile(File file);
  // Reads `count` section headers of `elf` at `offset`, `entsize` bytes apart,
  // and keeps each cut to the standard entry size.
  Result<void> ReadHeaders(const ElfFile& elf, uint64_t offset, uint64_t count, uint64_t entsize);
  // Reads the section-name table, section `index`, and checks every
  // section's name offset against it.
  Result<void> ReadNames(const ElfFile& elf, uint64_t index);
  uint32_t NameOffset(size_t i) const;
  size_t EntrySize() const;

  ElfClass elf_class_ = ElfClass::k64;
  ElfByteOrder byte_order_ = ElfByteOrder::kLittle;
  size_t count_ = 0;
  std::string headers_;  // count_ entries of the standard size
  bool named_ = false;   // false: e_shstrndx is 0, every section is nameless
  std::string names_;    // the section-name table
};

/// The parsed structure of one ELF file. Owns the open file; destroying or
/// closing the ElfFile closes it.
struct ElfFile {
  ElfClass elf_class = ElfClass::k64;
  ElfByteOrder byte_order = ElfByteOrder::kLittle;
  uint16_t machine = 0;
  std::vector<ElfProgramHeader> programs;
  ElfSectionTable sections;
  File file;
  uint64_t file_size = 0;  // size of the file when it was opened
};

/// Pieces in which long ranges of a file are read; also the most memory the
/// needed-library list may take.
inline constexpr uint64_t kReadPieceSize = 10 * 1024 * 1024;

/// Reads exactly `length` bytes at `offset` of `file`, in pieces of at most
/// kReadPieceSize bytes. A range of kReadPieceSize bytes or more is first
/// checked against the file's real size, so the result is allocated once and
/// never beyond the file. A read that meets the end of the file fails with
/// "unexpected EOF"; read and stat failures are the file system's ("read
/// path: ...").
Result<std::string> ReadFileRange(const File& file, uint64_t offset, uint64_t length);

/// Opens `path` and reads its ELF structure. Errors: the file system's text
/// ("open path: ...", "read path: ...") or a description of the
/// malformation ("bad magic number", "section header table extends past end
/// of file", ...).
Result<ElfFile> openElfFile(const std::string& path);

/// Reads the ELF structure of the already open `file`, which the result owns.
/// Errors as for openElfFile.
Result<ElfFile> ReadElfFile(File file);

/// The names that the first SHT_DYNAMIC section's DT_NEEDED entries request,
/// in entry order (empty without a dynamic section). Errors: "length of
/// dynamic section is not a multiple of dynamic entry size", "section has
/// invalid string table link", a read failure, or "needed library names
/// exceed 10485760 bytes" when the list would take more memory than that
/// (entries may name one long string many times over).
Result<std::vector<std::string>> neededLibraries(const ElfFile& elf);

/// The EM_ name of an e_machine value ("EM_X86_64"); values without a name
/// print as the largest named value below plus the difference ("EM_RISCV+2").
std::string MachineName(uint16_t machine);

}  // namespace image
