/*
 * Checks that an OCI image index is accepted when it has schema version 2 and lists both
 * linux/amd64 and linux/arm64, first through VerifyOCIIndex on strings and then through the built
 * tool's verify-index command. The string tests pin the JSON decoding rules and the exact error
 * texts. The command tests run the tool as a child process in a temporary directory and compare
 * its standard output, standard error and exit code, covering the choice of input, failing
 * streams, pipes and exhausted memory. Both levels share the same sample index, and messages from
 * the string level reappear on standard error behind the tool's own prefix.
 */
#include "oci/oci_index_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace image::testing {
namespace {

// Serves as direct input, file content and standard input alike. The "variant" on the arm64 entry
// doesn't keep it from matching linux/arm64.
constexpr char kValidIndex[] = R"({
  "schemaVersion": 2,
  "mediaType": "application/vnd.oci.image.index.v1+json",
  "manifests": [
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 1024,
     "digest": "sha256:9b2f1e8c4d0a5f6e7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c",
     "platform": {"os": "linux", "architecture": "amd64"}},
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "size": 1024,
     "digest": "sha256:1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f",
     "platform": {"os": "linux", "architecture": "arm64", "variant": "v8"}}
  ]
}
)";

// The whole of standard output on success, final newline included, since the command tests compare
// it exactly.
constexpr char kSuccess[] = "OCI index contains linux/amd64 and linux/arm64\n";

// An index with schema version 2 and entries for the given "os/arch" texts.
std::string IndexFor(const std::vector<std::string>& platforms) {
  std::string s = R"({"schemaVersion":2,"manifests":[)";
  for (size_t i = 0; i < platforms.size(); ++i) {
    // Each text needs a slash: without one, npos + 1 wraps to 0 and the whole text would land in
    // both os and architecture. "linux/arm" gives os "linux" and architecture "arm". The pieces
    // are pasted in unescaped, so they must not hold quotes or backslashes.
    const size_t slash = platforms[i].find('/');
    if (i > 0) s += ",";
    s += R"({"platform":{"os":")" + platforms[i].substr(0, slash) + R"(","architecture":")" +
         platforms[i].substr(slash + 1) + R"("}})";
  }
  return s + "]}";
}

// Row type of both VerifyOCIIndex tables; in the decoding table want_error is filled in every row.
struct VerifyCase {
  std::string name;
  std::string input;
  std::string want_error;  // empty: accepted
};

// Order and extra platforms don't matter, and whatever follows the first JSON value is ignored.
// Keys match in any case, even with U+017F standing for "s", but values must match exactly, so
// "linux/AMD64" and "linux/arm64 " with its trailing space don't count. The version is checked
// before the platforms: {"manifests":[]} reports schemaVersion 0, not the lacking platforms.
TEST(VerifyOCIIndex, ChecksSchemaVersionAndPlatforms) {
  const std::string kNeither = "image: OCI index requires linux/amd64 and linux/arm64 (amd64=false arm64=false)";
  const std::vector<VerifyCase> cases = {
      {"both platforms", kValidIndex, ""},
      {"extra platforms", IndexFor({"windows/amd64", "linux/arm64", "linux/arm", "linux/amd64", "linux/386"}), ""},
      {"trailing garbage", std::string(kValidIndex) + "}{ not json \xff", ""},
      {"trailing value", IndexFor({"linux/amd64", "linux/arm64"}) + IndexFor({}), ""},
      {"escaped values", R"({"schemaVersion":2,"manifests":[{"platform":{"os":"linu\u0078","architecture":"amd\u00364"}},
                            {"platform":{"os":"linux","architecture":"\u0061rm64"}}]})",
       ""},
      {"keys in other case", "{\"\u017fchemaVersion\":2,\"MANIFESTS\":[{\"Platform\":{\"OS\":\"linux\",\"ARCHITECTURE\":"
                             "\"amd64\"}},{\"pLaTfOrM\":{\"Os\":\"linux\",\"Architecture\":\"arm64\"}}]}",
       ""},
      {"keys not decoded may hold any type",
       R"({"schemaVersion":2,"mediaType":7,"annotations":[1,{"a":null}],"manifests":[
           {"mediaType":1,"size":"big","digest":{},"platform":{"os":"linux","architecture":"amd64","variant":[]}},
           {"platform":{"os":"linux","architecture":"arm64","os.version":9}}]})",
       ""},
      {"later duplicate key wins", R"({"schemaVersion":1,"schemaVersion":2,"manifests":[{"platform":{"os":"linux"}}],
                                     "manifests":[{"platform":{"os":"linux","architecture":"amd64"}},
                                                  {"platform":{"os":"linux","architecture":"arm64"}}]})",
       ""},
      {"platform given twice", R"({"schemaVersion":2,"manifests":[{"platform":{"os":"linux","architecture":"arm"},
                                 "platform":{"architecture":"amd64"},"platform":null},
                                 {"platform":{"os":"linux","architecture":"arm64"}}]})",
       ""},
      {"amd64 twice", IndexFor({"linux/amd64", "linux/amd64"}),
       "image: OCI index requires linux/amd64 and linux/arm64 (amd64=true arm64=false)"},
      {"only arm64", IndexFor({"linux/arm64"}),
       "image: OCI index requires linux/amd64 and linux/arm64 (amd64=false arm64=true)"},
      {"values are exact", IndexFor({"Linux/amd64", "linux/AMD64", "linux/aarch64", "windows/arm64", "linux/arm64 "}),
       kNeither},
      {"empty manifests", R"({"schemaVersion":2,"manifests":[]})", kNeither},
      {"missing manifests", R"({"schemaVersion":2})", kNeither},
      {"null manifests", R"({"schemaVersion":2,"manifests":null})", kNeither},
      {"null entry and platform", R"({"schemaVersion":2,"manifests":[null,{"platform":null},{}]})", kNeither},
      {"a later null keeps manifests empty",
       R"({"schemaVersion":2,"manifests":[{"platform":{"os":"linux","architecture":"amd64"}}],"manifests":null})",
       kNeither},
      {"nested indexes are not followed",
       R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.index.v1+json",
           "manifests":[{"platform":{"os":"linux","architecture":"amd64"}},
                        {"platform":{"os":"linux","architecture":"arm64"}}]}]})",
       kNeither},
      {"schema version 1", R"({"schemaVersion":1,"manifests":[{"platform":{"os":"linux","architecture":"amd64"}},
                                                               {"platform":{"os":"linux","architecture":"arm64"}}]})",
       "image: OCI schemaVersion is 1, want 2"},
      {"schema version missing", R"({"manifests":[]})", "image: OCI schemaVersion is 0, want 2"},
      {"schema version negative", R"({"schemaVersion":-3})", "image: OCI schemaVersion is -3, want 2"},
      {"schema version minus zero", R"({"schemaVersion":-0})", "image: OCI schemaVersion is 0, want 2"},
      {"schema version null", R"({"schemaVersion":null})", "image: OCI schemaVersion is 0, want 2"},
      {"top-level null", " null ", "image: OCI schemaVersion is 0, want 2"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = VerifyOCIIndex(c.input);
    // The message is read just on failure, so an accepted input compares as the empty string.
    EXPECT_EQ(r ? "" : r.error().message, c.want_error);
  }
}

// Input with no value at all gives "EOF", while input that stops inside a value gives "unexpected
// EOF", as "nul" does. A syntax error outranks a type mismatch found earlier: in the last row the
// string schemaVersion goes unreported because [1 2] is malformed.
TEST(VerifyOCIIndex, DecodingFailures) {
  // An integer field takes integer notation alone, so 2.0 and 2e0 fail although they equal 2, and
  // 9223372036854775808 is one more than int64 can hold. Field paths use the lower-case names
  // whatever the input's spelling, so "Manifests", "PLATFORM" and "OS" are reported as
  // manifests.platform.os. Array positions leave no trace in the path. The byte-order mark is
  // reported by its first byte, 0xEF, shown as U+00EF.
  const std::vector<VerifyCase> cases = {
      {"empty", "", "image: decode OCI index: EOF"},
      {"white space", " \n\t\r ", "image: decode OCI index: EOF"},
      {"unclosed object", R"({"schemaVersion":2,"manifests":[)", "image: decode OCI index: unexpected EOF"},
      {"cut string", R"({"schemaVersion":2,"manifests":[{"platform":{"os":"lin)",
       "image: decode OCI index: unexpected EOF"},
      {"cut literal", "nul", "image: decode OCI index: unexpected EOF"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "image: decode OCI index: invalid character '\u00ef' looking for beginning of value"},
      {"syntax error", R"({"schemaVersion" 2})", "image: decode OCI index: invalid character '2' after object key"},
      {"top-level array", "[]", "image: decode OCI index: json: cannot unmarshal array into value of type object"},
      {"top-level string", R"("x")", "image: decode OCI index: json: cannot unmarshal string into value of type object"},
      {"top-level number", "2", "image: decode OCI index: json: cannot unmarshal number into value of type object"},
      {"top-level bool", "true", "image: decode OCI index: json: cannot unmarshal bool into value of type object"},
      {"schema version as string", R"({"schemaVersion":"2"})",
       "image: decode OCI index: json: cannot unmarshal string into field schemaVersion of type int64"},
      {"schema version with fraction", R"({"schemaVersion":2.0})",
       "image: decode OCI index: json: cannot unmarshal number 2.0 into field schemaVersion of type int64"},
      {"schema version with exponent", R"({"schemaVersion":2e0})",
       "image: decode OCI index: json: cannot unmarshal number 2e0 into field schemaVersion of type int64"},
      {"schema version out of range", R"({"schemaVersion":9223372036854775808})",
       "image: decode OCI index: json: cannot unmarshal number 9223372036854775808 into field schemaVersion of type "
       "int64"},
      {"manifests as object", R"({"schemaVersion":2,"manifests":{}})",
       "image: decode OCI index: json: cannot unmarshal object into field manifests of type array"},
      {"entry as string", R"({"schemaVersion":2,"manifests":["linux/amd64"]})",
       "image: decode OCI index: json: cannot unmarshal string into field manifests of type object"},
      {"platform as string", R"({"schemaVersion":2,"manifests":[{"platform":"linux/amd64"}]})",
       "image: decode OCI index: json: cannot unmarshal string into field manifests.platform of type object"},
      {"os as number", R"({"schemaVersion":2,"Manifests":[{"PLATFORM":{"OS":1}}]})",
       "image: decode OCI index: json: cannot unmarshal number into field manifests.platform.os of type string"},
      // Decoding goes on after a mismatch; the first one is reported.
      {"first mismatch wins", R"({"manifests":[{"platform":{"architecture":false}}],"schemaVersion":"2"})",
       "image: decode OCI index: json: cannot unmarshal bool into field manifests.platform.architecture of type "
       "string"},
      {"mismatch then syntax error", R"({"schemaVersion":"2", "x": [1 2]})",
       "image: decode OCI index: invalid character '2' after array element"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = VerifyOCIIndex(c.input);
    EXPECT_EQ(r ? "" : r.error().message, c.want_error);
  }
}

struct CommandCase {
  std::string name;
  std::vector<std::string> args;  // after the command name
  // Unset in rows whose outcome doesn't depend on standard input; an empty string is different,
  // being input of no bytes, which yields the EOF error.
  std::optional<std::string> stdin_data;
  std::string want_out;
  std::string want_err;
};

TEST(VerifyIndexCommand, SelectsInputAndReportsFailures) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("index.json"), kValidIndex);
  // The "one platform on stdin" row relies on this file: if a bare "-" were opened by name, this
  // valid index would be accepted instead of the arm64=false error appearing. "./-" is the way to
  // reach the file itself.
  WriteFileOrDie(dir.Sub("-"), kValidIndex);
  // Has no manifests either, so the expected message also shows that the version check comes
  // first.
  WriteFileOrDie(dir.Sub("v1.json"), R"({"schemaVersion":1})");
  const std::string index = dir.Sub("index.json");
  const std::string missing = dir.Sub("missing.json");
  const std::string kUsage = "image: usage: image verify-index [manifest.json|-]\n";

  // Option parsing ends at the first plain argument or at "--", so "--help" after a file is a
  // surplus argument and gives the usage line, and "-h" after "--" is a file name. A leading "-"
  // means standard input and lets further arguments pass unread, whereas a file accepts none after
  // it. Errors about the index content show "image: " twice, because VerifyOCIIndex's message
  // already begins with it and the tool adds its own; read errors carry it once.
  const std::vector<CommandCase> cases = {
      {"standard input", {}, kValidIndex, kSuccess, ""},
      {"dash and ignored arguments", {"-", "no-such-file", "--arch"}, kValidIndex, kSuccess, ""},
      {"file", {index}, "garbage on stdin", kSuccess, ""},
      {"relative file named dash", {"./-"}, std::nullopt, kSuccess, ""},
      {"double dash ends options", {"--", index}, std::nullopt, kSuccess, ""},
      {"double dash then dash", {"--", "-"}, kValidIndex, kSuccess, ""},
      {"two files", {index, index}, kValidIndex, "", kUsage},
      {"file then dash", {index, "-"}, kValidIndex, "", kUsage},
      {"empty standard input", {}, "", "", "image: image: decode OCI index: EOF\n"},
      {"schema version 1", {dir.Sub("v1.json")}, std::nullopt, "", "image: image: OCI schemaVersion is 1, want 2\n"},
      {"one platform on stdin", {"-"}, IndexFor({"linux/amd64"}), "",
       "image: image: OCI index requires linux/amd64 and linux/arm64 (amd64=true arm64=false)\n"},
      {"missing file", {missing}, std::nullopt, "",
       "image: read OCI index: open " + missing + ": no such file or directory\n"},
      {"directory", {dir.path()}, std::nullopt, "", "image: read OCI index: read " + dir.path() + ": is a directory\n"},
      {"help", {"-h"}, kValidIndex, "", "image: flag: help requested\n"},
      {"help after file", {index, "--help"}, kValidIndex, "", kUsage},
      {"undefined option", {"--arch=amd64", index}, kValidIndex, "", "image: flag provided but not defined: -arch\n"},
      {"option after double dash is a file", {"--", "-h"}, std::nullopt, "",
       "image: read OCI index: open -h: no such file or directory\n"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    // The relative names "./-" and "-h" are looked up here, and no file called "-h" may exist or
    // its row would change meaning.
    options.dir = dir.path();
    options.stdin_data = c.stdin_data;
    options.timeout_seconds = 30;
    std::vector<std::string> args = {"verify-index"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunImage(args, options);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.err, c.want_err);
    // The exit code follows from want_err: usage, help and option errors end with 1 just like a
    // rejected index.
    EXPECT_EQ(r.exit_code, c.want_err.empty() ? 0 : 1);
  }
}

TEST(VerifyIndexCommand, StreamFailures) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("index.json"), kValidIndex);
  const std::string image = ImageBinary();
  struct Case {
    std::string name;
    std::string script;  // run by sh with $0 the image binary
    std::string want_err;
  };
  // With exec the tool takes the shell's place, so the exit code is its own. A directory can be
  // opened for reading but fails at the read, and /dev/full opens but refuses writes for lack of
  // space. The second row reads a valid index, which leaves the write as the step that fails. The
  // messages name /dev/stdin and /dev/stdout, not the redirection targets.
  const std::vector<Case> cases = {
      {"standard input is a directory", R"(exec "$0" verify-index - < .)",
       "image: read OCI index: read /dev/stdin: is a directory\n"},
      {"standard output is full", R"(exec "$0" verify-index index.json > /dev/full)",
       "image: write /dev/stdout: no space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.dir = dir.path();
    options.timeout_seconds = 30;
    // The argument after the script text becomes $0, which spares quoting the binary's path inside
    // the script.
    RunResult r = RunProgram({"sh", "-c", c.script, image}, options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.exit_code, 1);
  }
}

// A pipe named as the file, as `<(command)` names one, is read like a file;
// /dev/zero, which has no end, ends the tool with its one failure line once
// memory runs out.
TEST(VerifyIndexCommand, ReadsPipesAndFailsCleanlyWithoutMemory) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("index.json"), kValidIndex);
  RunOptions options;
  options.dir = dir.path();
  options.timeout_seconds = 30;
  // Here /dev/stdin is given as a file name, so the tool opens the pipe by path instead of taking
  // the "-" route. A pipeline's exit code is that of its last command, the tool.
  RunResult r = RunProgram({"sh", "-c", R"(cat index.json | "$0" verify-index /dev/stdin)", ImageBinary()}, options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "OCI index contains linux/amd64 and linux/arm64\n");
  EXPECT_EQ(r.exit_code, 0);
#if defined(__SANITIZE_ADDRESS__)
  // Leaves the test at this point, after the pipe checks above have run. AddressSanitizer reserves
  // a huge address range for its shadow memory, which a limit on address space would rule out.
  GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
  // The limit is in KiB, so 262144 is 256 MiB. It is set in the child shell and survives exec,
  // leaving the test process unaffected, and "&&" keeps the tool from reading the endless device
  // if the limit can't be set.
  r = RunProgram({"sh", "-c", R"(ulimit -v 262144 && exec "$0" verify-index /dev/zero)", ImageBinary()}, options);
  EXPECT_EQ(r.err, "image: out of memory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace image::testing
