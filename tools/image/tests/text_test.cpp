/*
 * Checks the Unicode-aware text functions: quoting, trimming, decoding, encoding and case folding,
 * along with the generated tables of printable and white space ranges. Inputs mix well-formed
 * UTF-8 with truncated, overlong and out-of-range sequences, because the functions must treat a
 * bad byte as itself and not as a character. The last test reruns the generator scripts and
 * compares their output with the committed sources, so a table edited by hand shows up wherever
 * the Unicode data files are installed.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "generated/unicode_tables.h"
#include "test_support.h"

namespace image {
namespace {

// Shared by the Quote and TrimSpace tests. The name goes into the trace because many inputs are
// invisible or not valid UTF-8. The fields are views, so a row must refer to storage that outlives
// the loop, as string literals do.
struct QuoteCase {
  std::string_view name;
  std::string_view input;
  std::string_view want;
};

TEST(Quote, EscapesLikeTheToolsPercentQ) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc 123", R"("abc 123")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"single quote stays", "it's", R"("it's")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string_view("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"non-ASCII letters", "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c", "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c\""},
      {"combining mark and emoji", "e\xcc\x81\xf0\x9f\x98\x80", "\"e\xcc\x81\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "a\xc2\xa0" "b", R"("a\u00a0b")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"supplementary format", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"invalid byte", "a\xff" "b", R"("a\xffb")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"stray continuation before letter", "\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},
      {"encoded U+FFFD is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

TEST(QuoteByte, SingleQuotedCharacterOfTheByte) {
  struct Case {
    unsigned char byte;
    std::string_view want;
  };
  const Case cases[] = {
      {'a', "'a'"},          {'\'', R"('\'')"},         {'"', R"('"')"},
      {'\\', R"('\\')"},     {'\n', R"('\n')"},         {'\0', R"('\x00')"},
      {0x7f, R"('\x7f')"},   {0x85, R"('\u0085')"},     {0xa0, R"('\u00a0')"},
      {0xe9, "'\xc3\xa9'"},  {0xff, "'\xc3\xbf'"},      {' ', "' '"},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number instead of a raw character.
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(QuoteByte(c.byte), c.want);
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // Trimming works on whole code points from both ends and halts at the first one that is not
  // white space or does not decode. In "x \xe3\x80" the cut-off sequence at the end therefore also
  // protects the space before it.
  const QuoteCase cases[] = {
      {"empty", "", ""},
      {"only space", " \t\n\v\f\r ", ""},
      {"ASCII", " \t a b \r\n", "a b"},
      {"inner space kept", "a \xe3\x80\x80 b", "a \xe3\x80\x80 b"},
      {"Unicode spaces", "\xc2\x85\xc2\xa0\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", "x"},
      {"en quad to hair space", "\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\x8a", "x"},
      {"zero width space is not white space", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"byte order mark is not white space", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"invalid byte stops the left end", " \xff x ", "\xff x"},
      {"invalid byte stops the right end", " x \xff ", "x \xff"},
      {"truncated space stops the right end", "x \xe3\x80", "x \xe3\x80"},
      {"stray continuation stops the left end", "\x80 x", "\x80 x"},
      {"only invalid", "\xff", "\xff"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
}

TEST(DecodeRune, DecodesOrRejectsOneSequence) {
  struct Case {
    std::string_view input;
    char32_t rune;
    size_t size;
    bool valid;
  };
  // A rejected sequence reports size 1 whatever its length, so a caller can step one byte and try
  // again. Empty input reports size 0, so a loop that advances by size must test for the end
  // itself. The rune alone is not enough to detect an error, since U+FFFD can also be encoded in
  // the text; valid tells the two apart.
  const Case cases[] = {
      {"", 0, 0, false},
      {"A", U'A', 1, true},
      {"\xc3\xa9z", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xc3", 0xFFFD, 1, false},
      {"\xc3(", 0xFFFD, 1, false},
      {"\xe0\x80\x80", 0xFFFD, 1, false},
      {"\xed\xbf\xbf", 0xFFFD, 1, false},
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xbf", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.input));
    DecodedRune d = DecodeRune(c.input);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
  }
}

TEST(AppendRune, EncodesAndReplacesImpossibleValues) {
  struct Case {
    char32_t rune;
    std::string_view want;
  };
  // 0x800 is the first code point that needs three bytes. Surrogates such as 0xD800 and values
  // above 0x10FFFF have no UTF-8 form and are written as U+FFFD, ef bf bd.
  const Case cases[] = {
      {U'A', "A"},
      {0xFF, "\xc3\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // C++20 deletes stream output of char32_t to narrow streams, hence the integer cast.
    SCOPED_TRACE(static_cast<uint32_t>(c.rune));
    // Starting from "x" proves that the function appends and keeps what the string already holds.
    std::string out = "x";
    AppendRune(out, c.rune);
    std::string want = "x";
    want += c.want;
    EXPECT_EQ(out, want);
  }
}

struct FoldCase {
  std::string a;
  std::string b;
  bool want;
};

TEST(EqualFold, SimpleCaseFolding) {
  // Simple folding maps one code point to one, so "ss" never equals sharp s. Equal strings may
  // still differ in byte length: k takes one byte and the Kelvin sign three, which rules out a
  // shortcut on size. An invalid byte must not match an encoded U+FFFD, although decoding yields
  // that rune for both.
  const std::vector<FoldCase> cases = {
      {"schemaVersion", "SCHEMAVERSION", true},
      {"schemaVersion", "\u017fchemaVersion", true},  // LATIN SMALL LETTER LONG S
      {"SchemaVersion", "\u017fchemaVersion", true},
      {"kind", "\u212aind", true},  // KELVIN SIGN
      {"Kind", "\u212aIND", true},
      {"\u00df", "\u1e9e", true},        // sharp s, capital sharp s
      {"\u03c3", "\u03c2", true},        // sigma, final sigma
      {"\u03a3", "\u03c2", true},
      {"\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {"\U00010428", "\U00010400", true},  // Deseret
      {"i", "\u0130", false},  // dotted capital I has no simple folding to i
      {"i", "\u0131", false},
      {"ss", "\u00df", false},
      {"path", "paths", false},
      {"paths", "path", false},
      {"a", "b", false},
      {"", "", true},
      {"[", "{", false},  // ASCII neighbours of letters do not fold
      {"@", "`", false},
      {"\xff", "\xff", true},  // invalid bytes compare as themselves
      {"\xff", "\xfe", false},
      {"\xff", "\ufffd", false},
      {"a\xe2\x82", "A\xe2\x82", true},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // The swapped call catches folding applied to one side only.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(UnicodeTables, RangesAreSortedDisjointAndMatchKnownPoints) {
  for (auto ranges : {PrintableRanges(), WhiteSpaceRanges()}) {
    // Without this check an empty table would pass the loop below untested.
    ASSERT_FALSE(ranges.empty());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i].lo, ranges[i].hi);
      if (i > 0) {
        // Requires a gap, not just order: after a range ending at 0x7E the next may not start at
        // 0x7F, since touching ranges belong in one entry.
        EXPECT_GT(ranges[i].lo, ranges[i - 1].hi + 1);
      }
    }
  }
  // Boundaries of the generated table, including the ranged blocks.
  const char32_t printable[] = {0x20, 0x7E, 0xA1, 0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xAC00, 0xD7A3, 0x20000, 0x323AF, 0xFFFD};
  // Several of these sit one past a printable boundary, such as 0x7F after 0x7E and 0x323B0 after
  // 0x323AF. 0x110000 lies beyond Unicode and must give false.
  const char32_t not_printable[] = {0x1F, 0x7F, 0x9F, 0xA0, 0xAD, 0xD800, 0xE000, 0xF8FF, 0xFFFE, 0x323B0, 0xF0000, 0x10FFFF, 0x110000};
  for (char32_t r : printable) EXPECT_TRUE(IsPrintable(r)) << std::hex << static_cast<uint32_t>(r);
  for (char32_t r : not_printable) EXPECT_FALSE(IsPrintable(r)) << std::hex << static_cast<uint32_t>(r);
  const char32_t space[] = {0x9, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // 0x200B directly follows the run of spaces from 0x2000 to 0x200A.
  const char32_t not_space[] = {0x8, 0xE, 0x1F, 0x84, 0x180E, 0x200B, 0x202A, 0x2060, 0xFEFF, 0x3001};
  for (char32_t r : space) EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  for (char32_t r : not_space) EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(UnicodeTables, CommittedSourceMatchesTheGenerator) {
  struct Case {
    std::string script = "";                  // under the source directory
    std::vector<std::string> arguments = {};  // before the output path
    std::vector<std::string> reads = {};      // the data files it reads
    std::string generated = "";               // the committed file, under the source directory
  };
  const std::string data = "/usr/share/unicode";
  const std::vector<Case> cases = {
      {.script = "scripts/gen_unicode_tables.sh",
       .arguments = {data},
       .reads = {data + "/UnicodeData.txt", data + "/PropList.txt"},
       .generated = "generated/unicode_tables.cpp"},
      {.script = "scripts/gen_casefold.sh",
       .arguments = {data + "/CaseFolding.txt"},
       .reads = {data + "/CaseFolding.txt"},
       .generated = "generated/casefold_table.cpp"},
  };
  // All data files are checked before any script runs, and GTEST_SKIP returns from the whole test,
  // so one unreadable file skips both generators.
  for (const Case& c : cases) {
    for (const std::string& file : c.reads) {
      if (::access(file.c_str(), R_OK) != 0) GTEST_SKIP() << "no Unicode character database in " << data;
    }
  }
  const std::string source_dir = IMAGE_SOURCE_DIR;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    testing::TempDir tmp;
    // The script writes to a temporary directory, which leaves the committed file untouched when
    // the two differ.
    const std::string generated = tmp.Sub("generated.cpp");
    std::vector<std::string> argv = {source_dir + "/" + c.script};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    argv.push_back(generated);
    testing::RunOptions options;
    options.timeout_seconds = 60;
    testing::RunResult r = testing::RunProgram(argv, options);
    // A failed script ends the test here, before its output is read.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Comparing inside EXPECT_TRUE keeps the contents of both files out of the failure message,
    // which EXPECT_EQ would print.
    EXPECT_TRUE(testing::ReadFileOrDie(generated) == testing::ReadFileOrDie(source_dir + "/" + c.generated))
        << c.generated << " differs from what " << c.script << " produces";
  }
}

}  // namespace
}  // namespace image
