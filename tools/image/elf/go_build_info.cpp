#include "elf/go_build_info.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "base/text.h"
#include "elf/elf_file.h"
#include "sys/file_system.h"

namespace image {
namespace {

// The block's header (see go_build_info.h): the magic, the pointer size, the
// flags and, in the pointer form, the two pointers; the inline form's strings
// follow the whole header.
constexpr std::string_view kMagic("\xff Go buildinf:", 14);
constexpr size_t kPointerSizeAt = 14;
constexpr size_t kFlagsAt = 15;
constexpr size_t kPointersAt = 16;
constexpr uint64_t kHeaderSize = 32;
constexpr unsigned char kFlagBigEndian = 1;  // the pointer form's pointers are big-endian
constexpr unsigned char kFlagInline = 2;     // the strings follow the header inline
// The block starts at an address that is a multiple of this.
constexpr uint64_t kBlockAlign = 16;
// The bytes that frame the module text before and after it.
constexpr size_t kModuleFrame = 16;
// The search reads its range in chunks of this many bytes.
constexpr uint64_t kChunkSize = 1024 * 1024;
constexpr size_t kMaxVarintLength = 10;
constexpr std::string_view kNotGo = "not a Go executable";
constexpr std::string_view kUnrecognized = "unrecognized file format";

// ---- Go string literals ----

// Parses the literal at the start of `text`. On success stores its decoded
// text in `out` and returns its length; returns 0 when no complete, valid
// literal starts there.
size_t ParseGoLiteral(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return 0;
  if (text[0] == '`') {
    size_t close = text.find('`', 1);
    if (close == std::string_view::npos) return 0;
    std::string_view body = text.substr(1, close - 1);
    for (size_t i = 0; i < body.size();) {
      DecodedRune r = DecodeRune(body.substr(i));
      if (!r.valid) return 0;
      if (body[i] != '\r') out.append(body.substr(i, r.size));
      i += r.size;
    }
    return close + 1;
  }
  if (text[0] != '"') return 0;
  size_t i = 1;
  while (true) {
    if (i >= text.size()) return 0;
    char c = text[i];
    if (c == '"') return i + 1;
    if (c == '\n') return 0;
    if (c != '\\') {
      DecodedRune r = DecodeRune(text.substr(i));
      if (!r.valid) return 0;
      out.append(text.substr(i, r.size));
      i += r.size;
      continue;
    }
    if (i + 1 >= text.size()) return 0;
    char e = text[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      default: break;
    }
    if (e >= '0' && e <= '7') {
      // Exactly three octal digits, at most 255.
      if (i + 2 > text.size()) return 0;
      unsigned v = static_cast<unsigned>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        char d = text[i + k];
        if (d < '0' || d > '7') return 0;
        v = v * 8 + static_cast<unsigned>(d - '0');
      }
      if (v > 255) return 0;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > text.size()) return 0;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = HexValue(text[i + k]);
      if (h < 0) return 0;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
      continue;
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    AppendRune(out, static_cast<char32_t>(v));
  }
}

// Decodes `literal`, which must be exactly one Go string literal
// (interpreted "..." or raw `...`). Returns false when it is not.
bool UnquoteGoString(std::string_view literal, std::string& out) {
  std::string decoded;
  size_t n = ParseGoLiteral(literal, decoded);
  if (n == 0 || n != literal.size()) return false;
  out = std::move(decoded);
  return true;
}

bool HasUnquotedForbidden(std::string_view s) {
  return s.find_first_of(std::string_view(" \t\r\n\"`", 6)) != std::string_view::npos;
}

// ---- module text ----

// Splits `rest` at its tabs. A line may hold any number of tabs, so they are
// counted first and only a line of 2 or 3 columns is split.
struct Columns {
  size_t count = 0;
  std::string_view parts[3];
};

Columns SplitColumns(std::string_view rest) {
  Columns columns;
  columns.count = static_cast<size_t>(std::count(rest.begin(), rest.end(), '\t')) + 1;
  if (columns.count > 3) return columns;
  size_t start = 0;
  for (size_t i = 0; i < columns.count; ++i) {
    size_t tab = std::min(rest.find('\t', start), rest.size());
    columns.parts[i] = rest.substr(start, tab - start);
    start = tab + 1;
  }
  return columns;
}

ModuleRecord MakeModule(const Columns& columns) {
  ModuleRecord m;
  m.path = columns.parts[0];
  m.version = columns.parts[1];
  if (columns.count == 3) m.checksum = columns.parts[2];
  return m;
}

Result<ModuleRecord> ParseModuleColumns(std::string_view rest) {
  Columns columns = SplitColumns(rest);
  if (columns.count != 2 && columns.count != 3) {
    return Fail("expected 2 or 3 columns; got " + std::to_string(columns.count));
  }
  return MakeModule(columns);
}

Result<std::pair<std::string, std::string>> ParseSetting(std::string_view rest) {
  if (rest.empty()) return Fail("build line missing '='");
  if (rest[0] == '=') return Fail("build line with missing key");
  std::string key;
  std::string_view raw_value;
  if (rest[0] == '"' || rest[0] == '`') {
    size_t n = ParseGoLiteral(rest, key);
    if (n == 0) return Fail("invalid quoted key in build line");
    if (n == rest.size()) return Fail("build line missing '=' after quoted key");
    if (rest[n] != '=') {
      return Fail("unexpected character after quoted key: " +
                  QuoteByte(static_cast<unsigned char>(rest[n])));
    }
    raw_value = rest.substr(n + 1);
  } else {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return Fail("build line missing '=' after key");
    key = rest.substr(0, eq);
    if (HasUnquotedForbidden(key)) return Fail("unquoted key " + Quote(key) + " must be quoted");
    raw_value = rest.substr(eq + 1);
  }
  std::string value;
  if (!raw_value.empty() && (raw_value[0] == '"' || raw_value[0] == '`')) {
    if (!UnquoteGoString(raw_value, value)) return Fail("invalid quoted value in build line");
  } else {
    if (HasUnquotedForbidden(raw_value)) {
      return Fail("unquoted value " + Quote(raw_value) + " must be quoted");
    }
    value = raw_value;
  }
  return std::make_pair(std::move(key), std::move(value));
}

bool ConsumePrefix(std::string_view& line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return false;
  line.remove_prefix(prefix.size());
  return true;
}

// Parses module text (the framing already removed) line by line. Errors:
// "could not parse Go build info: line N: <message>".
Result<BuildInformation> ParseModuleText(std::string_view text) {
  BuildInformation info;
  // The module that a "=>" line replaces: 0 none, 1 the main module, 2 the
  // last dependency.
  int last = 0;
  bool last_replaced = false;
  size_t number = 0;
  size_t pos = 0;
  while (true) {
    size_t newline = text.find('\n', pos);
    if (newline == std::string_view::npos) break;
    std::string_view line = text.substr(pos, newline - pos);
    pos = newline + 1;
    ++number;
    auto fail = [number](const Error& e) {
      return Fail(Wrap("could not parse Go build info: line " + std::to_string(number) + ": ", e));
    };
    if (ConsumePrefix(line, "path\t")) {
      info.mainPath = line;
    } else if (ConsumePrefix(line, "mod\t")) {
      auto m = ParseModuleColumns(line);
      if (!m) return fail(m.error());
      info.mainModule = std::move(*m);
      last = 1;
      last_replaced = false;
    } else if (ConsumePrefix(line, "dep\t")) {
      auto m = ParseModuleColumns(line);
      if (!m) return fail(m.error());
      info.dependencies.push_back(std::move(*m));
      last = 2;
      last_replaced = false;
    } else if (ConsumePrefix(line, "=>\t")) {
      Columns columns = SplitColumns(line);
      if (columns.count != 3) {
        return fail(MakeError("expected 3 columns for replacement; got " +
                              std::to_string(columns.count)));
      }
      if (last == 0 || last_replaced) {
        return fail(MakeError("replacement with no module on previous line"));
      }
      ModuleRecord& target = last == 1 ? info.mainModule : info.dependencies.back();
      target.replacement = std::make_shared<const ModuleRecord>(MakeModule(columns));
      last_replaced = true;
    } else if (ConsumePrefix(line, "build\t")) {
      auto setting = ParseSetting(line);
      if (!setting) return fail(setting.error());
      info.settings.push_back(std::move(*setting));
    }
  }
  return info;
}

// ---- reading at virtual addresses ----

struct Reader {
  const ElfFile& elf;

  // The first program header whose file image covers `addr`.
  const ElfProgramHeader* Cover(uint64_t addr) const {
    for (const ElfProgramHeader& p : elf.programs) {
      if (p.vaddr <= addr && addr - p.vaddr < p.filesz) return &p;
    }
    return nullptr;
  }

  // Reads up to buf.size() bytes at `addr`, never past the covering header's
  // file image. Fails with "unrecognized file format" when nothing covers it.
  Result<size_t> ReadSome(uint64_t addr, std::span<char> buf) const {
    const ElfProgramHeader* p = Cover(addr);
    if (p == nullptr) return Fail(std::string(kUnrecognized));
    uint64_t skip = addr - p->vaddr;
    uint64_t n = std::min<uint64_t>(buf.size(), p->filesz - skip);
    if (p->offset > UINT64_MAX - skip) return size_t{0};
    uint64_t offset = p->offset + skip;
    if (static_cast<int64_t>(offset) < 0 || offset >= elf.file_size) return size_t{0};
    auto got = elf.file.ReadAt(offset, buf.first(static_cast<size_t>(n)));
    if (!got) return Fail(got.error());
    return *got;
  }

  // Reads exactly `length` bytes at `addr`. An address that no header covers,
  // or a range that runs past the file image or the file, yields nullopt;
  // read failures of the file system are errors.
  Result<std::optional<std::string>> ReadExact(uint64_t addr, uint64_t length) const {
    const ElfProgramHeader* p = Cover(addr);
    if (p == nullptr) return std::optional<std::string>();
    uint64_t skip = addr - p->vaddr;
    if (length > p->filesz - skip) return std::optional<std::string>();
    if (p->offset > UINT64_MAX - skip) return std::optional<std::string>();
    uint64_t offset = p->offset + skip;
    if (offset > elf.file_size || length > elf.file_size - offset) {
      return std::optional<std::string>();
    }
    auto data = ReadFileRange(elf.file, offset, length);
    if (!data) {
      if (HasKind(data.error(), ErrorKind::kFileSystem)) return Fail(data.error());
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*data));
  }
};

uint64_t ReadPointer(std::string_view bytes, size_t width, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    size_t k = big_endian ? i : width - 1 - i;
    v = (v << 8) | static_cast<unsigned char>(bytes[k]);
  }
  return v;
}

// Inline form: an unsigned LEB128 length and the bytes. Advances `addr`.
Result<std::string> ReadInlineString(const Reader& r, uint64_t& addr) {
  auto window = r.ReadExact(addr, kMaxVarintLength);
  if (!window) return Fail(window.error());
  if (!*window) return Fail(std::string(kNotGo));
  uint64_t length = 0;
  size_t used = 0;
  for (size_t i = 0;; ++i) {
    if (i == kMaxVarintLength) return Fail(std::string(kNotGo));
    unsigned char b = static_cast<unsigned char>((**window)[i]);
    if (i == kMaxVarintLength - 1 && b > 1) return Fail(std::string(kNotGo));
    length |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      used = i + 1;
      break;
    }
  }
  uint64_t text_addr = addr + used;
  if (text_addr < addr) return Fail(std::string(kNotGo));
  auto text = r.ReadExact(text_addr, length);
  if (!text) return Fail(text.error());
  if (!*text) return Fail(std::string(kNotGo));
  addr = text_addr + length;
  return std::move(**text);
}

// Pointer form: a string header (data pointer, length) at `header_addr`.
// Anything that cannot be read whole gives an empty string.
Result<std::string> ReadPointerString(const Reader& r, uint64_t header_addr, size_t width,
                                      bool big_endian) {
  auto header = r.ReadExact(header_addr, 2 * width);
  if (!header) return Fail(header.error());
  if (!*header) return std::string();
  uint64_t data = ReadPointer(**header, width, big_endian);
  uint64_t length = ReadPointer(std::string_view(**header).substr(width), width, big_endian);
  auto text = r.ReadExact(data, length);
  if (!text) return Fail(text.error());
  if (!*text) return std::string();
  return std::move(**text);
}

struct RawBlock {
  std::string version;
  std::string modules;
};

// `length` addresses from `start`.
struct AddressRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The addresses the block may lie in: the ".go.buildinfo" section or, without
// one, the first writable non-executable PT_LOAD segment; nullopt for neither.
std::optional<AddressRange> BlockRange(const ElfFile& elf) {
  for (size_t i = 0; i < elf.sections.size(); ++i) {
    if (elf.sections.NameIs(i, ".go.buildinfo")) {
      const ElfSection s = elf.sections.HeaderAt(i);
      return AddressRange{s.addr, s.size};
    }
  }
  for (const ElfProgramHeader& p : elf.programs) {
    if (p.type == kPtLoad && (p.flags & kPfW) != 0 && (p.flags & kPfX) == 0) {
      return AddressRange{p.vaddr, p.memsz};
    }
  }
  return std::nullopt;
}

// The address of the first magic at a 16-byte boundary of the search. The
// range is read chunk by chunk, kChunkSize bytes apart, and of each chunk what
// one read into the buffer returns is searched. Fails with "not a Go
// executable" when a chunk starts where the file holds nothing, or when the
// search ends without a magic.
Result<uint64_t> FindMagic(const Reader& r, const BuildInfoSearch& search) {
  std::vector<char> buffer(search.buffer_size);
  for (uint64_t chunk = search.start; chunk < search.end;) {
    uint64_t want = std::min<uint64_t>(buffer.size(), search.end - chunk);
    auto got = r.ReadSome(chunk, std::span<char>(buffer.data(), static_cast<size_t>(want)));
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(std::string(kNotGo));
    std::string_view bytes(buffer.data(), *got);
    for (size_t at = 0; at + kMagic.size() <= bytes.size(); at += kBlockAlign) {
      if (bytes.compare(at, kMagic.size(), kMagic) == 0) return chunk + at;
    }
    if (search.end - chunk <= kChunkSize) break;
    chunk += kChunkSize;
  }
  return Fail(std::string(kNotGo));
}

// The inline form: the version and the module text follow the header.
Result<RawBlock> ReadInlineStrings(const Reader& r, uint64_t block) {
  uint64_t addr = block + kHeaderSize;
  auto version = ReadInlineString(r, addr);
  if (!version) return Fail(version.error());
  auto modules = ReadInlineString(r, addr);
  if (!modules) return Fail(modules.error());
  return RawBlock{std::move(*version), std::move(*modules)};
}

// The pointer form: the header's two pointers locate the string headers of
// the version and the module text.
Result<RawBlock> ReadPointerStrings(const Reader& r, std::string_view header) {
  const size_t pointer_size = static_cast<unsigned char>(header[kPointerSizeAt]);
  if (pointer_size != 4 && pointer_size != 8) return Fail(std::string(kNotGo));
  const bool big_endian = (static_cast<unsigned char>(header[kFlagsAt]) & kFlagBigEndian) != 0;
  const uint64_t version_header = ReadPointer(header.substr(kPointersAt), pointer_size, big_endian);
  const uint64_t modules_header = ReadPointer(header.substr(kPointersAt + pointer_size), pointer_size, big_endian);
  auto version = ReadPointerString(r, version_header, pointer_size, big_endian);
  if (!version) return Fail(version.error());
  auto modules = ReadPointerString(r, modules_header, pointer_size, big_endian);
  if (!modules) return Fail(modules.error());
  return RawBlock{std::move(*version), std::move(*modules)};
}

// Reads the strings of the block at `block`, whose header must end by `end`,
// in the form its flags name; a block without a version is none.
Result<RawBlock> DecodeBlock(const Reader& r, uint64_t block, uint64_t end) {
  if (end - block < kHeaderSize) return Fail(std::string(kNotGo));
  auto header = r.ReadExact(block, kHeaderSize);
  if (!header) return Fail(header.error());
  if (!*header) return Fail(std::string(kNotGo));
  const unsigned char flags = static_cast<unsigned char>((**header)[kFlagsAt]);
  auto raw = (flags & kFlagInline) != 0 ? ReadInlineStrings(r, block) : ReadPointerStrings(r, **header);
  if (!raw) return Fail(raw.error());
  if (raw->version.empty()) return Fail(std::string(kNotGo));
  return raw;
}

// Finds the block in `elf` and reads its two strings.
Result<RawBlock> FindBlock(const ElfFile& elf) {
  auto search = PlanBuildInfoSearch(elf);
  if (!search) return Fail(search.error());
  const Reader r{elf};
  auto block = FindMagic(r, *search);
  if (!block) return Fail(block.error());
  return DecodeBlock(r, *block, search->end);
}

std::unexpected<Error> BuildInformationFailure(const std::string& path, const Error& cause) {
  return Fail(BuildInformationError(path, cause));
}

// Finds the block in `elf` and decodes it; errors unwrapped.
Result<BuildInformation> DecodeBuildInformation(const ElfFile& elf) {
  auto raw = FindBlock(elf);
  if (!raw) return Fail(raw.error());
  std::string_view modules = raw->modules;
  if (modules.size() > 2 * kModuleFrame && modules[modules.size() - kModuleFrame - 1] == '\n') {
    modules = modules.substr(kModuleFrame, modules.size() - 2 * kModuleFrame);
  } else {
    modules = {};
  }
  auto info = ParseModuleText(modules);
  if (!info) return Fail(info.error());
  info->goVersion = std::move(raw->version);
  return info;
}

}  // namespace

Result<BuildInfoSearch> PlanBuildInfoSearch(const ElfFile& elf) {
  const std::optional<AddressRange> range = BlockRange(elf);
  if (!range || range->length == 0) return Fail(std::string(kNotGo));
  if (range->start > UINT64_MAX - range->length) return Fail(std::string(kUnrecognized));
  BuildInfoSearch search;
  search.end = range->start + range->length;
  if (range->start > UINT64_MAX - (kBlockAlign - 1)) return Fail(std::string(kNotGo));
  search.start = (range->start + kBlockAlign - 1) & ~(kBlockAlign - 1);
  if (search.start >= search.end) return Fail(std::string(kNotGo));
  // One read never returns more than the whole file, so a small file gets a
  // small buffer whatever length its section header claims.
  search.buffer_size = static_cast<size_t>(std::min({kChunkSize, search.end - search.start, elf.file_size}));
  return search;
}

Error BuildInformationError(const std::string& path, const Error& cause) {
  if (HasKind(cause, ErrorKind::kFileSystem)) return Wrap("could not read Go build info: ", cause);
  return Wrap("could not read Go build info from " + path + ": ", cause);
}

Result<BuildInformation> readBuildInformation(const std::string& path) {
  auto opened = File::Open(path);
  if (!opened) return BuildInformationFailure(path, opened.error());
  std::array<char, 16> ident{};
  auto got = opened->ReadAt(0, std::span<char>(ident));
  if (!got) return BuildInformationFailure(path, got.error());
  if (*got < ident.size() || std::memcmp(ident.data(), "\x7f" "ELF", 4) != 0) {
    return BuildInformationFailure(path, MakeError(std::string(kUnrecognized)));
  }
  auto elf = ReadElfFile(std::move(*opened));
  if (!elf) {
    if (HasKind(elf.error(), ErrorKind::kFileSystem)) return BuildInformationFailure(path, elf.error());
    return BuildInformationFailure(path, MakeError(std::string(kUnrecognized)));
  }
  return readBuildInformation(*elf);
}

Result<BuildInformation> readBuildInformation(const ElfFile& elf) {
  auto info = DecodeBuildInformation(elf);
  if (!info) return BuildInformationFailure(elf.file.path(), info.error());
  return info;
}

}  // namespace image
