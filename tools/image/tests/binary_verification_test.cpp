/*
 * Checks the verification of static linux Go binaries, from ELF bytes up to the command line. Real
 * fixtures and ELF images built from recipes go through static verification, which yields a
 * receipt with target, toolchain, commit and digest, or an exact error message. The release stamp,
 * read from the -ldflags build setting, goes beside that receipt, and both are compared with a
 * stored JSON receipt in a fixed order. To pin that order, several cases put more than one
 * mismatch into a single input and look at which one is named.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/text.h"
#include "cli/cli.h"
#include "elf/elf_file.h"
#include "elf/go_build_info.h"
#include "elf_writer.h"
#include "go_fixtures.h"
#include "release/binary_verification.h"
#include "sys/file_hash.h"
#include "sys/temporary_file.h"
#include "test_support.h"

namespace image::testing {
namespace {

// The receipt that verification should produce for a file.
BinaryReceipt Expected(const std::string& path, const std::string& arch,
                       const std::string& go_version, const std::string& commit = "unknown") {
  // The version, the cgo and interpreter flags and the library list keep their defaults, so
  // comparing whole receipts also checks that static verification leaves those fields alone. The
  // digest is taken from the file as it is at the time of the call.
  BinaryReceipt r;
  r.Path = path;
  r.GOOS = "linux";
  r.GOARCH = arch;
  r.GitCommit = commit;
  r.GoVersion = go_version;
  r.SHA256 = Sha256SumOf(path);
  return r;
}

TEST(VerifyStatic, AcceptsRealStaticGoBinaries) {
  struct Case {
    Fixture fixture;
    std::string arch;
  };
  // The stamped fixture is expected to report the commit "unknown" too: the receipt's commit comes
  // from the vcs.revision setting, not from the release stamp.
  for (const Case& c : {Case{Fixture::kStaticAmd64, "amd64"}, Case{Fixture::kStaticArm64, "arm64"},
                        Case{Fixture::kStaticAmd64Git, "amd64"}, Case{Fixture::kStampedAmd64, "amd64"}}) {
    IMAGE_FIXTURE(path, c.fixture);
    SCOPED_TRACE(path);
    auto got = VerifyStatic(path, c.arch);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    std::string commit = c.fixture == Fixture::kStaticAmd64Git ? FixtureRevision() : "unknown";
    // A full git revision has 40 hex digits and "unknown" has 7 letters. The check keeps an empty
    // or abbreviated fixture revision from passing as the expected commit.
    EXPECT_EQ(commit.size(), c.fixture == Fixture::kStaticAmd64Git ? 40u : 7u);
    EXPECT_EQ(*got, Expected(path, c.arch, GoToolchainVersion(), commit));
  }
}

// The number of times `path` is opened while `action` runs. Reads and closes
// are watched too: inotify merges an event into an identical one just before
// it, so two opens are told apart only when another event stands between
// them, and a second open while the first is still open comes after reads.
int OpensOf(const std::string& path, const std::function<void()>& action) {
  // Without IN_NONBLOCK the last read below would wait for further events; with it, read fails
  // once the queue is empty and the loop ends.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  // The watch has to stand before the action runs, since inotify reports nothing that happened
  // earlier.
  EXPECT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0);
  action();
  int opens = 0;
  // The buffer is read through inotify_event pointers, so it needs that type's alignment, which a
  // plain char array does not promise.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    // One read can return several events. Each takes the fixed header plus event->len bytes of
    // name, so the step to the next one is computed from the event itself.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  return opens;
}

// The ELF checks, the build information and the digest all come from one
// open of the file: a file put in its place in between cannot lend its bytes
// to the receipt.
TEST(VerifyStatic, TakesEverythingFromOneOpenFile) {
  // The two fixtures differ in revision and in digest, so bytes taken from the wrong one would
  // show in either value.
  IMAGE_FIXTURE(checked, Fixture::kStaticAmd64Git);
  IMAGE_FIXTURE(other, Fixture::kStaticAmd64);
  TempDir dir;
  const std::string path = dir.Sub("bin");
  // The watch is put on a private copy, which keeps opens of the shared fixture by others out of
  // the count.
  std::filesystem::copy_file(checked, path);
  // The result needs a value before the lambda assigns it; this message would surface if the
  // action had never run.
  Result<BinaryReceipt> got = Fail("not run");
  // The expected receipt is computed after OpensOf has returned, because hashing the file for it
  // opens the path once more.
  EXPECT_EQ(OpensOf(path, [&] { got = VerifyStatic(path, "amd64"); }), 1);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, Expected(path, "amd64", GoToolchainVersion(), FixtureRevision()));

  // The readers behind it read the open file, never the path again.
  auto elf = openElfFile(path);
  ASSERT_TRUE(elf.has_value()) << elf.error().message;
  std::filesystem::copy_file(other, dir.Sub("replacement"));
  // The rename gives the path a new inode, while the descriptor held by elf still refers to the
  // old one. The replacement is first copied into the same directory, so the rename stays within
  // one file system.
  std::filesystem::rename(dir.Sub("replacement"), path);
  auto info = readBuildInformation(*elf);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // Counting to exactly 1 proves that the revision is present and that it is not listed twice. The
  // other fixture reports no revision, so a read through the path would count 0.
  EXPECT_EQ(std::count(info->settings.begin(), info->settings.end(),
                       std::pair<std::string, std::string>("vcs.revision", FixtureRevision())),
            1);
  // The digest must cover the whole file even though the build information has already been read
  // through the same open file.
  auto digest = Sha256File(elf->file);
  ASSERT_TRUE(digest.has_value()) << digest.error().message;
  EXPECT_EQ(*digest, Sha256SumOf(checked));
  // This shows that the swap really took place: the path now leads to other bytes than the ones
  // that were hashed.
  EXPECT_NE(*digest, Sha256SumOf(path));
}

TEST(VerifyStatic, RejectsRealBinariesForTheWrongTarget) {
  IMAGE_FIXTURE(amd64, Fixture::kStaticAmd64);
  IMAGE_FIXTURE(arm64, Fixture::kStaticArm64);
  TempDir dir;
  const std::string missing = dir.Sub("missing");
  struct Case {
    std::string path, arch, want;
  };
  // Architecture names are matched exactly, so "AMD64" and "x86_64" are refused like the empty
  // string. The missing file paired with "x86_64" shows the order: opening comes before the
  // architecture is looked at. A directory can be opened, and it is the first read that fails.
  const Case cases[] = {
      {amd64, "arm64", "image: ELF machine is EM_X86_64, want EM_AARCH64"},
      {arm64, "amd64", "image: ELF machine is EM_AARCH64, want EM_X86_64"},
      {amd64, "x86_64", "image: unsupported expected architecture \"x86_64\""},
      {amd64, "AMD64", "image: unsupported expected architecture \"AMD64\""},
      {amd64, "", "image: unsupported expected architecture \"\""},
      {missing, "x86_64", "image: open ELF " + missing + ": open " + missing + ": no such file or directory"},
      {dir.path(), "amd64",
       "image: open ELF " + dir.path() + ": read " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = VerifyStatic(c.path, c.arch);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(VerifyStatic, RejectsRealDynamicAndNonGoBinaries) {
  {
    // A cgo build asks for a dynamic loader, and its PT_INTERP segment is what gets reported.
    IMAGE_FIXTURE_OR_SKIP(cgo, Fixture::kCgoAmd64);
    auto got = VerifyStatic(cgo, "amd64");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "image: PT_INTERP is forbidden in a scratch binary");
  }
  // A static C program has neither interpreter nor needed libraries, so it passes the ELF checks
  // and is refused at the next stage, where no Go build information is found.
  IMAGE_FIXTURE_OR_SKIP(c_program, Fixture::kStaticC);
  auto got = VerifyStatic(c_program, "amd64");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "image: missing Go build metadata: could not read Go build info from " +
                                     c_program + ": not a Go executable");
}

// The recipe is a function, so an image is described only when its case runs. The default
// initializers let a case name just the fields it needs; "unknown" is the commit of a binary
// without a vcs.revision setting.
struct SyntheticCase {
  std::string name{};
  std::function<ElfRecipe()> recipe{};
  std::string arch{};
  std::string want_error{};  // empty: accepted
  std::string want_commit = "unknown";
};

ElfRecipe GoRecipe(const std::vector<std::string>& settings, uint16_t machine = 62) {
  return GoElfRecipe(InlineBuildInfoBlob("go1.26.4", FrameModuleText(ModuleTextWithSettings(settings))),
                   machine);
}

// These settings agree with the default machine of GoRecipe. A case for another machine has to
// replace GOARCH or leave it out, or the build target would contradict the expected one.
const std::vector<std::string> kGood = {"CGO_ENABLED=0", "GOARCH=amd64", "GOOS=linux"};

// Adds a dynamic section with the given needed names and its string table.
ElfRecipe WithNeeded(ElfRecipe recipe, const std::vector<std::string>& names, uint32_t link = 0) {
  // An ELF string table starts with a NUL, so offset 0 is the empty string and the first name
  // lands at offset 1.
  std::string strings(1, '\0');
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  for (const std::string& n : names) {
    // Tag 1 is DT_NEEDED, and its value is the offset the name is about to get, so it is recorded
    // before the append. For libpthread.so.0, libc.so.6, libc.so.6 the offsets are 1, 17 and 27:
    // 15 letters and a NUL, then 9 letters and a NUL.
    entries.push_back({1, strings.size()});
    strings += n + '\0';
  }
  // A DT_NULL entry ends the dynamic table, also when no library is named.
  entries.push_back({0, 0});
  // Section 0 of an ELF file is the null section, so the sections already in the recipe hold 1 to
  // size and the next one gets size + 1. With two sections present, .dynamic becomes 3 and .dynstr
  // 4.
  uint32_t index = static_cast<uint32_t>(recipe.sections.size()) + 1;
  ElfSectionRecipe dynamic = Section(".dynamic", 6, 3, 0x600000, DynamicEntries(entries, true, false));
  // A link of 0 selects the string table pushed right after this section. Another value is used as
  // given: 99 points past the last section and makes the library lookup fail.
  dynamic.link = link == 0 ? index + 1 : link;
  // .dynamic must be pushed before .dynstr, because the link computed above counts on the string
  // table coming next.
  recipe.sections.push_back(dynamic);
  recipe.sections.push_back(Section(".dynstr", 3, 2, 0x601000, strings));
  return recipe;
}

ElfRecipe WithInterpreter(ElfRecipe recipe) {
  // Segment type 3 is PT_INTERP. The recipe is taken and returned by value, so this can be wrapped
  // around WithNeeded to give one image both an interpreter and libraries.
  recipe.segments.push_back(Segment(3, 4, 0x400200, "/lib64/ld-linux-x86-64.so.2"));
  return recipe;
}

TEST(VerifyStatic, SyntheticBinaries) {
  // An interpreter is reported before libraries. Library names are listed sorted with duplicates
  // kept, so an empty name comes first and leaves a leading comma. Setting names are matched by
  // exact case, which is why VCS.revision does not replace the commit. Machine 1000 has no name
  // and is shown relative to the nearest lower one: EM_LOONGARCH is 258, and 258 + 742 = 1000.
  // Missing GOOS and GOARCH settings are accepted, a missing CGO_ENABLED is not. Module text
  // without its framing counts as absent, so its CGO_ENABLED=0 is not seen.
  const std::vector<SyntheticCase> cases = {
      {.name = "accepted", .recipe = [] { return GoRecipe(kGood); }, .arch = "amd64"},
      {.name = "no GOOS or GOARCH settings", .recipe = [] { return GoRecipe({"CGO_ENABLED=0"}); }, .arch = "amd64"},
      {.name = "CGO_ENABLED=true counts as disabled",
       .recipe = [] { return GoRecipe({"CGO_ENABLED=true"}); },
       .arch = "amd64"},
      {.name = "later CGO_ENABLED wins",
       .recipe = [] { return GoRecipe({"CGO_ENABLED=1", "CGO_ENABLED=0"}); },
       .arch = "amd64"},
      {.name = "vcs.revision",
       .recipe = [] { return GoRecipe({"CGO_ENABLED=0", "vcs.revision=abc123", "VCS.revision=x"}); },
       .arch = "amd64",
       .want_commit = "abc123"},
      {.name = "static PIE",
       .recipe =
           [] {
             ElfRecipe s = GoRecipe(kGood);
             // Type 3 is ET_DYN. A position-independent executable is accepted as static as long
             // as it has no interpreter and needs no library.
             s.type = 3;
             return s;
           },
       .arch = "amd64"},
      {.name = "dynamic section without needed entries",
       .recipe = [] { return WithNeeded(GoRecipe(kGood), {}); },
       .arch = "amd64"},
      {.name = "arm64", .recipe = [] { return GoRecipe({"CGO_ENABLED=0", "GOARCH=arm64"}, 183); }, .arch = "arm64"},
      {.name = "machine",
       .recipe = [] { return GoRecipe(kGood, 243); },
       .arch = "amd64",
       .want_error = "image: ELF machine is EM_RISCV, want EM_X86_64"},
      {.name = "unnamed machine",
       .recipe = [] { return GoRecipe(kGood, 1000); },
       .arch = "arm64",
       .want_error = "image: ELF machine is EM_LOONGARCH+742, want EM_AARCH64"},
      {.name = "interpreter and libraries",
       .recipe = [] { return WithInterpreter(WithNeeded(GoRecipe(kGood), {"libc.so.6"})); },
       .arch = "amd64",
       .want_error = "image: PT_INTERP is forbidden in a scratch binary"},
      {.name = "libraries without interpreter",
       .recipe = [] { return WithNeeded(GoRecipe(kGood), {"libpthread.so.0", "libc.so.6", "libc.so.6"}); },
       .arch = "amd64",
       .want_error = "image: dynamically imported libraries are forbidden: libc.so.6, libc.so.6, libpthread.so.0"},
      // A needed entry at the string table's last NUL names the empty library.
      {.name = "an empty library name",
       .recipe = [] { return WithNeeded(GoRecipe(kGood), {""}); },
       .arch = "amd64",
       .want_error = "image: dynamically imported libraries are forbidden: "},
      {.name = "an empty library name among others",
       .recipe = [] { return WithNeeded(GoRecipe(kGood), {"libc.so.6", ""}); },
       .arch = "amd64",
       .want_error = "image: dynamically imported libraries are forbidden: , libc.so.6"},
      {.name = "bad string table link",
       .recipe = [] { return WithNeeded(GoRecipe(kGood), {"libc.so.6"}, 99); },
       .arch = "amd64",
       .want_error = "image: inspect imported libraries: section has invalid string table link"},
      {.name = "no build information",
       .recipe = [] { return GoElfRecipe(std::string(64, '\0')); },
       .arch = "amd64",
       .want_error = "image: missing Go build metadata: could not read Go build info from PATH: not a Go "
                     "executable"},
      {.name = "broken build line",
       .recipe = [] { return GoRecipe({"CGO_ENABLED=0", "key=a b"}); },
       .arch = "amd64",
       .want_error = "image: missing Go build metadata: could not read Go build info from PATH: could not parse "
                     "Go build info: line 4: unquoted value \"a b\" must be quoted"},
      {.name = "CGO_ENABLED missing",
       .recipe = [] { return GoRecipe({"GOOS=linux"}); },
       .arch = "amd64",
       .want_error = "image: Go build metadata does not declare CGO_ENABLED"},
      {.name = "module text without framing",
       .recipe = [] { return GoElfRecipe(InlineBuildInfoBlob("go1.26.4", ModuleTextWithSettings(kGood))); },
       .arch = "amd64",
       .want_error = "image: Go build metadata does not declare CGO_ENABLED"},
      {.name = "CGO_ENABLED=1",
       .recipe = [] { return GoRecipe({"CGO_ENABLED=0", "CGO_ENABLED=1"}); },
       .arch = "amd64",
       .want_error = "image: CGO_ENABLED=true is forbidden"},
      {.name = "android",
       .recipe = [] { return GoRecipe({"CGO_ENABLED=0", "GOARCH=arm64", "GOOS=android"}, 183); },
       .arch = "arm64",
       .want_error = "image: Go build target is android/arm64, want linux/arm64"},
      {.name = "GOARCH differs from the machine",
       .recipe = [] { return GoRecipe({"CGO_ENABLED=0", "GOARCH=arm64"}); },
       .arch = "amd64",
       .want_error = "image: Go build target is linux/arm64, want linux/amd64"},
  };
  TempDir dir;
  const std::string path = dir.Sub("bin");
  for (const SyntheticCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, and each overwrites the file of the case before. The expected
    // digest must therefore be taken within the same round.
    WriteFileOrDie(path, BuildElf(c.recipe()), 0755);
    auto got = VerifyStatic(path, c.arch);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, Expected(path, c.arch, "go1.26.4", c.want_commit));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    std::string want = c.want_error;
    // The temporary path is known only at run time, so the table writes PATH in its place. The
    // first occurrence is replaced, and 4 is the length of that word.
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_EQ(got.error().message, want);
  }
}

// `text` as a Go string literal, as the go command writes a build setting
// value that holds blanks or quotes.
std::string GoQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A line feed has to be escaped because a build setting occupies one line of the module text,
    // and a raw one would cut the value short. Quotes and backslashes are escaped so that the
    // literal ends where the text does: a"b becomes "a\"b". Other bytes pass unchanged.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The stamp as text, for comparisons that show both sides.
std::string Describe(const ReleaseStamp& stamp) {
  // An absent part is a bare none, while a present one goes through Quote. That keeps a missing
  // stamp apart from a stamped empty string, a difference that both stamp tests and the receipt
  // comparison rely on.
  auto part = [](const std::optional<std::string>& value) { return value ? Quote(*value) : std::string("none"); };
  return "version " + part(stamp.version) + ", commit " + part(stamp.commit);
}

// The release's stamp in the real binaries: the program built with the
// release's linker flags carries it (and prints it), the other fixtures'
// flags, if any, define no release variable.
TEST(ReadReleaseStamp, RealBinaries) {
  struct Case {
    Fixture fixture;
    ReleaseStamp want;
  };
  // A case without fields means that neither version nor commit is stamped. It still requires the
  // build information to be readable, so an empty result cannot stem from a failed read.
  const Case cases[] = {
      {Fixture::kStampedAmd64, {.version = kStampVersion, .commit = kStampCommit}},
      {Fixture::kStaticAmd64, {}},     // -ldflags of another package's variable
      {Fixture::kStaticAmd64Git, {}},  // no -ldflags
  };
  for (const Case& c : cases) {
    IMAGE_FIXTURE(path, c.fixture);
    SCOPED_TRACE(path);
    auto info = readBuildInformation(path);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(Describe(ReadReleaseStamp(*info)), Describe(c.want));
  }
  IMAGE_FIXTURE(stamped, Fixture::kStampedAmd64);
  // Running the program ties the stamp read from its build settings to the values the linker put
  // into it. The fixture is a linux/amd64 executable, so the host must be able to run one.
  RunResult run = RunProgram({stamped});
  EXPECT_EQ(run.out, "plinthcove " + std::string(kStampVersion) + " commit=" + kStampCommit + " dirty=false\n");
}

// The -ldflags value split as the go command splits it, the -X definitions
// read as the linker reads them.
TEST(ReadReleaseStamp, LinkerFlagsOfSyntheticBinaries) {
  // The linker knows a variable by its full package path, and the match is on that whole name:
  // "buildinfo.version" under another or a longer path is a different variable.
  const std::string v = "example.com/plinthcove/internal/buildinfo.version";
  const std::string c = "example.com/plinthcove/internal/buildinfo.commit";
  struct Case {
    std::string name;
    std::vector<std::string> ldflags;  // one "-ldflags" setting each
    ReleaseStamp want;
  };
  // A quote counts as a quote only at the start of a word, and its closing partner ends the word
  // even without a blank: '-X'name=v1 is two words, while name='v1' keeps its quotes in the value.
  // A definition is cut at its first =, so commit=a=b gives a=b. In "-X -X name=v1" the first -X
  // takes the second as its definition, and name=v1 is left as a stray word. An unterminated quote
  // voids the whole setting, including definitions that stand before it.
  const std::vector<Case> cases = {
      {"no -ldflags", {}, {}},
      {"empty", {""}, {}},
      {"as the release composes them",
       {"-s -w -X " + v + "=v1.2.3 -X " + c + "=abc -X example.com/plinthcove/internal/buildinfo.dirty=false"},
       {.version = "v1.2.3", .commit = "abc"}},
      {"-X= and --X=", {"-X=" + v + "=v1 --X=" + c + "=c1"}, {.version = "v1", .commit = "c1"}},
      {"--X and its word", {"--X " + v + "=v1"}, {.version = "v1"}},
      {"only the commit", {"-X " + c + "=c1"}, {.commit = "c1"}},
      {"single and double quotes", {"-X '" + v + "=v \"1' -X \"" + c + "=c '1\""},
       {.version = "v \"1", .commit = "c '1"}},
      {"quoted flag and definition", {"'-X' \"" + v + "=v1\" \"-X=" + c + "=c 1\""},
       {.version = "v1", .commit = "c 1"}},
      {"a word begins after a closing quote", {"'-X'" + v + "=v1"}, {.version = "v1"}},
      {"quotes inside a word are bytes", {"-X " + v + "='v1' -X " + c + "=a\"b"},
       {.version = "'v1'", .commit = "a\"b"}},
      {"tabs, line feeds and carriage returns are blanks", {"\t-X\n" + v + "=v1\r-X\t\t" + c + "=c1\n"},
       {.version = "v1", .commit = "c1"}},
      {"the last definition wins", {"-X " + v + "=v1 -X=" + v + "=v2 -X " + c + "=c1 --X " + v + "=v3"},
       {.version = "v3", .commit = "c1"}},
      {"the last -ldflags setting counts", {"-X " + v + "=v1 -X " + c + "=c1", "-X " + v + "=v2"},
       {.version = "v2"}},
      {"an empty value and one with =", {"-X " + v + "= -X " + c + "=a=b"}, {.version = "", .commit = "a=b"}},
      {"other packages and names",
       {"-X main.version=x -X example.com/plinthcove/internal/buildinfo2.version=x -X "
        "example.com/plinthcove/internal/buildinfo.Version=x -X "
        "example.com/plinthcove/internal/buildinfo.versions=x -X "
        "other.example/example.com/plinthcove/internal/buildinfo.version=x -X buildinfo.commit=x -X "
        "example.com/plinthcove/internal/buildinfo/x.commit=x"},
       {}},
      {"a name that the value carries", {"-X main.note=" + v + "=x"}, {}},
      {"-X takes the next word whatever it is", {"-X -X " + v + "=v1"}, {}},
      {"-X without a word", {"-X " + v + "=v1 -X"}, {.version = "v1"}},
      {"no separator, three dashes, other flags", {"-X" + v + "=x ---X " + v + "=x -x " + v + "=x -Xv=" + v + "=x"},
       {}},
      {"an unterminated quote stamps nothing", {"-X " + v + "=v1 -X '" + c + "=c1"}, {}},
      {"an unterminated double quote", {"-X " + v + "=v1 \"-X"}, {}},
  };
  TempDir dir;
  const std::string path = dir.Sub("bin");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> settings = kGood;
    // Every entry becomes a setting of its own, in table order. A later -ldflags setting replaces
    // an earlier one as a whole: in the case with two, the commit given in the first is gone and
    // just v2 remains. No entry means no setting, whereas an empty entry is a setting with an
    // empty value.
    for (const std::string& flags : tc.ldflags) settings.push_back("-ldflags=" + GoQuoted(flags));
    WriteFileOrDie(path, BuildElf(GoRecipe(settings)), 0755);
    auto info = readBuildInformation(path);
    ASSERT_TRUE(info.has_value()) << info.error().message;
    // Comparing the described text puts both stamps in the failure message.
    EXPECT_EQ(Describe(ReadReleaseStamp(*info)), Describe(tc.want));
  }
}

// An open file read under a name of the caller's: a binary extracted into an
// unnamed temporary file is described and refused under that name.
TEST(VerifyStaticFile, VerifiesAnOpenFileUnderItsName) {
  IMAGE_FIXTURE(stamped, Fixture::kStampedAmd64);
  TempDir dir;
  // TMPDIR is set before the temporary file is created, so that the file goes into the test's own
  // directory.
  ScopedEnv env({"TMPDIR=" + dir.path()});
  const RunContext ctx;
  auto file = CreateUnnamedTemporaryFile(ctx);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_TRUE(file->WriteAll(ReadFileOrDie(stamped)).has_value());
  // The open file is moved into the verification and must not be used here afterwards. It is
  // handed over straight after the write, so verification has to find the start of the content by
  // itself.
  auto got = VerifyStaticFile(std::move(*file), "plinthcove-linux-amd64", "amd64");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The temporary file has no path to hash, but it holds the same bytes as the fixture, so the
  // fixture's receipt serves with its path replaced by the given name.
  BinaryReceipt want = Expected(stamped, "amd64", GoToolchainVersion());
  want.Path = "plinthcove-linux-amd64";
  EXPECT_EQ(got->receipt, want);
  EXPECT_EQ(Describe(got->stamp), Describe({.version = kStampVersion, .commit = kStampCommit}));

  // The name holds a blank and slashes and leads to no file. It must turn up in the messages
  // unchanged, and the real path in opened_as must not appear in them.
  const std::string name = "linux/arm64 /plinthcove";
  const std::string opened_as = dir.Sub("bin");
  struct Case {
    std::string name;
    std::string content;  // of the file at `opened_as`; "DIR": a directory there
    std::string arch;
    std::string want;
  };
  const Case cases[] = {
      {"not ELF", "#!/bin/sh\nexit 0\n#################", "arm64", "image: open ELF " + name + ": bad magic number"},
      {"a directory", "DIR", "arm64", "image: open ELF " + name + ": read " + name + ": is a directory"},
      {"unsupported architecture", BuildElf(GoRecipe(kGood)), "riscv64",
       "image: unsupported expected architecture \"riscv64\""},
      {"no build information", BuildElf(GoElfRecipe(std::string(64, '\0'), 183)), "arm64",
       "image: missing Go build metadata: could not read Go build info from " + name + ": not a Go executable"},
      {"broken build line", BuildElf(GoRecipe({"CGO_ENABLED=0", "GOARCH=arm64", "k=a b"}, 183)), "arm64",
       "image: missing Go build metadata: could not read Go build info from " + name +
           ": could not parse Go build info: line 5: unquoted value \"a b\" must be quoted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a file or a directory here. Either would get in the way of
    // the other kind, and remove_all accepts both as well as an absent path.
    std::filesystem::remove_all(opened_as);
    if (c.content == "DIR") {
      std::filesystem::create_directory(opened_as);
    } else {
      WriteFileOrDie(opened_as, c.content);
    }
    // Opening a directory for reading succeeds here, so its refusal is left to the verification,
    // which reports it under the given name.
    auto opened = File::Open(opened_as);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto refused = VerifyStaticFile(std::move(*opened), name, c.arch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.want);
  }
}

TEST(VerifyStaticCommand, PrintsTheReceiptLine) {
  IMAGE_FIXTURE(path, Fixture::kStaticAmd64);
  TempDir dir;
  std::filesystem::create_directories(dir.Sub("dist"));
  std::filesystem::copy_file(path, dir.Sub("dist/x"));
  RunOptions in_dir;
  // The command runs inside the temporary directory, which makes the relative path valid for it,
  // while the test process keeps its own working directory.
  in_dir.dir = dir.path();
  RunResult r = RunImage({"verify-static", "--arch", "amd64", "./dist/x"}, in_dir);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  // The digest is computed through the full path because the test itself is not in that directory.
  // The path is then set to the one typed, as the receipt repeats the argument and does not
  // resolve it.
  BinaryReceipt want = Expected(dir.Sub("dist/x"), "amd64", GoToolchainVersion());
  want.Path = "./dist/x";
  EXPECT_EQ(r.out, EncodeReceiptLine(want));

  r = RunImage({"verify-static", "--arch", "arm64", "./dist/x"}, in_dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The program puts its own "image: " before an error, and the verification's message already
  // begins with one, so the prefix appears twice. Standard output stays empty on failure, so a
  // caller never takes a partial receipt for a result.
  EXPECT_EQ(r.err, "image: image: ELF machine is EM_X86_64, want EM_AARCH64\n");
}

// Opening a named pipe for reading would wait for a writer: it fails at once,
// as a directory does.
TEST(VerifyStaticCommand, NamedPipeFailsAtOnce) {
  TempDir dir;
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunOptions bounded;
  // No process writes to this pipe. Should the open ever wait for one, the limit turns the hang
  // into a failed test.
  bounded.timeout_seconds = 10;
  RunResult r = RunImage({"verify-static", "--arch", "amd64", fifo}, bounded);
  EXPECT_EQ(r.err, "image: image: open ELF " + fifo + ": open " + fifo + ": is a named pipe\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST(VerifyStaticCommand, UsageAndOptionErrors) {
  const std::string usage = "usage: image verify-static --arch <amd64|arm64> <binary>";
  // Option reading stops at the first argument that is not an option, so in "missing-file --arch
  // amd64" the architecture is not seen and three operands are left. "--" ends the options, which
  // lets "-missing" name a file. An empty --arch= counts as not given and yields the usage text,
  // whereas VerifyStatic itself calls an empty architecture unsupported. Messages name an option
  // with one dash even when two were typed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, usage},
      {{"--arch", "amd64"}, usage},
      {{"--arch", "amd64", "a", "b"}, usage},
      {{"missing-file"}, usage},
      {{"--arch=", "missing-file"}, usage},
      {{"missing-file", "--arch", "amd64"}, usage},
      {{"--arch"}, "flag needs an argument: -arch"},
      {{"-h"}, "flag: help requested"},
      {{"--nosuch=1", "x"}, "flag provided but not defined: -nosuch"},
      {{"--arch", "amd64", "--", "-missing"},
       "image: open ELF -missing: open -missing: no such file or directory"},
  };
  RunContext ctx;
  // The command takes an input stream but has no use for it here: a read would come back as an
  // error and change the message under test.
  class NoInput : public InputStream {
   public:
    Result<std::string> ReadAll() override { return Fail("unexpected read"); }
  } in;
  class Recorder : public OutputStream {
   public:
    Result<void> Write(std::string_view data) override {
      written += data;
      return Ok();
    }
    std::string written;
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    Recorder out;
    // The command function is called directly, so its errors come without the prefix that the
    // program adds when it prints them.
    auto r = RunVerifyStatic(ctx, args, out, in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, want);
    // A refused command must not have written part of a receipt before failing.
    EXPECT_EQ(out.written, "");
  }
}

TEST(VerifyStaticCommand, WriteFailureIsTheError) {
  IMAGE_FIXTURE(path, Fixture::kStaticAmd64);
  class Broken : public OutputStream {
   public:
    // The binary itself verifies, so the first thing to go wrong is the output. The stream's
    // message must come back word for word, not wrapped in another.
    Result<void> Write(std::string_view) override { return Fail("write /dev/stdout: broken pipe"); }
  } out;
  class NoInput : public InputStream {
   public:
    Result<std::string> ReadAll() override { return Fail("unexpected read"); }
  } in;
  RunContext ctx;
  std::vector<std::string> args = {"--arch", "amd64", path};
  auto r = RunVerifyStatic(ctx, args, out, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "write /dev/stdout: broken pipe");
}

// A stored binary with the receipt the release build would write beside it.
struct Artifact {
  // Both paths below lie inside this directory, so it has to outlive their use.
  TempDir dir;
  std::string binary;
  std::string receipt_path;
  BinaryReceipt receipt;
};

// This has the 40 digits of a full commit. The tests assert that it differs from the git fixture's
// revision and equals the commit stamped into the stamped fixture, so changing it means changing
// that fixture's flags as well.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

// ASSERT_FALSE needs a function that returns void, so the artifact is handed back through the
// reference. The receipt file is written last, once its fields are complete.
void StoreArtifact(Artifact& a, Fixture fixture, const std::string& arch) {
  std::string why;
  std::string source = FixturePath(fixture, &why);
  ASSERT_FALSE(source.empty()) << why;
  std::filesystem::create_directories(a.dir.Sub("dist"));
  a.binary = a.dir.Sub("dist/plinthcove-linux-" + arch);
  std::filesystem::copy_file(source, a.binary);
  a.receipt_path = a.binary + ".receipt.json";
  // The digest is read through the full path, after which the path is cut to the bare file name,
  // the form that a stored receipt must have. The version equals the stamped fixture's; for a
  // fixture without a stamp it merely has to be non-empty.
  a.receipt = Expected(a.binary, arch, GoToolchainVersion(), kCommit);
  a.receipt.Path = "plinthcove-linux-" + arch;
  a.receipt.Version = "v1.4.0-3-g0123456";
  WriteFileOrDie(a.receipt_path, EncodeReceiptFile(a.receipt));
}

TEST(VerifyArtifact, AcceptsAMatchingReceipt) {
  Artifact a;
  StoreArtifact(a, Fixture::kStaticAmd64Git, "amd64");
  // The binary's own revision differs from the receipt's commit: only the
  // receipt and the option are compared.
  ASSERT_NE(FixtureRevision(), kCommit);
  auto ok = VerifyArtifact(a.binary, a.receipt_path, "amd64", kCommit);
  EXPECT_TRUE(ok.has_value()) << ok.error().message;

  const std::string sha = a.receipt.SHA256;
  // Keys are matched without regard to case, unknown ones are skipped with their nested values,
  // and line feeds may follow the object. Absent booleans count as false, and null or absent
  // libraries as none. The version "v1" passes because this binary carries no stamp to compare it
  // with.
  const std::string variants[] = {
      // Other-case and extra keys, libraries null.
      "{\"PATH\":\"plinthcove-linux-amd64\",\"GOOS\":\"linux\",\"GoArch\":\"amd64\","
      "\"Git_Commit\":\"" + std::string(kCommit) + "\",\"go_version\":\"" + GoToolchainVersion() +
          "\",\"version\":\"v1\",\"imported_libraries\":null,\"sha256\":\"" + sha +
          "\",\"note\":{\"size\":1}}",
      // Booleans and libraries absent.
      "{\"path\":\"plinthcove-linux-amd64\",\"goos\":\"linux\",\"goarch\":\"amd64\","
      "\"git_commit\":\"" + std::string(kCommit) + "\",\"go_version\":\"" + GoToolchainVersion() +
          "\",\"version\":\"v1\",\"sha256\":\"" + sha + "\"}\n\n",
  };
  for (const std::string& text : variants) {
    SCOPED_TRACE(text);
    WriteFileOrDie(a.receipt_path, text);
    ok = VerifyArtifact(a.binary, a.receipt_path, "amd64", kCommit);
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
  }
}

TEST(VerifyArtifact, RejectsMismatches) {
  Artifact a;
  StoreArtifact(a, Fixture::kStaticAmd64, "amd64");
  const std::string sha = a.receipt.SHA256;
  std::string upper = sha;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::function<void(BinaryReceipt&)> change;
    std::string arch, commit, want;
  };
  const std::string metadata = "image: receipt metadata does not match verified binary";
  // Comparisons are on exact text: an abbreviated commit is refused although it is a prefix, and
  // so are an upper-case commit and digest. Path, commit, version and digest have messages of
  // their own; the remaining fields share a single one that does not say which of them differs. In
  // the last case the receipt is right, and the failure comes from checking the ELF machine
  // against the requested architecture.
  const std::vector<Case> cases = {
      {"path with directory", [](BinaryReceipt& r) { r.Path = "dist/plinthcove-linux-amd64"; },
       "amd64", kCommit,
       "image: receipt path \"dist/plinthcove-linux-amd64\" does not match \"plinthcove-linux-amd64\""},
      {"path with dot", [](BinaryReceipt& r) { r.Path = "./plinthcove-linux-amd64"; }, "amd64",
       kCommit,
       "image: receipt path \"./plinthcove-linux-amd64\" does not match \"plinthcove-linux-amd64\""},
      {"abbreviated commit", [](BinaryReceipt&) {}, "amd64", "0123456",
       "image: receipt commit \"" + std::string(kCommit) + "\" does not match \"0123456\""},
      {"upper-case commit", [](BinaryReceipt&) {}, "amd64", "0123456789ABCDEF0123456789ABCDEF01234567",
       "image: receipt commit \"" + std::string(kCommit) +
           "\" does not match \"0123456789ABCDEF0123456789ABCDEF01234567\""},
      {"empty version", [](BinaryReceipt& r) { r.Version = ""; }, "amd64", kCommit,
       "image: receipt version is empty"},
      {"upper-case digest", [&upper](BinaryReceipt& r) { r.SHA256 = upper; }, "amd64", kCommit,
       "image: binary SHA-256 is " + sha + ", receipt requires " + upper},
      {"other goarch", [](BinaryReceipt& r) { r.GOARCH = "arm64"; }, "amd64", kCommit, metadata},
      {"other goos", [](BinaryReceipt& r) { r.GOOS = "Linux"; }, "amd64", kCommit, metadata},
      {"other toolchain", [](BinaryReceipt& r) { r.GoVersion = "go1.18"; }, "amd64", kCommit,
       metadata},
      {"cgo", [](BinaryReceipt& r) { r.CGOEnabled = true; }, "amd64", kCommit, metadata},
      {"interpreter", [](BinaryReceipt& r) { r.HasELFInterpreter = true; }, "amd64", kCommit,
       metadata},
      {"libraries", [](BinaryReceipt& r) { r.ImportedLibraries = {"libc.so.6"}; }, "amd64",
       kCommit, metadata},
      {"wrong architecture", [](BinaryReceipt&) {}, "arm64", kCommit,
       "image: ELF machine is EM_X86_64, want EM_AARCH64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so one mismatch cannot carry over into the next case.
    BinaryReceipt r = a.receipt;
    c.change(r);
    WriteFileOrDie(a.receipt_path, EncodeReceiptFile(r));
    auto got = VerifyArtifact(a.binary, a.receipt_path, c.arch, c.commit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }

  // verify-static's own line never passes: path as typed, empty version.
  auto line = VerifyStatic(a.binary, "amd64");
  ASSERT_TRUE(line.has_value());
  WriteFileOrDie(a.receipt_path, EncodeReceiptLine(*line));
  // "unknown" is the commit this receipt states, so the commit would match. The path is compared
  // first and is the mismatch named.
  auto got = VerifyArtifact(a.binary, a.receipt_path, "amd64", "unknown");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "image: receipt path \"" + a.binary +
                                     "\" does not match \"plinthcove-linux-amd64\"");
}

TEST(VerifyArtifact, ReceiptIsReadBeforeTheBinary) {
  TempDir dir;
  const std::string missing_binary = dir.Sub("none");
  const std::string missing = dir.Sub("missing.json");
  WriteFileOrDie(dir.Sub("cut.json"), "{\"path\":\"x\"");
  WriteFileOrDie(dir.Sub("typed.json"), "{\"cgo_enabled\":\"false\"}");
  struct Case {
    std::string receipt, want;
  };
  // The zero device never ends, so reading must stop at a limit: 16777216 bytes is 16 MiB. A
  // directory opens and then fails to read. The quoted "false" is a string, and it is not
  // converted to a boolean.
  const Case cases[] = {
      {missing, "image: read artifact receipt: open " + missing + ": no such file or directory"},
      {dir.path(), "image: read artifact receipt: read " + dir.path() + ": is a directory"},
      {"/dev/zero", "image: read artifact receipt: read /dev/zero: file larger than 16777216 bytes"},
      {dir.Sub("cut.json"), "image: decode artifact receipt: unexpected end of JSON input"},
      {dir.Sub("typed.json"),
       "image: decode artifact receipt: json: cannot unmarshal string into field cgo_enabled of "
       "type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receipt);
    // The binary does not exist and the architecture is unsupported, yet the receipt's error is
    // the one expected. That can hold only if the receipt is read and decoded before either is
    // looked at.
    auto got = VerifyArtifact(missing_binary, c.receipt, "nosuch", "c");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

// A binary whose build settings stamp the release's version and commit
// verifies only against a receipt that states both; the stamp is compared
// after the receipt's own checks and before the digest.
TEST(VerifyArtifact, StampedBinaryRefusesAnotherVersionOrCommit) {
  Artifact a;
  StoreArtifact(a, Fixture::kStampedAmd64, "amd64");
  // The receipt has to agree with the stamp at the outset. Otherwise the unchanged case would
  // fail, and the others could be refused for a reason they do not intend.
  ASSERT_EQ(a.receipt.Version, kStampVersion);
  ASSERT_EQ(a.receipt.GitCommit, kStampCommit);
  const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string zeros(64, '0');
  struct Case {
    std::string name;
    std::function<void(BinaryReceipt&)> change;
    std::string commit;
    std::string want;  // empty: verified
  };
  const std::string forged_version =
      "image: receipt version \"v9.9.9\" does not match \"v1.4.0-3-g0123456\" stamped in the binary";
  // The cases with two mismatches fix the order. A wrong expected commit is named before a wrong
  // version, the stamped version before the stamped commit, and the stamped version before the
  // digest. Passing the forged commit as the expected one satisfies the plain commit check, so
  // that case gets as far as the stamp. A ".dirty" suffix makes a different version.
  const std::vector<Case> cases = {
      {"the stamped version and commit", [](BinaryReceipt&) {}, kCommit, ""},
      {"another version", [](BinaryReceipt& r) { r.Version = "v9.9.9"; }, kCommit, forged_version},
      {"the version marked dirty", [](BinaryReceipt& r) { r.Version += ".dirty"; }, kCommit,
       "image: receipt version \"v1.4.0-3-g0123456.dirty\" does not match \"v1.4.0-3-g0123456\" stamped in the "
       "binary"},
      {"another commit, also the expected one", [&other](BinaryReceipt& r) { r.GitCommit = other; }, other,
       "image: receipt commit \"" + other + "\" does not match \"" + kStampCommit + "\" stamped in the binary"},
      {"another version and commit",
       [&other](BinaryReceipt& r) {
         r.Version = "v9.9.9";
         r.GitCommit = other;
       },
       other, forged_version},
      {"another version and digest",
       [&zeros](BinaryReceipt& r) {
         r.Version = "v9.9.9";
         r.SHA256 = zeros;
       },
       kCommit, forged_version},
      {"another digest", [&zeros](BinaryReceipt& r) { r.SHA256 = zeros; }, kCommit,
       "image: binary SHA-256 is " + a.receipt.SHA256 + ", receipt requires " + zeros},
      {"an empty version", [](BinaryReceipt& r) { r.Version = ""; }, kCommit, "image: receipt version is empty"},
      {"another expected commit", [](BinaryReceipt& r) { r.Version = "v9.9.9"; }, other,
       "image: receipt commit \"" + std::string(kCommit) + "\" does not match \"" + other + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryReceipt r = a.receipt;
    c.change(r);
    WriteFileOrDie(a.receipt_path, EncodeReceiptFile(r));
    auto got = VerifyArtifact(a.binary, a.receipt_path, "amd64", c.commit);
    // Success is turned into the empty string, so accepted and refused cases share one comparison
    // and an unexpected error shows its text.
    EXPECT_EQ(got ? "" : got.error().message, c.want);
  }

  // The command as users run it.
  BinaryReceipt forged = a.receipt;
  forged.Version = "v9.9.9";
  WriteFileOrDie(a.receipt_path, EncodeReceiptFile(forged));
  RunResult run = RunImage({"verify-artifact", "--arch", "amd64", "--commit", kCommit, a.binary, a.receipt_path});
  EXPECT_EQ(run.out, "");
  // The printed line starts with "image: " twice, once from the program and once from the message.
  EXPECT_EQ(run.err, "image: " + forged_version + "\n");
  EXPECT_EQ(run.exit_code, 1);
}

// The comparison alone, with the receipt that static verification gives an
// extracted binary: its own path and version are not compared, the name the
// receipt must state is the caller's.
TEST(VerifyAgainstReceipt, ComparesInOrder) {
  BinaryReceipt expected;
  expected.Path = "plinthcove-linux-arm64";
  expected.GOOS = "linux";
  expected.GOARCH = "arm64";
  expected.GitCommit = kCommit;
  expected.GoVersion = "go1.26.4";
  expected.Version = "v2.0.0";
  expected.SHA256 = std::string(64, 'a');
  VerifiedBinary extracted;
  extracted.receipt = expected;
  // The path, version and commit set here all differ from the expected receipt, yet the case
  // without a stamp is accepted. These three fields of the binary's own receipt therefore take no
  // part in the comparison.
  extracted.receipt.Path = "/tmp";
  extracted.receipt.Version = "";
  extracted.receipt.GitCommit = "unknown";
  const std::string metadata = "image: receipt metadata does not match verified binary";
  struct Case {
    std::string name;
    // Both sides are passed, so a case can alter the stored receipt, the verified binary or the
    // two together.
    std::function<void(BinaryReceipt& expected, VerifiedBinary& actual)> change;
    std::string file_name = "plinthcove-linux-arm64";
    std::string commit = kCommit;
    std::string want{};  // empty: accepted
  };
  // Cases with a second mismatch show what comes first: the name and the expected commit are both
  // checked before the stamp. Each half of a stamp is compared by itself, and an absent half is
  // skipped. A version stamped as empty is present, though, and so does not match v2.0.0.
  const std::vector<Case> cases = {
      {.name = "no stamp", .change = [](BinaryReceipt&, VerifiedBinary&) {}},
      {.name = "the stamped version and commit",
       .change = [](BinaryReceipt&, VerifiedBinary& b) { b.stamp = {.version = "v2.0.0", .commit = kCommit}; }},
      {.name = "a stamped version alone",
       .change = [](BinaryReceipt&, VerifiedBinary& b) { b.stamp = {.version = "v2.0.0"}; }},
      {.name = "a stamped commit alone",
       .change = [](BinaryReceipt&, VerifiedBinary& b) { b.stamp = {.commit = kCommit}; }},
      {.name = "another name",
       .change = [](BinaryReceipt&, VerifiedBinary& b) { b.stamp = {.version = "v1"}; },
       .file_name = "plinthcove",
       .want = "image: receipt path \"plinthcove-linux-arm64\" does not match \"plinthcove\""},
      {.name = "another expected commit",
       .change = [](BinaryReceipt&, VerifiedBinary& b) { b.stamp = {.version = "v1"}; },
       .commit = "c",
       .want = "image: receipt commit \"" + std::string(kCommit) + "\" does not match \"c\""},
      {.name = "an empty version, stamped empty",
       .change =
           [](BinaryReceipt& r, VerifiedBinary& b) {
             // Receipt and stamp agree here, and the version is still refused: an empty one fails
             // before the stamp is consulted.
             r.Version = "";
             b.stamp = {.version = ""};
           },
       .want = "image: receipt version is empty"},
      {.name = "another stamped version",
       .change = [](BinaryReceipt&, VerifiedBinary& b) { b.stamp = {.version = "v2.0.0-rc1", .commit = "c"}; },
       .want = "image: receipt version \"v2.0.0\" does not match \"v2.0.0-rc1\" stamped in the binary"},
      {.name = "an empty stamped version",
       .change = [](BinaryReceipt&, VerifiedBinary& b) { b.stamp = {.version = ""}; },
       .want = "image: receipt version \"v2.0.0\" does not match \"\" stamped in the binary"},
      {.name = "another stamped commit",
       .change =
           [](BinaryReceipt&, VerifiedBinary& b) {
             // The stamped commit is the first 12 digits of the expected one, and a prefix is not
             // enough. The digest is wrong as well, so naming the commit shows that the stamp is
             // compared before the digest.
             b.stamp = {.version = "v2.0.0", .commit = "0123456789ab"};
             b.receipt.SHA256 = "b";
           },
       .want = "image: receipt commit \"" + std::string(kCommit) +
               "\" does not match \"0123456789ab\" stamped in the binary"},
      {.name = "another digest",
       .change =
           [](BinaryReceipt&, VerifiedBinary& b) {
             b.stamp = {.version = "v2.0.0", .commit = kCommit};
             b.receipt.SHA256 = "b";
           },
       .want = "image: binary SHA-256 is b, receipt requires " + std::string(64, 'a')},
      {.name = "another toolchain",
       .change = [](BinaryReceipt&, VerifiedBinary& b) { b.receipt.GoVersion = "go1.26.5"; },
       .want = metadata},
      {.name = "libraries in the receipt",
       .change = [](BinaryReceipt& r, VerifiedBinary&) { r.ImportedLibraries = {"libc.so.6"}; },
       .want = metadata},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are copied for every case, because the change works on them in place.
    BinaryReceipt want_receipt = expected;
    VerifiedBinary actual = extracted;
    c.change(want_receipt, actual);
    auto got = VerifyAgainstReceipt(want_receipt, actual, c.file_name, c.commit);
    EXPECT_EQ(got ? "" : got.error().message, c.want);
  }
}

TEST(VerifyArtifactCommand, EndToEnd) {
  Artifact a;
  StoreArtifact(a, Fixture::kStaticAmd64, "amd64");
  RunOptions in_dir;
  in_dir.dir = a.dir.path();
  RunResult r = RunImage({"verify-artifact", "--arch", "amd64", "--commit", kCommit,
                          "dist/plinthcove-linux-amd64", "dist/plinthcove-linux-amd64.receipt.json"},
                         in_dir);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  // The line repeats the path as typed, then the verified target and the commit.
  EXPECT_EQ(r.out, "verified dist/plinthcove-linux-amd64 linux/amd64 at " + std::string(kCommit) + "\n");

  // A receipt handed over through a pipe, as `<(command)` does, is read.
  r = RunProgram({"bash", "-c", "exec \"$0\" verify-artifact --arch amd64 --commit \"$1\" \"$2\" <(cat \"$3\")",
                  ImageBinary(), kCommit, a.binary, a.receipt_path});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);

  const std::string usage =
      "image: usage: image verify-artifact --arch <amd64|arm64> --commit <sha> <binary> "
      "<receipt.json>\n";
  // The word after --commit is taken as its value even if it starts with a dash: "-x" reaches the
  // comparison and fails there as a commit, not as an unknown option. The usage text has no prefix
  // of its own, so it is printed with a single "image: ".
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"--arch", "amd64", "b", "r"}, usage},
      {{"--commit", "c", "b", "r"}, usage},
      {{"--arch", "amd64", "--commit", "c", "b"}, usage},
      {{"--arch", "amd64", "--commit", "c", "b", "r", "x"}, usage},
      {{"--arch", "amd64", "--commit", "-x", "dist/plinthcove-linux-amd64",
        "dist/plinthcove-linux-amd64.receipt.json"},
       "image: image: receipt commit \"" + std::string(kCommit) + "\" does not match \"-x\"\n"},
  };
  for (const auto& [args, want] : failures) {
    SCOPED_TRACE(want);
    std::vector<std::string> full = {"verify-artifact"};
    // The cases list the arguments alone; the subcommand has to stand in front of them.
    full.insert(full.end(), args.begin(), args.end());
    r = RunImage(full, in_dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
}

}  // namespace
}  // namespace image::testing
