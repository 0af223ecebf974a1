#include "proof/release_rebuild.h"

#include <optional>
#include <utility>

#include "attest/sigstore_bundle.h"
#include "attest/verification_summary.h"
#include "base/text.h"
#include "oci/oci_publish.h"
#include "oci/oci_referrer.h"
#include "proof/release_attestations.h"
#include "proof/release_image.h"
#include "release/release_build.h"
#include "release/source_version.h"
#include "sys/file_hash.h"
#include "sys/file_system.h"
#include "sys/process.h"
#include "sys/temporary_file.h"

namespace image {
namespace {

// A directory of the rebuild's own, removed with everything in it when the
// object goes; an interrupt of the run waits for that.
class RebuildDirectory {
 public:
  explicit RebuildDirectory(const RunContext& ctx) : scope_(ctx) {}
  ~RebuildDirectory() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  RebuildDirectory(const RebuildDirectory&) = delete;
  RebuildDirectory& operator=(const RebuildDirectory&) = delete;

  Result<void> Make() {
    if (!scope_.held()) return Fail("make the rebuild's directory: operation canceled");
    auto made = MakeTemporaryDirectory(TemporaryDirectory(), "image-rebuild-");
    if (!made) return Fail(made.error());
    path_ = std::move(*made);
    return Ok();
  }
  const std::string& path() const { return path_; }

 private:
  CleanupScope scope_;  // ended after the removal in the destructor
  std::string path_;
};

// Runs `program args...` in `dir`, standard error with the output; its
// failure after `what` with the output it printed.
Result<std::string> RunIn(const RunContext& ctx, const std::string& dir, const std::string& program,
                          std::vector<std::string> args, const std::string& what) {
  ProcessRequest request;
  request.program = program;
  request.args = std::move(args);
  request.dir = dir;
  request.stderr_mode = StderrMode::kMerge;
  auto run = RunProcess(ctx, request);
  if (!run) return Fail(Wrap(what + ": ", run.error()));
  if (run->failure) {
    const std::string_view output = TrimSpace(run->output);
    return Fail(Wrap(what + ": ", *run->failure).message + (output.empty() ? "" : ": " + std::string(output)));
  }
  return std::string(TrimSpace(run->output));
}

// Restores the current directory when it goes.
class WorkingDirectory {
 public:
  WorkingDirectory() = default;
  ~WorkingDirectory() {
    if (saved_) (void)ChangeDirectory(*saved_);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  Result<void> Enter(const std::string& dir) {
    auto here = Getwd();
    if (!here) return Fail(here.error());
    if (auto entered = ChangeDirectory(dir); !entered) return entered;
    saved_ = std::move(*here);
    return Ok();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

Result<ReleaseRebuild> RebuildRelease(const RunContext& ctx, const ReleaseProof& proof, const std::string& version,
                                      bool dirty) {
  const std::string& commit = proof.commit;
  if (dirty) {
    return Fail("the release " + Quote(version) +
                " was built from a tree with changes that no commit holds: it cannot be rebuilt");
  }
  auto root = repositoryRoot();
  if (!root) return Fail(Wrap("find the repository to rebuild from: ", root.error()));
  if (!RunIn(ctx, *root, "git", {"-C", *root, "cat-file", "-e", commit + "^{commit}"}, "git cat-file")) {
    return Fail("commit " + commit + " is not in the repository at " + *root +
                ": fetch it with its tags (git fetch --tags)");
  }
  auto go_version = RunIn(ctx, *root, "go", {"env", "GOVERSION"}, "go env GOVERSION");
  if (!go_version) return Fail(go_version.error());
  for (const ProvedImage& image : proof.images) {
    if (image.go_version == *go_version) continue;
    return Fail("linux/" + image.architecture + " was built with " + image.go_version + " and the local go is " +
                *go_version + ": rebuild with " + image.go_version);
  }

  RebuildDirectory work(ctx);
  if (auto made = work.Make(); !made) return Fail(made.error());
  const std::string source = work.path() + "/source";
  const std::string output = work.path() + "/out";
  // Reads the repository, writes only the clone: its objects are borrowed.
  if (auto cloned = RunIn(ctx, *root, "git", {"clone", "--quiet", "--shared", "--no-checkout", *root, source},
                          "clone the repository");
      !cloned) {
    return Fail(cloned.error());
  }
  if (auto fetched = RunIn(ctx, source, "git", {"fetch", "--quiet", "--no-tags", *root, "+refs/tags/*:refs/tags/*"},
                           "copy the repository's tags");
      !fetched) {
    return Fail(fetched.error());
  }
  if (auto checked_out = RunIn(ctx, source, "git",
                               {"-c", "advice.detachedHead=false", "checkout", "--quiet", "--detach", commit},
                               "check out " + commit);
      !checked_out) {
    return Fail(checked_out.error());
  }
  auto derived = deriveVersion(ctx, source);
  if (!derived) return Fail(derived.error());
  if (derived->version != version) {
    return Fail("commit " + commit + " is version " + Quote(derived->version) + " here and the release " +
                Quote(version) + ": fetch the release's tags (git fetch --tags)");
  }

  // The release build itself, in the clone.
  {
    WorkingDirectory in_clone;
    if (auto entered = in_clone.Enter(source); !entered) return Fail(entered.error());
    if (auto built = ReleaseAllTargets(ctx, output, false, [](const BinaryReceipt&) {}); !built) {
      return Fail(Wrap("build-all at " + commit + ": ", built.error()));
    }
  }

  ReleaseRebuild rebuild{commit, *go_version, {}};
  for (const ProvedImage& image : proof.images) {
    const std::string binary = output + "/" + ReleaseBinaryName(image.architecture);
    auto hex = Sha256File(binary);
    if (!hex) return Fail(hex.error());
    if (*hex != image.binary_sha256) {
      return Fail("linux/" + image.architecture + ": rebuilt binary sha256:" + *hex + " differs from the released sha256:" +
                  image.binary_sha256);
    }
    rebuild.binaries.push_back({image.architecture, *hex});
  }
  return rebuild;
}

InTotoStatement RebuildSummaryStatement(const ImageReference& ref, const ReleaseProof& proof,
                                        const std::string& verifier_id, const std::string& time_verified) {
  const std::string repository = RepositoryName(ref);
  VerificationSummary summary;
  summary.verifier_id = verifier_id;
  summary.verifier_version = std::string(kReleaseToolVersion);
  summary.time_verified = time_verified;
  summary.resource_uri = repository + "@" + proof.index.String();
  summary.policy_uri = std::string(kRebuildPolicyUri);
  for (const ProvedImage& image : proof.images) {
    for (const ProvedProvenance& provenance : image.provenances) {
      summary.inputs.push_back({repository + "@" + provenance.referrer.String(), provenance.bundle.hex});
    }
  }
  summary.result = std::string(kVerificationPassed);
  summary.levels = {std::string(kRebuildVerifiedLevel)};
  return InTotoStatement{{{repository, proof.index.hex}},
                         std::string(kVerificationSummaryType),
                         EncodeVerificationSummary(summary)};
}

Result<Digest> AttachRebuildSummary(const ImageReference& ref, const ReleaseProof& proof,
                                    const InTotoStatement& statement, const SigningKey& key,
                                    const RegistryClientOptions& options) {
  auto bundle = SignStatementBundle(statement, key);
  if (!bundle) return Fail(bundle.error());
  Descriptor subject;
  subject.mediaType = proof.index_media_type;
  subject.digest = proof.index;
  subject.size = proof.index_size;
  const ReferrerArtifact artifact = MakeBundleReferrer(EncodeSigstoreBundle(*bundle), statement.predicateType,
                                                       "index.verification.sigstore.json", subject);
  auto attached = AttachReferrer(ref, artifact, options);
  if (!attached) return Fail(Wrap("attach the verification summary: ", attached.error()));
  return attached;
}

}  // namespace image
