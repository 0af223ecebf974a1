/*
 * Finds the repository root and derives the version, commit and dirty flag that BuildReleaseTarget
 * links into a binary and compares between the targets of a release. repositoryRoot climbs from
 * CurrentDirectory to a go.mod, and deriveVersion asks Git there through gitOutput. When Git names
 * no commit, CI variables take its place and dirty stays false.
 */
#include "release/source_version.h"

#include "base/paths.h"
#include "base/text.h"
#include "sys/file_system.h"
#include "sys/process.h"

namespace image {
namespace {

constexpr size_t kShortCommitLength = 12;

Result<sourceVersion> FromCiEnvironment() {
  std::string sha(TrimSpace(Getenv("GITHUB_SHA").value_or("")));
  if (sha.size() < kShortCommitLength) {
    return Fail("image: source has no Git metadata and GITHUB_SHA is unavailable");
  }
  sourceVersion v;
  std::string ref_name = Getenv("GITHUB_REF_NAME").value_or("");
  if (Getenv("GITHUB_REF_TYPE").value_or("") == "tag" && !ref_name.empty()) {
    v.version = ref_name;
  } else {
    v.version = sha.substr(0, kShortCommitLength);
  }
  v.commit = sha;
  return v;
}

}  // namespace

Result<std::string> CurrentDirectory() {
  std::optional<std::string> pwd = Getenv("PWD");
  if (pwd && !pwd->empty() && (*pwd)[0] == '/') {
    // PWD can be stale, so it counts only while it still leads to the same inode as ".".
    // Preferring it keeps symbolic links in the path that getcwd would resolve.
    auto named = Stat(*pwd);
    auto dot = Stat(".");
    if (named && dot && named->dev == dot->dev && named->ino == dot->ino) return *pwd;
  }
  return Getwd();
}

Result<std::string> repositoryRoot() {
  auto cwd = CurrentDirectory();
  if (!cwd) return Fail(cwd.error());
  std::string candidate = *cwd;
  for (;;) {
    if (Stat(JoinPath({candidate, "go.mod"}))) return candidate;
    std::string parent = DirPart(candidate);
    // The climb ends where DirPart no longer shortens the path: /a/b, /a, /, then this error.
    if (parent == candidate) return Fail("image: cannot find repository go.mod");
    candidate = std::move(parent);
  }
}

Result<std::string> gitOutput(const RunContext& ctx, const std::string& root,
                              const std::vector<std::string>& args) {
  ProcessRequest request;
  request.program = "git";
  request.args = {"-C", root};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.stderr_mode = StderrMode::kDiscard;
  const std::string context = "image: git " + JoinStrings(args, " ") + ": ";
  auto run = RunProcess(ctx, request);
  if (!run) return Fail(Wrap(context, run.error()));
  if (run->failure) return Fail(Wrap(context, *run->failure));
  return std::string(TrimSpace(run->output));
}

Result<sourceVersion> deriveVersion(const RunContext& ctx, const std::string& root) {
  auto commit = gitOutput(ctx, root, {"rev-parse", "HEAD"});
  if (!commit) return FromCiEnvironment();

  sourceVersion v;
  v.commit = *commit;
  // A failed describe is no error: HEAD without an exact tag is named by its commit, cut to 12
  // characters.
  if (auto tag = gitOutput(ctx, root, {"describe", "--tags", "--exact-match", "HEAD"})) {
    v.version = *tag;
  } else if (v.commit.size() < kShortCommitLength) {
    return Fail("image: invalid Git commit " + Quote(v.commit));
  } else {
    v.version = v.commit.substr(0, kShortCommitLength);
  }
  auto status = gitOutput(ctx, root, {"status", "--porcelain", "--untracked-files=normal"});
  if (!status) return Fail(status.error());
  // Porcelain output is empty for an unchanged tree. Untracked files count as changes but ignored
  // ones do not, so one stray file turns v1.2.0 into v1.2.0.dirty.
  if (!status->empty()) {
    v.version += ".dirty";
    v.dirty = true;
  }
  return v;
}

}  // namespace image
