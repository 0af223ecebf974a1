/*
 * Builds small ELF files with a Go build information block inside, writes them to disk and reads
 * them back with readBuildInformation. Module text passes through a framing step, a blob in inline
 * or pointer form and an ELF recipe, and a test can spoil the data at each of these stages. Later
 * tests check how errors are wrapped, how the search range and its buffer are planned, and whether
 * real binaries give what the Go toolchain prints for them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sstream>

#include "elf/elf_file.h"
#include "elf/go_build_info.h"
#include "elf_writer.h"
#include "go_fixtures.h"
#include "sys/file_system.h"
#include "test_support.h"

namespace image::testing {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

const std::string kModules =
    ModuleTextWithSettings({"CGO_ENABLED=0", "GOARCH=amd64", "GOOS=linux"});
// Settings compare as a sequence, so these must stand in the same order as in the text above.
const Settings kSettings = {{"CGO_ENABLED", "0"}, {"GOARCH", "amd64"}, {"GOOS", "linux"}};

// The change is applied after the blob is in the recipe and before the file is built, so headers
// can be made to disagree with the bytes they describe. In these recipes sections[1] and
// segments[1] cover the blob, at address 0x500000.
std::string GoElf(const std::string& blob, const std::function<void(ElfRecipe&)>& change = {}) {
  ElfRecipe recipe = GoElfRecipe(blob);
  if (change) change(recipe);
  return BuildElf(recipe);
}

// The usual well-formed block: inline form, fixed version, framed text. Tests that expect success
// compare with this version and with kSettings.
std::string Inline(std::string_view modules = kModules) {
  return InlineBuildInfoBlob("go1.26.4", FrameModuleText(modules));
}

// A small Go executable whose build information holds the given module text,
// framed as the Go linker frames it, read back by readBuildInformation.
class ModuleTextFile {
 public:
  // Takes bare module text; ReadFramed below takes bytes that already carry their framing, for
  // tests that choose the frame themselves.
  Result<BuildInformation> Read(std::string_view modules) { return ReadFramed(FrameModuleText(modules)); }
  Result<BuildInformation> ReadFramed(std::string_view framed) {
    // Each call overwrites the same file, so one object serves a whole table and ErrorPrefix stays
    // valid throughout.
    WriteFileOrDie(path_, GoElf(InlineBuildInfoBlob("go1.26.4", framed)));
    return readBuildInformation(path_);
  }
  /// What every error of Read that is not the file system's begins with.
  std::string ErrorPrefix() const { return "could not read Go build info from " + path_ + ": "; }

 private:
  // The directory must be declared before the path: members are initialised in this order, and
  // path_ is made from dir_.
  TempDir dir_;
  const std::string path_ = dir_.Sub("bin");
};

TEST(GoStringLiteral, DecodesEveryEscape) {
  ModuleTextFile file;
  const std::pair<std::string, std::string> good[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\101\000\377")", std::string("A\0\xff", 3)},
      {R"("\x41\xfF\x00")", std::string("A\xff\0", 3)},
      {R"("\u00e9\u4e16")", "\xc3\xa9\xe4\xb8\x96"},
      {R"("\U0001F600\U0010ffff")", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"\"caf\xc3\xa9 'x'\"", "caf\xc3\xa9 'x'"},
      {"`raw \\n \"q\"`", "raw \\n \"q\""},
      {"`a\rb\r`", "ab"},
      {"``", ""},
  };
  for (const auto& [literal, want] : good) {
    SCOPED_TRACE(literal);
    // As the quoted value and as the quoted key of a setting.
    auto info = file.Read("build\tk=" + literal + "\nbuild\t" + literal + "=v\n");
    ASSERT_TRUE(info.has_value()) << info.error().message;
    // An empty quoted key is accepted here, unlike the unquoted "build\t=x", which is refused for
    // its missing key.
    EXPECT_EQ(info->settings, (Settings{{"k", want}, {want, "v"}}));
  }
  const std::string bad[] = {
      R"("unterminated)", R"("\q")",     R"("\'")",        R"("\400")",
      R"("\12")",         R"("\xZ1")",   R"("\x4")",       R"("\u12")",
      R"("\ud800")",      R"("\U00110000")", "\"a\nb\"",   "\"\xff\"",
      "`\xc3`",           "`open",       R"("a"b)",        R"("a\")",
  };
  // Whatever is wrong with the literal, the message is the same and does not say which rule was
  // broken.
  for (const std::string& literal : bad) {
    SCOPED_TRACE(literal);
    auto info = file.Read("build\tk=" + literal + "\n");
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message,
              file.ErrorPrefix() + "could not parse Go build info: line 1: invalid quoted value in build line");
  }
}

TEST(ModuleText, ReadsModulesAndSettings) {
  // A "=>" line belongs to the module on the line before it, a dep line may leave out its
  // checksum, and a line with an unknown first word is skipped. The later lines mix unquoted,
  // quoted and backquoted settings, with one key given twice.
  const std::string text =
      "path\texample.com/app/cmd/app\n"
      "mod\texample.com/app\t(devel)\t\n"
      "dep\tgolang.org/x/sys\tv0.1.0\th1:abc=\n"
      "=>\t../sys\t(devel)\t\n"
      "dep\tgolang.org/x/text\tv0.3.0\n"
      "something else\n"
      "build\t-compiler=gc\n"
      "build\t-ldflags=\"-X 'main.version=1 2'\"\n"
      "build\tCGO_ENABLED=0\n"
      "build\t\"quoted key\"=`raw value`\n"
      "build\tEMPTY=\n"
      "build\tCGO_ENABLED=1\n";
  // The 16 framing bytes after the text are dropped unread, even when they
  // look like a bad setting.
  ModuleTextFile file;
  // Both ends are exactly 16 bytes long. The front one would spoil the first line if it were kept,
  // and the tail would be reported as an unquoted value with spaces.
  auto info = file.ReadFramed("0123456789abcdef" + text + "build\tk=a b tail");
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->mainPath, "example.com/app/cmd/app");
  EXPECT_EQ(info->mainModule.path, "example.com/app");
  EXPECT_EQ(info->mainModule.version, "(devel)");
  EXPECT_EQ(info->mainModule.checksum, "");
  EXPECT_EQ(info->mainModule.replacement, nullptr);
  // The replacement line fills in the entry before it and is not counted as a dependency, which
  // leaves two.
  ASSERT_EQ(info->dependencies.size(), 2u);
  EXPECT_EQ(info->dependencies[0].path, "golang.org/x/sys");
  EXPECT_EQ(info->dependencies[0].checksum, "h1:abc=");
  ASSERT_NE(info->dependencies[0].replacement, nullptr);
  EXPECT_EQ(info->dependencies[0].replacement->path, "../sys");
  EXPECT_EQ(info->dependencies[0].replacement->version, "(devel)");
  EXPECT_EQ(info->dependencies[1].version, "v0.3.0");
  EXPECT_EQ(info->dependencies[1].replacement, nullptr);
  // A repeated key is kept both times, in file order, with neither value replacing the other.
  EXPECT_EQ(info->settings, (Settings{{"-compiler", "gc"},
                                      {"-ldflags", "-X 'main.version=1 2'"},
                                      {"CGO_ENABLED", "0"},
                                      {"quoted key", "raw value"},
                                      {"EMPTY", ""},
                                      {"CGO_ENABLED", "1"}}));
}

TEST(ModuleText, ReportsTheFailingLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"mod\tm\n", "line 1: expected 2 or 3 columns; got 1"},
      {"path\tp\ndep\ta\tb\tc\td\n", "line 2: expected 2 or 3 columns; got 4"},
      {"=>\ta\tb\tc\n", "line 1: replacement with no module on previous line"},
      {"mod\tm\tv\n=>\ta\tb\tc\n=>\ta\tb\tc\n",
       "line 3: replacement with no module on previous line"},
      {"mod\tm\tv\n=>\ta\tb\n", "line 2: expected 3 columns for replacement; got 2"},
      {"dep\tm\tv\n=>\ta\tb\tc\td\n", "line 2: expected 3 columns for replacement; got 4"},
      {"x\n\nbuild\t\n", "line 3: build line missing '='"},
      {"build\t=x\n", "line 1: build line with missing key"},
      {"build\t\"k\n", "line 1: invalid quoted key in build line"},
      {"build\t\"\\q\"=1\n", "line 1: invalid quoted key in build line"},
      {"build\t\"k\"\n", "line 1: build line missing '=' after quoted key"},
      {"build\t`k`x=1\n", "line 1: unexpected character after quoted key: 'x'"},
      {"build\t\"k\"'=1\n", "line 1: unexpected character after quoted key: '\\''"},
      {"build\t\"k\"\t=1\n", "line 1: unexpected character after quoted key: '\\t'"},
      {"build\tkey\n", "line 1: build line missing '=' after key"},
      {"build\tk y=1\n", "line 1: unquoted key \"k y\" must be quoted"},
      {"build\tk\"y=1\n", "line 1: unquoted key \"k\\\"y\" must be quoted"},
      {"build\tk\ry=1\n", "line 1: unquoted key \"k\\ry\" must be quoted"},
      {"build\tk=\"a\n", "line 1: invalid quoted value in build line"},
      {"build\tk=\"a\"b\n", "line 1: invalid quoted value in build line"},
      {"build\tk=`a` \n", "line 1: invalid quoted value in build line"},
      {"path\tp\nmod\tm\tv\nbuild\tkey=a b\n", "line 3: unquoted value \"a b\" must be quoted"},
      {"build\tk=a\tb\n", "line 1: unquoted value \"a\\tb\" must be quoted"},
      {"build\tk=a`b\n", "line 1: unquoted value \"a`b\" must be quoted"},
  };
  ModuleTextFile file;
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto info = file.Read(text);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, file.ErrorPrefix() + "could not parse Go build info: " + want);
  }
}

// With want_error empty the block must be read. The settings may still be empty then, since a file
// can have a version and no usable module text.
struct BlockCase {
  std::string name{};
  // The file image is built when its case runs, so just one is held at a time.
  std::function<std::string()> bytes{};
  std::string want_error{};  // after "could not read Go build info from <path>: "; empty: read
  Settings want_settings{};
};

TEST(ReadBuildInformation, FindsAndDecodesTheBlock) {
  // Losing the module text is tolerated, but losing the version is not. Text of 32 bytes is two
  // 16-byte frames with nothing between them, and an added "x" shifts the frame so that no line
  // feed stands before the last 16 bytes; both still give the version, with no settings. Trouble
  // with the ELF structure is reported as an unrecognized format, trouble with the block as not a
  // Go executable.
  const std::vector<BlockCase> cases = {
      {.name = "inline form", .bytes = [] { return GoElf(Inline()); }, .want_settings = kSettings},
      {.name = "pointer form, 8-byte little-endian",
       .bytes = [] { return GoElf(PointerBuildInfoBlob(0x500000, "go1.26.4", FrameModuleText(kModules), 8, false)); },
       .want_settings = kSettings},
      {.name = "pointer form, 4-byte big-endian",
       .bytes = [] { return GoElf(PointerBuildInfoBlob(0x500000, "go1.26.4", FrameModuleText(kModules), 4, true)); },
       .want_settings = kSettings},
      {.name = "no section headers: the writable PT_LOAD",
       .bytes = [] { return GoElf(Inline(), [](ElfRecipe& s) { s.section_headers = false; }); },
       .want_settings = kSettings},
      {.name = "section named otherwise: the writable PT_LOAD",
       .bytes = [] { return GoElf(Inline(), [](ElfRecipe& s) { s.sections[1].name = ".data"; }); },
       .want_settings = kSettings},
      {.name = "unaligned magic passed over",
       .bytes =
           [] {
             // Eight zero bytes, the 14-byte magic and ten more zeros make 32. The decoy's magic
             // lies at offset 8, off the 16-byte grid, and the real block at offset 32, on it.
             std::string decoy(8, '\0');
             decoy += std::string("\xff Go buildinf:", 14) + std::string(10, '\0');
             return GoElf(decoy + Inline());
           },
       .want_settings = kSettings},
      {.name = "short module text gives no settings",
       .bytes = [] { return GoElf(InlineBuildInfoBlob("go1.26.4", std::string(32, '\n'))); }},
      {.name = "framing byte not a line feed",
       .bytes = [] { return GoElf(InlineBuildInfoBlob("go1.26.4", FrameModuleText(kModules) + "x")); }},
      {.name = "pointer form with unreadable module text",
       .bytes =
           [] {
             std::string blob = PointerBuildInfoBlob(0x500000, "go1.26.4", "", 8, false);
             PatchField(blob, 48, 0x7000000, 8);  // module text pointer outside every segment
             // The blob was built with empty text; a length of 100 makes it a text that has to be
             // fetched from an address no segment holds.
             PatchField(blob, 56, 100, 8);
             return GoElf(blob);
           }},
      {.name = "no block", .bytes = [] { return GoElf(std::string(4096, '\0')); }, .want_error = "not a Go executable"},
      {.name = "no search range",
       .bytes =
           [] {
             // Two ways to a range are closed: the section no longer has the expected name, and
             // flags 7 (read, write and execute) keep the segment from serving as the writable
             // data segment.
             return GoElf(Inline(), [](ElfRecipe& s) {
               s.sections[1].name = ".data";
               s.segments[1].flags = 7;
             });
           },
       .want_error = "not a Go executable"},
      {.name = "empty search range",
       .bytes = [] { return GoElf(Inline(), [](ElfRecipe& s) { s.sections[1].size = 0; }); },
       .want_error = "not a Go executable"},
      {.name = "range start rounds up to its end",
       .bytes =
           [] {
             return GoElf(Inline(), [](ElfRecipe& s) {
               // 0x500001 rounds up to 0x500010, and 15 bytes from 0x500001 end at 0x500010 too,
               // so nothing is left to search.
               s.sections[1].addr = 0x500001;
               s.sections[1].size = 15;
             });
           },
       .want_error = "not a Go executable"},
      {.name = "section outside every segment",
       .bytes = [] { return GoElf(Inline(), [](ElfRecipe& s) { s.segments[1].vaddr = 0x600000; }); },
       .want_error = "unrecognized file format"},
      {.name = "range end overflows",
       .bytes =
           [] {
             return GoElf(Inline(), [](ElfRecipe& s) {
               // The start is 16 below 2^64, so adding 32 wraps round to 16, an end that lies
               // before the start.
               s.sections[1].addr = ~uint64_t{0} - 15;
               s.sections[1].size = 32;
             });
           },
       .want_error = "unrecognized file format"},
      {.name = "segment file image beyond the file",
       .bytes = [] { return GoElf(Inline(), [](ElfRecipe& s) { s.segments[1].offset = uint64_t{1} << 40; }); },
       .want_error = "not a Go executable"},
      {.name = "block too close to the end of the range",
       .bytes =
           [] {
             // The block begins 16 bytes in, and a range of 40 leaves it 24, less than its 32-byte
             // header. The bytes beyond are in the file, so it is the range that rules the block
             // out.
             std::string blob = std::string(16, '\0') + Inline();
             return GoElf(blob, [](ElfRecipe& s) { s.sections[1].size = 40; });
           },
       .want_error = "not a Go executable"},
      {.name = "empty version",
       .bytes = [] { return GoElf(InlineBuildInfoBlob("", FrameModuleText(kModules))); },
       .want_error = "not a Go executable"},
      {.name = "module length past the file image",
       .bytes =
           [] {
             std::string blob = InlineBuildInfoBlob("go1.26.4", "");
             // With empty module text the blob ends in its length, a single zero byte. That byte
             // is removed and a length of 2^40 put in its place; the zeros after it let the length
             // itself be decoded, so the failure comes from what it claims.
             blob.pop_back();
             blob += Uvarint(uint64_t{1} << 40) + std::string(16, '\0');
             return GoElf(blob);
           },
       .want_error = "not a Go executable"},
      {.name = "length encoding longer than ten bytes",
       .bytes = [] { return GoElf(InlineBuildInfoBlob("", "").substr(0, 32) + std::string(16, '\x80')); },
       .want_error = "not a Go executable"},
      {.name = "length encoding overflows",
       .bytes =
           [] {
             // The first 32 bytes are the header, and the version's length follows. Nine bytes of
             // seven bits each fill 63 bits, so the tenth may add no more than 1; a 2 there needs
             // a 65th bit.
             return GoElf(InlineBuildInfoBlob("", "").substr(0, 32) + std::string(9, '\xff') + "\x02" +
                          std::string(16, '\0'));
           },
       .want_error = "not a Go executable"},
      {.name = "length window past the file image",
       .bytes = [] { return GoElf(InlineBuildInfoBlob("", "").substr(0, 32) + "\x01g"); },
       .want_error = "not a Go executable"},
      {.name = "pointer size 3",
       .bytes =
           [] {
             std::string blob = PointerBuildInfoBlob(0x500000, "go1.26.4", "", 8, false);
             // Byte 14 of the header holds the pointer size, which the forms above set to 4 or 8.
             blob[14] = 3;
             return GoElf(blob);
           },
       .want_error = "not a Go executable"},
      {.name = "pointer form with unreadable version",
       .bytes =
           [] {
             std::string blob = PointerBuildInfoBlob(0x500000, "go1.26.4", "", 8, false);
             // Offset 16 holds the pointer to the version. It now points outside the segments, and
             // with no version the whole block is rejected, unlike the case with unreadable module
             // text.
             PatchField(blob, 16, 0x7000000, 8);
             return GoElf(blob);
           },
       .want_error = "not a Go executable"},
      {.name = "not ELF",
       .bytes = [] { return std::string("just some text, not an executable"); },
       .want_error = "unrecognized file format"},
      {.name = "shorter than an identification",
       .bytes = [] { return std::string("\x7f" "ELF\x02"); },
       .want_error = "unrecognized file format"},
      {.name = "malformed ELF",
       .bytes =
           [] {
             std::string b = GoElf(Inline());
             // Byte 4 of an ELF file is its class, 1 for 32-bit and 2 for 64-bit. The magic before
             // it stays intact, so the file is turned down for its contents.
             b[4] = 9;
             return b;
           },
       .want_error = "unrecognized file format"},
      {.name = "bad build line",
       .bytes = [] { return GoElf(Inline(ModuleTextWithSettings({"CGO_ENABLED=0", "key=a b"}))); },
       .want_error = "could not parse Go build info: line 4: unquoted value \"a b\" must be quoted"},
  };
  TempDir dir;
  const std::string path = dir.Sub("bin");
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(path, c.bytes());
    auto info = readBuildInformation(path);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().message, "could not read Go build info from " + path + ": " + c.want_error);
      // A failed read has no value to look at, so the checks below are left to the cases that
      // succeed.
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().message;
    // The version is expected even where no settings are, which shows that the block was found and
    // just its module text given up.
    EXPECT_EQ(info->goVersion, "go1.26.4");
    EXPECT_EQ(info->settings, c.want_settings);
  }
}

TEST(ReadBuildInformation, ScansPastTheFirstMegabyte) {
  TempDir dir;
  // The block sits 1 MiB + 48 bytes into the range: found in the second chunk.
  std::string blob = std::string(1024 * 1024 + 48, '\0') + Inline();
  // 1 MiB and 48 are both multiples of 16, so the block keeps the alignment the search needs.
  WriteFileOrDie(dir.Sub("bin"), GoElf(blob));
  auto info = readBuildInformation(dir.Sub("bin"));
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->settings, kSettings);
}

// The inner error already names the file, so the prefix leaves the path out and it appears once in
// the message. The first read fails on opening, the second after a successful open.
TEST(ReadBuildInformation, FileSystemFailuresAreWrappedWithoutThePath) {
  TempDir dir;
  auto missing = readBuildInformation(dir.Sub("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "could not read Go build info: open " + dir.Sub("none") + ": no such file or directory");
  auto directory = readBuildInformation(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message,
            "could not read Go build info: read " + dir.path() + ": is a directory");
}

// A file-system failure names its file itself, wherever it stands in the
// chain of the cause; every other failure, a process's too, is named by the
// path.
TEST(ReadBuildInformation, FileSystemFailuresAreKnownThroughWraps) {
  const std::string path = "/releases/bin";
  const Error unreadable = FsError("read", path, EIO);
  const std::string fs_form = "could not read Go build info: ";
  const std::string path_form = "could not read Go build info from " + path + ": ";
  // BuildInformationError is called directly, so the path need not exist, and chains can be tried
  // that a real file would hardly produce.
  const struct {
    std::string name;
    Error cause;
    std::string want;
  } cases[] = {
      {.name = "a file-system error",
       .cause = unreadable,
       .want = fs_form + "read /releases/bin: input/output error"},
      {.name = "a wrapped file-system error",
       .cause = Wrap("section data: ", unreadable),
       .want = fs_form + "section data: read /releases/bin: input/output error"},
      {.name = "a file-system error wrapped twice",
       .cause = Wrap("block: ", Wrap("section data: ", unreadable)),
       .want = fs_form + "block: section data: read /releases/bin: input/output error"},
      {.name = "a system error that is not the file system's",
       .cause = Wrap("helper: ", SystemError(ErrorKind::kSystem, "pipe", "", EMFILE)),
       .want = path_form + "helper: pipe: too many open files"},
      {.name = "a malformation", .cause = MakeError("not a Go executable"), .want = path_form + "not a Go executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = BuildInformationError(path, c.cause);
    EXPECT_EQ(e.message, c.want);
    // Adding the prefix must not lose the errno beneath it. The malformation has none, so both
    // sides give 0 there.
    EXPECT_EQ(FindErrno(e), FindErrno(c.cause));
  }
}

// The search reads its range through one buffer of at most 1 MiB, and never
// one larger than the file: a section header may claim any length.
TEST(ReadBuildInformation, SearchBufferStaysWithinTheFile) {
  // Sizes and addresses are compared as 64-bit values, since a section may claim far more than the
  // file holds.
  const uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::string bytes;
    uint64_t want_start = 0x500000;
    uint64_t want_end = 0;
    uint64_t want_buffer = 0;  // 0: the file's size
  };
  const std::string blob = Inline();
  // Placed at 0x500008, the eight leading zeros put the block at 0x500010, the first aligned
  // address. The searched range is then eight bytes shorter than the section.
  const std::string padded = std::string(8, '\0') + blob;
  const std::string large = std::string(2 * kMiB, '\0') + blob;
  // The buffer is the smallest of three lengths: the range, 1 MiB and the file. A section claiming
  // 1 TiB keeps its claimed end, but the buffer shrinks to the size of the small file; the section
  // of over 2 MiB gets 1 MiB and has to be read in pieces.
  const Case cases[] = {
      {.name = "a section claiming 1 MiB in a small file",
       .bytes = GoElf(blob, [](ElfRecipe& s) { s.sections[1].size = 1024 * 1024; }),
       .want_end = 0x500000 + kMiB},
      {.name = "a section claiming 1 TiB in a small file",
       .bytes = GoElf(blob, [](ElfRecipe& s) { s.sections[1].size = uint64_t{1} << 40; }),
       .want_end = 0x500000 + (uint64_t{1} << 40)},
      {.name = "a section shorter than the file",
       .bytes = GoElf(blob),
       .want_end = 0x500000 + blob.size(),
       .want_buffer = blob.size()},
      {.name = "an unaligned section: the search starts at its first 16-byte boundary",
       .bytes = GoElf(padded, [](ElfRecipe& s) { s.sections[1].addr = 0x500008; }),
       .want_start = 0x500010,
       .want_end = 0x500008 + padded.size(),
       .want_buffer = padded.size() - 8},
      {.name = "a section longer than 1 MiB in a larger file",
       .bytes = GoElf(large),
       .want_end = 0x500000 + large.size(),
       .want_buffer = kMiB},
  };
  TempDir dir;
  const std::string path = dir.Sub("bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(path, c.bytes);
    auto elf = openElfFile(path);
    ASSERT_TRUE(elf.has_value()) << elf.error().message;
    // The plan is checked apart from the read, because a buffer that is too large would still find
    // the block and go unnoticed.
    auto search = PlanBuildInfoSearch(*elf);
    ASSERT_TRUE(search.has_value()) << search.error().message;
    EXPECT_EQ(search->start, c.want_start);
    EXPECT_EQ(search->end, c.want_end);
    EXPECT_EQ(search->buffer_size, c.want_buffer == 0 ? c.bytes.size() : c.want_buffer);
    // The block is found through that buffer.
    auto info = readBuildInformation(*elf);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->settings, kSettings);
  }
}

// `go version -m` lists the module text of a binary, one tab-indented line each.
std::vector<std::string> GoVersionLines(const std::string& path, std::string* version) {
  RunResult r = RunProgram({"go", "version", "-m", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  // The first line is the path, a colon and the version. The search runs from the right, so a path
  // that itself contains ": " does not cut the version in the wrong place.
  std::getline(in, line);
  *version = line.substr(line.rfind(": ") + 2);
  // The lines that follow must not be empty, as the first character, the tab, is cut off without a
  // look.
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line.substr(1));
  return lines;
}

TEST(ReadBuildInformation, AgreesWithTheGoToolchain) {
  // What the toolchain prints is wrapped in a small executable here and goes through the same
  // reader, so quoted settings are decoded alike on both sides.
  ModuleTextFile printed_file;
  for (Fixture f : {Fixture::kStaticAmd64, Fixture::kStaticArm64, Fixture::kStaticAmd64Git}) {
    IMAGE_FIXTURE(path, f);
    SCOPED_TRACE(path);
    auto info = readBuildInformation(path);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    std::string want_version;
    std::vector<std::string> lines = GoVersionLines(path, &want_version);
    EXPECT_EQ(info->goVersion, want_version);
    EXPECT_EQ(info->goVersion, GoToolchainVersion());
    // The module text as the toolchain prints it reads the same.
    std::string printed;
    // The line feeds that getline removed are put back, since the module text is split by lines.
    for (const std::string& line : lines) printed += line + "\n";
    auto want = printed_file.Read(printed);
    ASSERT_TRUE(want.has_value()) << want.error().message;
    EXPECT_EQ(info->mainPath, want->mainPath);
    // Two empty paths would agree as well, so this makes sure that one was really read.
    EXPECT_FALSE(info->mainPath.empty());
    EXPECT_EQ(info->settings, want->settings);
    EXPECT_EQ(info->mainModule.path, "example.com/fixture");
  }

  IMAGE_FIXTURE(path, Fixture::kStaticAmd64);
  auto info = readBuildInformation(path);
  ASSERT_TRUE(info.has_value());
  Settings picked;
  // The filter keeps the binary's own order, so the comparison below checks the order of these
  // settings as well as their values. Other settings are ignored, as they may differ with the
  // toolchain.
  for (const auto& s : info->settings) {
    if (s.first == "-ldflags" || s.first == "CGO_ENABLED" || s.first == "GOOS" ||
        s.first == "GOARCH") {
      picked.push_back(s);
    }
  }
  EXPECT_EQ(picked, (Settings{{"-ldflags", kFixtureLdflags},
                              {"CGO_ENABLED", "0"},
                              {"GOARCH", "amd64"},
                              {"GOOS", "linux"}}));
}

TEST(ReadBuildInformation, RealBinaryWithoutSectionHeaders) {
  IMAGE_FIXTURE(path, Fixture::kStaticAmd64);
  auto want = readBuildInformation(path);
  ASSERT_TRUE(want.has_value());
  std::string bytes = ReadFileOrDie(path);
  // These are offsets in a 64-bit ELF header. Offset, count and name index are cleared together so
  // that the header consistently says there are no sections; the section data stays in the file.
  // The block then has to be found through the writable segment, as in the small recipe above.
  PatchField(bytes, 40, 0, 8);  // e_shoff
  PatchField(bytes, 60, 0, 2);  // e_shnum
  PatchField(bytes, 62, 0, 2);  // e_shstrndx
  TempDir dir;
  WriteFileOrDie(dir.Sub("stripped"), bytes);
  auto got = readBuildInformation(dir.Sub("stripped"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The untouched binary sets the standard, so the test holds for whatever Go version built the
  // fixture.
  EXPECT_EQ(got->goVersion, want->goVersion);
  EXPECT_EQ(got->settings, want->settings);
}

// A real C executable is well-formed ELF, so it must get as far as the search and fail there, not
// be turned down as an unrecognized format.
TEST(ReadBuildInformation, StaticCProgramIsNotGo) {
  IMAGE_FIXTURE_OR_SKIP(path, Fixture::kStaticC);
  auto info = readBuildInformation(path);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "could not read Go build info from " + path + ": not a Go executable");
}

}  // namespace
}  // namespace image::testing
