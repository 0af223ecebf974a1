/*
 * Checks how a source tree gets its root and its version. repositoryRoot climbs from the current
 * directory, or from PWD when that names the same directory, to a go.mod. gitOutput runs Git in a
 * root, trims the answer and turns a failure into a short message. deriveVersion builds on such
 * Git commands for commit, tag and status, and turns to the CI variables when Git gives no commit.
 * The tests use real temporary repositories or scripts named git, and set the environment through
 * ScopedProcessState before the call under test.
 */
#include "release/source_version.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "release_support.h"
#include "sys/process.h"

namespace image {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::ScopedProcessState;
using testing::TempDir;
using testing::WriteFileOrDie;

// A directory outside every module: scratch space under the system's
// temporary directory, since the build tree lies inside this repository.
class OutsideDir {
 public:
  // mkdtemp replaces the six X's in place, so it needs a writable buffer. Its result points into
  // tmpl, and the assignment copies it into path_ before tmpl goes.
  OutsideDir() {
    std::string tmpl = (fs::temp_directory_path() / "image-outside.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~OutsideDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The wanted roots are compared as strings, so they show which spelling of a path was climbed as
// well as which directory was found.
TEST(RepositoryRoot, WalksUpLexicallyFromTheCurrentDirectory) {
  TempDir tmp;
  // Links in the temporary path are resolved first, so that base is spelled as the system reports
  // the current directory.
  const std::string base = fs::canonical(tmp.path()).string();
  const std::string repo = base + "/repo";
  fs::create_directories(repo + "/sub/deeper");
  fs::create_directories(repo + "/nested/inner");
  // This makes go.mod itself a directory, for the case where the name alone is enough.
  fs::create_directories(repo + "/dirmod/go.mod");
  fs::create_directories(repo + "/dangling/x");
  fs::create_directories(base + "/elsewhere");
  WriteFileOrDie(repo + "/go.mod", "module example.com/plinthcove\n");
  WriteFileOrDie(repo + "/nested/go.mod", "module nested\n");
  WriteFileOrDie(base + "/elsewhere/go.mod", "module elsewhere\n");
  // The target is never created, so a look at go.mod that follows the link finds nothing and the
  // walk goes on up to repo.
  fs::create_symlink(base + "/missing", repo + "/dangling/go.mod");
  // This link has two possible parents: base/elsewhere by its spelling and repo by its target.
  // Both hold a go.mod, so the result tells a climb by spelling from one by target.
  fs::create_symlink(repo + "/sub", base + "/elsewhere/link");
  fs::create_symlink(repo, base + "/linked-repo");

  // A PWD counts when it is absolute and names the current directory. In "PWD naming another
  // directory", repo/nested has its own go.mod and would be the answer if PWD were believed; the
  // wanted root is repo.
  struct Case {
    std::string name, dir;
    std::optional<std::string> pwd;
    std::string want;
  } cases[] = {
      {"subdirectory", repo + "/sub/deeper", std::nullopt, repo},
      {"root itself", repo, std::nullopt, repo},
      {"nested module ends the walk", repo + "/nested/inner", std::nullopt, repo + "/nested"},
      {"directory named go.mod counts", repo + "/dirmod", std::nullopt, repo + "/dirmod"},
      {"dangling go.mod link does not count", repo + "/dangling/x", std::nullopt, repo},
      {"PWD through a link climbs the link's parents", repo + "/sub", base + "/elsewhere/link", base + "/elsewhere"},
      {"PWD through a linked root", repo + "/sub/deeper", base + "/linked-repo/sub/deeper", base + "/linked-repo"},
      {"PWD kept as written", repo + "/sub", base + "/linked-repo//sub/", base + "/linked-repo"},
      {"PWD naming another directory", repo + "/sub", repo + "/nested", repo},
      {"relative PWD", repo + "/sub", "sub", repo},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedProcessState state({}, tc.dir, tc.pwd);
    auto root = repositoryRoot();
    ASSERT_TRUE(root.has_value()) << root.error().message;
    EXPECT_EQ(*root, tc.want);
  }
}

// The climb passes a, the scratch directory and the temporary directory up to the file system's
// root, so the test needs a machine with no go.mod on that way.
TEST(RepositoryRoot, FailsOutsideAnyModule) {
  OutsideDir outside;
  fs::create_directories(outside.path() + "/a/b");
  ScopedProcessState state({}, outside.path() + "/a/b", outside.path() + "/a/b");
  auto root = repositoryRoot();
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message, "image: cannot find repository go.mod");
}

// The failure messages hold the arguments and the exit status, but neither the root nor what Git
// wrote to standard error.
TEST(GitOutput, TrimsOutputAndHidesGitErrors) {
  GitRepo repo;
  TempDir plain;
  ScopedProcessState state(testing::ReleaseEnvChanges(repo.home()));
  const RunContext ctx;

  auto head = gitOutput(ctx, repo.root(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(*head, repo.Head());

  // The format puts a line break and two blanks before the subject, and a tab and a line break
  // after it. Only "initial" may remain, so both ends are trimmed of all three kinds of white
  // space.
  auto log = gitOutput(ctx, repo.root(), {"log", "--format=%n  %s\t%n", "-1"});
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(*log, "initial");

  // Git exits with 128 on a fatal error and with 129 on wrong usage; both reach the message
  // unchanged.
  struct Case {
    std::string name, root;
    std::vector<std::string> args;
    std::string want;
  } failures[] = {
      {"not a work tree", plain.path(), {"rev-parse", "HEAD"}, "image: git rev-parse HEAD: exit status 128"},
      {"unknown revision", repo.root(), {"describe", "--tags", "--exact-match", "HEAD"},
       "image: git describe --tags --exact-match HEAD: exit status 128"},
      {"bad option", repo.root(), {"status", "--no-such-option"}, "image: git status --no-such-option: exit status 129"},
  };
  for (const Case& tc : failures) {
    SCOPED_TRACE(tc.name);
    auto r = gitOutput(ctx, tc.root, tc.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, tc.want);
  }

  // plain is an empty directory, so no git is found there. The error then comes from the search
  // for the program and has no exit status.
  ScopedProcessState no_git({"PATH=" + plain.path()});
  auto missing = gitOutput(ctx, repo.root(), {"rev-parse", "HEAD"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "image: git rev-parse HEAD: exec: \"git\": executable file not found in $PATH");
}

// The cases share one repository and depend on their order. Files are put back by undo, but a tag
// stays: v1.2.3 from "clean at tag" serves the two cases after it, and the last case deletes it.
TEST(DeriveVersion, FromGitState) {
  GitRepo repo;
  ScopedProcessState state(testing::ReleaseEnvChanges(repo.home()));
  // The ignore file is committed, since left untracked it would make the tree dirty in every case.
  // head is read after this commit for the same repository state.
  WriteFileOrDie(repo.root() + "/.gitignore", "*.log\n");
  repo.Git({"add", ".gitignore"});
  repo.Git({"commit", "-q", "-m", "ignore logs"});
  const std::string head = repo.Head();
  const std::string short_head = head.substr(0, 12);
  const std::string main_go = repo.root() + "/cmd/plinthcove/main.go";
  const std::string original = testing::ReadFileOrDie(main_go);

  // The last field of want is the dirty flag. For the tag v2.dirty it is false: the flag comes
  // from Git's status and not from the ending of the name.
  struct Case {
    std::string name;
    std::function<void()> prepare, undo;
    sourceVersion want;
  } cases[] = {
      {"clean without tag", [] {}, [] {}, {short_head, head, false}},
      {"ignored file stays clean", [&] { WriteFileOrDie(repo.root() + "/build.log", "x"); },
       [&] { fs::remove(repo.root() + "/build.log"); }, {short_head, head, false}},
      {"untracked file without tag", [&] { WriteFileOrDie(repo.root() + "/new.txt", "x"); },
       [&] { fs::remove(repo.root() + "/new.txt"); }, {short_head + ".dirty", head, true}},
      {"clean at tag", [&] { repo.Git({"tag", "v1.2.3"}); }, [] {}, {"v1.2.3", head, false}},
      {"modified file at tag", [&] { WriteFileOrDie(main_go, original + "// changed\n"); },
       [&] { WriteFileOrDie(main_go, original); }, {"v1.2.3.dirty", head, true}},
      {"untracked file at tag", [&] { WriteFileOrDie(repo.root() + "/new.txt", "x"); },
       [&] { fs::remove(repo.root() + "/new.txt"); }, {"v1.2.3.dirty", head, true}},
      {"tag whose name ends in .dirty", [&] { repo.Git({"tag", "-d", "v1.2.3"}), repo.Git({"tag", "v2.dirty"}); },
       [] {}, {"v2.dirty", head, false}},
  };
  // CI variables are ignored when Git answers and the CI's tag is no tag of HEAD.
  ScopedProcessState ci({"GITHUB_SHA=0123456789abcdef0123", "GITHUB_REF_TYPE=tag", "GITHUB_REF_NAME=ci"});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.prepare();
    auto v = deriveVersion(RunContext(), repo.root());
    tc.undo();
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v, tc.want);
  }
}

// With several tags on HEAD, Git chooses one; a CI tag build that names
// another of them gets the tag it names. A `git` on PATH that logs its
// arguments (after "-C <root>") shows which commands ran: the look-up of
// the CI's tag only when CI names a tag other than Git's.
TEST(DeriveVersion, TakesTheCiTagAmongTheTagsOfHead) {
  // The real git must be found before PATH gains the script below. Otherwise REAL_GIT would name
  // the script, which would then run itself without end.
  auto git = LookPath("git");
  ASSERT_TRUE(git.has_value()) << git.error().message;
  TempDir bin;
  const std::string log = bin.Sub("git.log");
  // For "git -C /r rev-parse HEAD" the script keeps /r as root, drops two arguments and logs
  // "rev-parse HEAD". The exec hands over the real Git's output and exit status unchanged.
  WriteFileOrDie(bin.Sub("git"),
                 "#!/bin/sh\n"
                 "root=$2\n"
                 "shift 2\n"
                 "printf '%s\\n' \"$*\" >>\"$GIT_LOG\"\n"
                 "exec \"$REAL_GIT\" -C \"$root\" \"$@\"\n",
                 0755);
  // Which tag the CI names, given the one Git chose.
  using Naming = std::function<std::string(const std::string& chosen)>;
  const auto named = [](std::string name) -> Naming { return [name](const std::string&) { return name; }; };
  // Which of two lightweight tags Git picks is not assumed: whichever it is, this names the other
  // one.
  const Naming other = [](const std::string& chosen) { return chosen == "v1.2.3" ? "v1.2.4" : "v1.2.3"; };
  const Naming other_annotated = [](const std::string& chosen) { return chosen == "v2.0.0" ? "v2.0.1" : "v2.0.0"; };
  const Naming same = [](const std::string& chosen) { return chosen; };
  using Tags = std::vector<std::vector<std::string>>;
  const Tags two_tags = {{"tag", "v1.2.3"}, {"tag", "v1.2.4"}};
  struct Case {
    std::string name;
    Tags tags;  // git commands that tag HEAD
    std::string ref_type;
    Naming ci;
    bool dirty = false;
    // The version from Git's choice and the CI's name; whether the CI's
    // tag is looked up.
    std::function<std::string(const std::string& chosen, const std::string& ci)> want;
    bool looked_up;
  };
  const auto git_choice = [](const std::string& chosen, const std::string&) { return chosen; };
  const auto ci_choice = [](const std::string&, const std::string& ci) { return ci; };
  // In the "^0" case, a look-up of v1.2.3^0 would resolve to HEAD and pass for a tag, so the case
  // demands that none is made. With an annotated tag present, describe prefers it to a lightweight
  // one, so v1.2.3 can only come from the CI.
  const Case cases[] = {
      {"CI names the other tag of HEAD", two_tags, "tag", other, false, ci_choice, true},
      {"CI names Git's choice", two_tags, "tag", same, false, git_choice, false},
      {"CI names a tag of another commit", two_tags, "tag", named("v1.0.0"), false, git_choice, true},
      {"CI names no tag", two_tags, "tag", named("v9.9.9"), false, git_choice, true},
      {"CI names a tag of HEAD in a branch build", two_tags, "branch", other, false, git_choice, false},
      {"CI names an empty tag", two_tags, "tag", named(""), false, git_choice, false},
      {"CI names a revision of Git's choice", two_tags, "tag", [](const std::string& chosen) { return chosen + "^0"; },
       false, git_choice, false},
      {"CI names another annotated tag of HEAD",
       Tags{{"tag", "-a", "-m", "first", "v2.0.0"}, {"tag", "-a", "-m", "second", "v2.0.1"}}, "tag", other_annotated,
       false, ci_choice, true},
      {"CI names a lightweight tag beside an annotated one",
       Tags{{"tag", "v1.2.3"}, {"tag", "-a", "-m", "annotated", "v2.0.0"}}, "tag", named("v1.2.3"), false, ci_choice,
       true},
      {"CI names the other tag of a dirty HEAD", two_tags, "tag", other, true,
       [](const std::string&, const std::string& ci) { return ci + ".dirty"; }, true},
      {"CI names a tag, HEAD has none", {}, "tag", named("v1.0.0"), false, git_choice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    // v1.0.0 is set before the second commit, so it names the parent of HEAD and stands for a tag
    // of another commit.
    repo.Git({"tag", "v1.0.0"});
    WriteFileOrDie(repo.root() + "/.gitignore", "*.log\n");
    repo.Git({"add", ".gitignore"});
    repo.Git({"commit", "-q", "-m", "ignore logs"});
    for (const std::vector<std::string>& tag : c.tags) repo.Git(tag);
    const std::string head = repo.Head();
    // Git's choice among the tags of HEAD, or the short commit without one.
    std::string chosen = head.substr(0, 12);
    if (!c.tags.empty()) {
      // Git's choice is asked with the same command that deriveVersion is expected to run, and
      // pop_back takes off the line break that ends the answer.
      chosen = repo.Git({"describe", "--tags", "--exact-match", "HEAD"});
      chosen.pop_back();
    }
    if (c.dirty) WriteFileOrDie(repo.root() + "/new.txt", "x");
    const std::string ci = c.ci(c.tags.empty() ? "" : chosen);
    ScopedProcessState state(testing::ReleaseEnvChanges(repo.home()));
    // PATH is read here with the first state already applied, and bin goes in front so that the
    // logging script is found before the real git.
    ScopedProcessState ci_state({"PATH=" + bin.path() + ":" + std::string(std::getenv("PATH")), "GIT_LOG=" + log,
                                 "REAL_GIT=" + *git, "GITHUB_SHA=0123456789abcdef0123456789abcdef01234567",
                                 "GITHUB_REF_TYPE=" + c.ref_type, "GITHUB_REF_NAME=" + ci});
    // All cases share the log, so it is emptied just before the call; otherwise it would still
    // hold the commands of the case before.
    WriteFileOrDie(log, "");
    auto v = deriveVersion(RunContext(), repo.root());
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v, (sourceVersion{c.want(chosen, ci), head, c.dirty}));
    // The whole log is compared, so an extra command or another order fails too. The look-up
    // stands between describe and status, and its ^{commit} turns an annotated tag into the commit
    // it points to.
    std::vector<std::string> commands = {"rev-parse HEAD", "describe --tags --exact-match HEAD"};
    if (c.looked_up) commands.push_back("rev-parse --verify --quiet refs/tags/" + ci + "^{commit}");
    commands.push_back("status --porcelain --untracked-files=normal");
    EXPECT_EQ(testing::ReadFileOrDie(log), JoinStrings(commands, "\n") + "\n");
  }
}

// Reading HEAD and its tags does not need the index, but status does. Its failure must end in an
// error, as the tree could be called neither clean nor dirty.
TEST(DeriveVersion, FailsWhenStatusFails) {
  GitRepo repo;
  ScopedProcessState state(testing::ReleaseEnvChanges(repo.home()));
  WriteFileOrDie(repo.root() + "/.git/index", "damaged");
  auto v = deriveVersion(RunContext(), repo.root());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "image: git status --porcelain --untracked-files=normal: exit status 128");
}

// Real Git never prints a short commit; a stand-in `git` on PATH does, and
// fails `describe`, so the commit's length is checked.
TEST(DeriveVersion, RejectsShortCommitWithoutTag) {
  // The script sees "-C <root> rev-parse HEAD", so $3 is the Git command. It answers from any
  // directory, which is why bin itself can serve as the root below.
  TempDir bin;
  WriteFileOrDie(bin.Sub("git"),
                 "#!/bin/sh\n"
                 "case \"$3\" in\n"
                 "  rev-parse) echo '  abc123  '; exit 0 ;;\n"
                 "  *) exit 1 ;;\n"
                 "esac\n",
                 0755);
  ScopedProcessState state({"PATH=" + bin.path() + ":" + std::string(std::getenv("PATH"))});
  auto v = deriveVersion(RunContext(), bin.path());
  ASSERT_FALSE(v.has_value());
  // The message quotes the commit after trimming: six characters, too few for the twelve that an
  // untagged version takes.
  EXPECT_EQ(v.error().message, "image: invalid Git commit \"abc123\"");
}

TEST(DeriveVersion, FallsBackToCiVariables) {
  TempDir home;
  TempDir plain;
  GitRepo repo;
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  // Without want, the case expects the error. The value " 0123456789a \n" has 14 characters but 11
  // after trimming, so it fails only if the length is taken after the trim. The ref type must be
  // exactly "tag", and the dirty flag is false throughout, even for the name " r.dirty ".
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool no_git = false;
    std::optional<sourceVersion> want;
  } cases[] = {
      {"no GITHUB_SHA", {}, false, std::nullopt},
      {"empty GITHUB_SHA", {"GITHUB_SHA="}, false, std::nullopt},
      {"11 characters after trimming", {"GITHUB_SHA= 0123456789a \n"}, false, std::nullopt},
      {"12 characters", {"GITHUB_SHA=0123456789ab"}, false, sourceVersion{"0123456789ab", "0123456789ab", false}},
      {"trimmed before use", {"GITHUB_SHA=  " + sha + "\n"}, false, sourceVersion{sha.substr(0, 12), sha, false}},
      {"tag build", {"GITHUB_SHA=" + sha, "GITHUB_REF_TYPE=tag", "GITHUB_REF_NAME=release-7"}, false,
       sourceVersion{"release-7", sha, false}},
      {"tag name kept untrimmed", {"GITHUB_SHA=" + sha, "GITHUB_REF_TYPE=tag", "GITHUB_REF_NAME= r.dirty "}, false,
       sourceVersion{" r.dirty ", sha, false}},
      {"branch build", {"GITHUB_SHA=" + sha, "GITHUB_REF_TYPE=branch", "GITHUB_REF_NAME=main"}, false,
       sourceVersion{sha.substr(0, 12), sha, false}},
      {"ref type with a capital", {"GITHUB_SHA=" + sha, "GITHUB_REF_TYPE=Tag", "GITHUB_REF_NAME=v1"}, false,
       sourceVersion{sha.substr(0, 12), sha, false}},
      {"ref type with a blank", {"GITHUB_SHA=" + sha, "GITHUB_REF_TYPE=tag ", "GITHUB_REF_NAME=v1"}, false,
       sourceVersion{sha.substr(0, 12), sha, false}},
      {"tag without a name", {"GITHUB_SHA=" + sha, "GITHUB_REF_TYPE=tag", "GITHUB_REF_NAME="}, false,
       sourceVersion{sha.substr(0, 12), sha, false}},
      {"no git program in a Git work tree", {"GITHUB_SHA=" + sha}, true, sourceVersion{sha.substr(0, 12), sha, false}},
      {"no git program, no GITHUB_SHA", {}, true, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case's own variables come after the common ones, so that they have the last word where
    // both set the same name.
    std::vector<std::string> env = testing::ReleaseEnvChanges(home.path());
    env.insert(env.end(), tc.env.begin(), tc.env.end());
    // home holds no git program. The root is then a real work tree, which shows that its .git
    // directory alone does not stop the fallback.
    if (tc.no_git) env.push_back("PATH=" + home.path());
    ScopedProcessState state(env);
    auto v = deriveVersion(RunContext(), tc.no_git ? repo.root() : plain.path());
    if (!tc.want) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message, "image: source has no Git metadata and GITHUB_SHA is unavailable");
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().message;
      EXPECT_EQ(*v, *tc.want);
    }
  }
}

}  // namespace
}  // namespace image
