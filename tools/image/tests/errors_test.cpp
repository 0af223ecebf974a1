/*
 * Checks that an error's kind and errno survive the context put around it. Wrap and Join produce
 * an outer error of kind kOther with errno 0, and the lookups FindKind, HasKind and FindErrno have
 * to reach the errors inside; two table tests compare their answers with the errors each chain was
 * built from. The other tests hold the tool's sources to the same lookups: a line pattern for
 * direct comparisons of `kind` is first tried on sample lines and then run over the source
 * folders. That scan reads IMAGE_SOURCE_DIR at run time, so the source tree must be present.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace image {
namespace {

// Builds the innermost error of a chain. An `err` of 0 means no errno, the same value FindErrno
// gives when it finds none.
Error KindError(ErrorKind kind, std::string message, int err = 0) {
  Error e = MakeError(kind, std::move(message));
  e.sys_errno = err;
  return e;
}

// Wrap keeps the kind and its fields with the error a failure starts with;
// whatever layers of context stand above it, the chain still tells.
TEST(ErrorChain, KindAndErrnoAreFoundThroughWraps) {
  const Error missing = KindError(ErrorKind::kFileSystem, "open x: no such file or directory", ENOENT);
  const Error pipe = KindError(ErrorKind::kSystem, "pipe: too many open files", EMFILE);
  const Error registry = KindError(ErrorKind::kRegistry, "GET u: unexpected status code 503");
  struct Case {
    std::string name;
    Error error;
    // A null pointer marks the bare case, where the error to be found is `error` itself; it does
    // not mean that nothing is found.
    const Error* want_found;  // what FindKind(error, want_kind) returns
    ErrorKind want_kind;
    int want_errno;
  };
  const std::vector<Case> cases = {
      {.name = "bare", .error = missing, .want_found = nullptr, .want_kind = ErrorKind::kFileSystem,
       .want_errno = ENOENT},
      {.name = "wrapped once", .error = Wrap("read receipt: ", missing), .want_found = &missing,
       .want_kind = ErrorKind::kFileSystem, .want_errno = ENOENT},
      {.name = "wrapped twice", .error = Wrap("image: ", Wrap("read receipt: ", missing), " (again)"),
       .want_found = &missing, .want_kind = ErrorKind::kFileSystem, .want_errno = ENOENT},
      {.name = "a wrapped system error", .error = Wrap("image: git: ", pipe), .want_found = &pipe,
       .want_kind = ErrorKind::kSystem, .want_errno = EMFILE},
      {.name = "a wrapped registry error", .error = Wrap("push: ", registry), .want_found = &registry,
       .want_kind = ErrorKind::kRegistry, .want_errno = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error* found = FindKind(c.error, c.want_kind);
    // Stops the test here on null, because `found` is dereferenced next.
    ASSERT_NE(found, nullptr);
    // The error found is the one the failure started with (bare: the error itself).
    EXPECT_EQ(found->message, (c.want_found ? *c.want_found : c.error).message);
    EXPECT_TRUE(HasKind(c.error, c.want_kind));
    EXPECT_EQ(FindErrno(c.error), c.want_errno);
    // The kinds that were not put in must stay unfound, so a lookup that returned just any error
    // of the chain would fail. No row uses kTransport, so it is tried as an absent kind in each of
    // them.
    for (ErrorKind other : {ErrorKind::kFileSystem, ErrorKind::kSystem, ErrorKind::kRegistry,
                            ErrorKind::kTransport}) {
      if (other == c.want_kind) continue;
      EXPECT_FALSE(HasKind(c.error, other)) << static_cast<int>(other);
      EXPECT_EQ(FindKind(c.error, other), nullptr) << static_cast<int>(other);
    }
    if (c.want_found != nullptr) {
      // The wrapping error itself holds nothing: only the chain tells.
      EXPECT_EQ(c.error.kind, ErrorKind::kOther);
      EXPECT_EQ(c.error.sys_errno, 0);
    }
  }
  // With no kind and no errno anywhere in the chain, the lookups answer false and 0.
  EXPECT_FALSE(HasKind(Wrap("context: ", MakeError("plain")), ErrorKind::kFileSystem));
  EXPECT_EQ(FindErrno(Wrap("context: ", MakeError("plain"))), 0);
}

// Whether `line` compares the `kind` of an error itself with an ErrorKind.
bool ComparesKind(const std::string& line) {
  // Three forms count: `kind` before the operator, `kind` after it, and a case label. In
  // "ErrorKind::kTransport == e.kind" the character class takes the "e." that stands before
  // `kind`. An operator must be followed directly by ErrorKind:: in the first form, so a
  // ReferenceKind value does not match. The pattern is static because it is used for every source
  // line and costly to build.
  static const std::regex compare(R"(\bkind\s*[!=]=\s*ErrorKind::|ErrorKind::\w+\s*[!=]=\s*[\w.>()-]*\bkind\b|)"
                                  R"(\bcase\s+ErrorKind::)");
  return std::regex_search(line, compare);
}

// Join keeps both failures: a kind or an errno of either is found through it,
// however the two are wrapped, and its text is the two texts around `between`.
TEST(ErrorChain, KindAndErrnoAreFoundThroughEitherSideOfAJoin) {
  const Error refused = KindError(ErrorKind::kTransport, "GET https://r/v2/: connection refused");
  const Error registry = KindError(ErrorKind::kRegistry, "GET http://r/v2/: unexpected status code 503");
  const Error missing = KindError(ErrorKind::kFileSystem, "open x: no such file or directory", ENOENT);
  const Error canceled = KindError(ErrorKind::kSystem, "fork/exec h: operation canceled", ECANCELED);
  struct Case {
    std::string name;
    Error error;
    std::string want_message;
    // A kind that is not listed here must not be found at all.
    std::vector<std::pair<ErrorKind, const Error*>> want_found;  // what FindKind returns for each kind
    int want_errno;
  };
  // The first side is searched before the second. In the last row both sides are file system
  // errors, and ENOENT wins over EACCES. A side without an errno does not end the search: in the
  // second row `refused` has 0, so ENOENT comes from the other side.
  const std::vector<Case> cases = {
      {.name = "kinds on both sides",
       .error = Join(refused, "; ", registry),
       .want_message = "GET https://r/v2/: connection refused; GET http://r/v2/: unexpected status code 503",
       .want_found = {{ErrorKind::kTransport, &refused}, {ErrorKind::kRegistry, &registry}},
       .want_errno = 0},
      {.name = "wrapped sides, wrapped join",
       .error = Wrap("check: ", Join(Wrap("a: ", refused), " or ", Wrap("b: ", missing)), "."),
       .want_message = "check: a: GET https://r/v2/: connection refused or b: open x: no such file or directory.",
       .want_found = {{ErrorKind::kTransport, &refused}, {ErrorKind::kFileSystem, &missing}},
       .want_errno = ENOENT},
      {.name = "the kind only on the second side",
       .error = Join(MakeError("exit status 1"), ", out: `", canceled),
       .want_message = "exit status 1, out: `fork/exec h: operation canceled",
       .want_found = {{ErrorKind::kSystem, &canceled}},
       .want_errno = ECANCELED},
      {.name = "the same kind on both sides: the first's",
       .error = Join(missing, "; ", Wrap("c: ", KindError(ErrorKind::kFileSystem, "open y: denied", EACCES))),
       .want_message = "open x: no such file or directory; c: open y: denied",
       .want_found = {{ErrorKind::kFileSystem, &missing}},
       .want_errno = ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message, c.want_message);
    // The joined error takes over neither side's kind or errno, even when just one side has any.
    EXPECT_EQ(c.error.kind, ErrorKind::kOther);
    EXPECT_EQ(c.error.sys_errno, 0);
    EXPECT_EQ(FindErrno(c.error), c.want_errno);
    for (ErrorKind kind : {ErrorKind::kFileSystem, ErrorKind::kSystem, ErrorKind::kRegistry,
                           ErrorKind::kTransport}) {
      // Stays null when the row does not list `kind`, and FindKind must then return null too.
      const Error* want = nullptr;
      for (const auto& [found_kind, error] : c.want_found) {
        if (found_kind == kind) want = error;
      }
      const Error* found = FindKind(c.error, kind);
      EXPECT_EQ(HasKind(c.error, kind), want != nullptr) << static_cast<int>(kind);
      // Once this holds, `found` is not null whenever `want` is not, so both can be dereferenced
      // below.
      ASSERT_EQ(found != nullptr, want != nullptr) << static_cast<int>(kind);
      if (want != nullptr) {
        EXPECT_EQ(found->message, want->message) << static_cast<int>(kind);
      }
    }
  }
}

// The false rows are near misses: a switch without a constant on its line (its case labels would
// match instead), a comparison with a variable, another enum, and an ErrorKind that is passed as
// an argument and not compared.
TEST(ErrorChain, KindComparisonsAreRecognised) {
  const std::pair<std::string, bool> cases[] = {
      {"  if (!data && data.error().kind != ErrorKind::kFileSystem) return Fail(x);", true},
      {"    if (e->kind == ErrorKind::kRegistry) {", true},
      {"  if (ErrorKind::kTransport == e.kind) return true;", true},
      {"    case ErrorKind::kRegistry:", true},
      {"  switch (state.kind) {", false},
      {"  if (!data && !HasKind(data.error(), ErrorKind::kFileSystem)) {", false},
      {"    if (p->kind == kind) return p;", false},
      {"  if (ref->kind == ReferenceKind::kTag) {", false},
      {"  Error e = MakeError(ErrorKind::kRegistry, text);", false},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ComparesKind(line), want);
  }
}

// Every check of an error's kind goes through HasKind or FindKind: a
// comparison of `kind` itself reads only the error at hand and decides
// differently once a layer of context wraps it. This reads the tool's
// sources and lists every such comparison.
TEST(ErrorChain, NoSourceComparesTheKindOfTheErrorAtHand) {
  std::vector<std::string> found;
  size_t files = 0;
  // The iterator does not descend into subfolders, so a new folder is scanned only once it is
  // named here. A folder that is missing makes the iterator throw, which fails the test. The tests
  // folder is left out; the sample lines above would be reported from it.
  for (const char* folder : {"base", "sys", "elf", "http", "registry", "oci", "release", "attest", "proof", "cli"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(IMAGE_SOURCE_DIR) / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".h" && extension != ".cpp") continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      // Counts from 1, so a report entry of the form folder/file:number: text points to the line
      // an editor shows.
      for (int number = 1; std::getline(in, line); ++number) {
        if (ComparesKind(line)) {
          found.push_back(std::string(folder) + "/" + entry.path().filename().string() + ":" +
                          std::to_string(number) + ": " + line);
        }
      }
    }
  }
  // Guards against an empty result that only means that hardly anything was read.
  EXPECT_GT(files, 50u);
  // Gathers the matches into one message, so a failing run names all the places at once.
  std::ostringstream report;
  for (const std::string& f : found) report << f << "\n";
  EXPECT_TRUE(found.empty()) << report.str();
}

}  // namespace
}  // namespace image
