#include "release/source_version.h"

#include <algorithm>
#include <optional>
#include <string_view>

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

// Whether `name` may name a tag: none of the characters and sequences Git
// refuses in a reference name, which are those of revision expressions
// ("v1~1", "v1^{tree}", "@{0}"), so that the look-up below finds a tag by
// its name or nothing.
bool MayNameTag(std::string_view name) {
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f || std::string_view("~^:?*[\\").find(c) != std::string_view::npos;
  });
}

// The tag a CI tag build names, when it is not `git_tag` (the one Git chose
// among the tags of HEAD) and also names `commit`: with two tags on one
// commit, the build of the tag that was pushed carries that tag.
std::optional<std::string> CiTagOfHead(const RunContext& ctx, const std::string& root, const std::string& git_tag,
                                       const std::string& commit) {
  if (Getenv("GITHUB_REF_TYPE").value_or("") != "tag") return std::nullopt;
  std::string ref_name = Getenv("GITHUB_REF_NAME").value_or("");
  if (ref_name.empty() || ref_name == git_tag || !MayNameTag(ref_name)) return std::nullopt;
  auto tagged = gitOutput(ctx, root, {"rev-parse", "--verify", "--quiet", "refs/tags/" + ref_name + "^{commit}"});
  if (!tagged || *tagged != commit) return std::nullopt;
  return ref_name;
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
  if (auto tag = gitOutput(ctx, root, {"describe", "--tags", "--exact-match", "HEAD"})) {
    v.version = CiTagOfHead(ctx, root, *tag, v.commit).value_or(*tag);
  } else if (v.commit.size() < kShortCommitLength) {
    return Fail("image: invalid Git commit " + Quote(v.commit));
  } else {
    v.version = v.commit.substr(0, kShortCommitLength);
  }
  auto status = gitOutput(ctx, root, {"status", "--porcelain", "--untracked-files=normal"});
  if (!status) return Fail(status.error());
  if (!status->empty()) {
    v.version += ".dirty";
    v.dirty = true;
  }
  return v;
}

}  // namespace image
