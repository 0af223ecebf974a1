#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace image {
namespace {

// The options of a typical command: two strings and a boolean, with
// non-empty defaults so that an explicit empty value is visible.
OptionSet MakeSet() {
  OptionSet set("verify-artifact");
  set.DefineString("arch", "def-arch");       // expected architecture
  set.DefineString("commit", "def-commit");   // expected commit
  set.DefineBool("require-clean", false);     // refuse a dirty source
  return set;
}

std::string JoinQuoted(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += Quote(a) + " ";
  return out;
}

// The expected values start out as the defaults of MakeSet, so a row names only what its arguments
// change. The two must be kept in step, and a row must name its fields in the order declared here,
// as designated initializers require.
struct ParsedCase {
  std::vector<std::string> args;
  std::string arch = "def-arch";
  std::string commit = "def-commit";
  bool require_clean = false;
  std::vector<std::string> positional = {};
};

TEST(OptionSet, ParsesOptionsUntilTheFirstPositional) {
  // A string option takes the next argument as it stands: in --arch -- file, the -- becomes the
  // value of arch and file is positional. Elsewhere the first -- ends the options and is dropped,
  // so -- -- leaves one -- as positional. A lone - and an empty argument are positional and also
  // end the options. A boolean takes a value only after =, so --require-clean false sets it to
  // true and leaves false as positional.
  const ParsedCase cases[] = {
      {.args = {}},
      {.args = {"file"}, .positional = {"file"}},
      {.args = {"-arch", "amd64", "file"}, .arch = "amd64", .positional = {"file"}},
      {.args = {"--arch", "amd64", "file"}, .arch = "amd64", .positional = {"file"}},
      {.args = {"-arch=amd64", "file"}, .arch = "amd64", .positional = {"file"}},
      {.args = {"--arch=amd64", "file"}, .arch = "amd64", .positional = {"file"}},
      {.args = {"--arch", "amd64", "--arch", "arm64", "file"}, .arch = "arm64", .positional = {"file"}},
      {.args = {"-arch=amd64", "--arch="}, .arch = ""},
      {.args = {"--arch=a=b"}, .arch = "a=b"},
      {.args = {"file", "--arch", "amd64"}, .positional = {"file", "--arch", "amd64"}},
      {.args = {"file", "--nosuch"}, .positional = {"file", "--nosuch"}},
      {.args = {"--arch", "amd64", "--commit", "-x", "file", "receipt"},
       .arch = "amd64", .commit = "-x", .positional = {"file", "receipt"}},
      {.args = {"--arch", "--", "file"}, .arch = "--", .positional = {"file"}},
      {.args = {"--commit", "", "x"}, .commit = "", .positional = {"x"}},
      {.args = {"--require-clean", "false"}, .require_clean = true, .positional = {"false"}},
      {.args = {"--require-clean", "--arch", "x"}, .arch = "x", .require_clean = true},
      {.args = {"-require-clean", "-require-clean=false"}, .require_clean = false},
      {.args = {"--arch", "amd64", "--", "-file"}, .arch = "amd64", .positional = {"-file"}},
      {.args = {"--", "--arch", "x"}, .positional = {"--arch", "x"}},
      {.args = {"--"}},
      {.args = {"--", "--"}, .positional = {"--"}},
      {.args = {"-", "--arch", "x"}, .positional = {"-", "--arch", "x"}},
      {.args = {"", "-arch", "x"}, .positional = {"", "-arch", "x"}},
  };
  for (const ParsedCase& c : cases) {
    SCOPED_TRACE(JoinQuoted(c.args));
    OptionSet set = MakeSet();
    Result<void> r = set.Parse(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(set.String("arch"), c.arch);
    EXPECT_EQ(set.String("commit"), c.commit);
    EXPECT_EQ(set.Bool("require-clean"), c.require_clean);
    EXPECT_EQ(set.Positional(), c.positional);
  }
}

// IsSet tells whether an option was given, not whether its value changed: --arch def-arch counts
// as set although the value equals the default.
TEST(OptionSet, TellsWhichOptionsTheArgumentsSet) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want_set;  // among arch, commit, require-clean
  };
  const Case cases[] = {
      {{}, {}},
      {{"file", "--arch", "x"}, {}},
      {{"--arch", "def-arch"}, {"arch"}},
      {{"--arch="}, {"arch"}},
      {{"-require-clean=false", "--commit", "c"}, {"commit", "require-clean"}},
      {{"--", "--commit", "c"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(JoinQuoted(c.args));
    OptionSet set = MakeSet();
    ASSERT_TRUE(set.Parse(c.args).has_value());
    std::vector<std::string> got;
    // The names are asked for in this fixed order, so want_set follows it and not the order of the
    // arguments: -require-clean=false --commit c gives commit, then require-clean.
    for (const char* name : {"arch", "commit", "require-clean"}) {
      if (set.IsSet(name)) got.push_back(name);
    }
    EXPECT_EQ(got, c.want_set);
    EXPECT_FALSE(set.IsSet("nosuch"));
  }
}

// A string option given more than once keeps every value, in order, in any
// syntax; String is the last.
TEST(OptionSet, KeepsEveryValueOfARepeatedOption) {
  OptionSet set = MakeSet();
  ASSERT_TRUE(set.Parse(std::vector<std::string>{"--commit", "a", "-commit=b", "--arch", "x", "-commit", "",
                                                 "--commit=c", "file", "--commit", "d"})
                  .has_value());
  EXPECT_EQ(set.Strings("commit"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(set.String("commit"), "c");
  EXPECT_EQ(set.Strings("arch"), std::vector<std::string>{"x"});
  EXPECT_EQ(set.Strings("nosuch"), std::vector<std::string>{});
  OptionSet unset = MakeSet();
  ASSERT_TRUE(unset.Parse(std::vector<std::string>{}).has_value());
  EXPECT_EQ(unset.Strings("commit"), std::vector<std::string>{});
}

TEST(OptionSet, AcceptsEveryBooleanSpelling) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [value, want] : cases) {
    // Starting from both values shows that the text decides; from one alone, an ignored value
    // could still match the default.
    for (bool initial : {false, true}) {
      SCOPED_TRACE(value + (initial ? " from true" : " from false"));
      OptionSet set("build-all");
      set.DefineBool("require-clean", initial);
      // The value has to be joined with =, since as a separate argument it would end the options.
      std::vector<std::string> args = {"--require-clean=" + value, "rest"};
      ASSERT_TRUE(set.Parse(args).has_value());
      EXPECT_EQ(set.Bool("require-clean"), want);
      EXPECT_EQ(set.Positional(), std::vector<std::string>{"rest"});
    }
  }
}

TEST(OptionSet, ReportsSyntaxErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An argument with no usable name, such as ---arch or -=x, is shown as typed, while an unknown
  // option is shown with one dash and without its value, so --nosuch=1 gives -nosuch. Names are
  // case-sensitive. Asking for help is an error too, with or without a value. In the last row the
  // value is a quotation mark and the byte 0xff, and both come out escaped.
  const Case cases[] = {
      {{"---arch", "amd64"}, "bad flag syntax: ---arch"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--arch", "a", "-=", "file"}, "bad flag syntax: -="},
      {{"--nosuch=1", "file"}, "flag provided but not defined: -nosuch"},
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--Arch", "x"}, "flag provided but not defined: -Arch"},
      {{"--arch=x", "-x=a=b"}, "flag provided but not defined: -x"},
      {{"-h"}, "flag: help requested"},
      {{"--h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help", "file"}, "flag: help requested"},
      {{"-help=x"}, "flag: help requested"},
      {{"-h=x"}, "flag: help requested"},
      {{"--arch"}, "flag needs an argument: -arch"},
      {{"-commit"}, "flag needs an argument: -commit"},
      {{"--require-clean=yes"}, "invalid boolean value \"yes\" for -require-clean: parse error"},
      {{"-require-clean="}, "invalid boolean value \"\" for -require-clean: parse error"},
      {{"--require-clean=tRUE"}, "invalid boolean value \"tRUE\" for -require-clean: parse error"},
      {{"--require-clean=\"\xff"}, "invalid boolean value \"\\\"\\xff\" for -require-clean: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(JoinQuoted(c.args));
    OptionSet set = MakeSet();
    Result<void> r = set.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(OptionSet, HelpIsAnErrorEvenWithoutOptions) {
  OptionSet set("verify-index");
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-help=x"}}) {
    SCOPED_TRACE(args[0]);
    Result<void> r = set.Parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "flag: help requested");
  }
  // The failed calls before it must not spoil the set: the same object still parses, and holds
  // just this one positional argument.
  ASSERT_TRUE(set.Parse(std::vector<std::string>{"index.json"}).has_value());
  EXPECT_EQ(set.Positional(), std::vector<std::string>{"index.json"});
  EXPECT_EQ(set.name(), "verify-index");
}

}  // namespace
}  // namespace image
