/*
 * Builds a proved release a second time and compares it with what was published, then turns a
 * match into a signed statement on the index. RebuildRelease does its work in a temporary
 * directory that holds both the clone and the build output, and checks the Go version, the commit
 * and the derived version before it builds. The rebuilt hashes are compared with those in the
 * ReleaseProof, which also supplies the digests that RebuildSummaryStatement names.
 * AttachRebuildSummary signs the statement and pushes it as a referrer of the index.
 */
#include "proof/release_rebuild.h"

#include <optional>
#include <thread>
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
    // path_ stays empty when Make failed or never ran, so nothing is removed then. A destructor
    // has no way to report a failed removal, so the result is dropped.
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  // A copy would remove the same directory a second time, perhaps while the other object still
  // uses it.
  RebuildDirectory(const RebuildDirectory&) = delete;
  RebuildDirectory& operator=(const RebuildDirectory&) = delete;

  // To be called once, before path() is used: a second call would replace path_ and leave the
  // first directory behind.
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
  // git prints its complaints to standard error; merged, they reach the failure message below.
  request.stderr_mode = StderrMode::kMerge;
  auto run = RunProcess(ctx, request);
  if (!run) return Fail(Wrap(what + ": ", run.error()));
  // Two kinds of failure are told apart: above, RunProcess gave no result at all; here it did,
  // with a failure and perhaps output. The message is then "<what>: <failure>: <output>", without
  // the last part when the output is blank.
  if (run->failure) {
    const std::string_view output = TrimSpace(run->output);
    return Fail(Wrap(what + ": ", *run->failure).message + (output.empty() ? "" : ": " + std::string(output)));
  }
  // Trimmed because callers compare the text: "go env GOVERSION" ends its answer with a newline,
  // which would make every version differ.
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

  // The current directory belongs to the whole process, so relative paths in other threads change
  // meaning too while this object lives. saved_ is set only after the change succeeded, so a
  // failed Enter leaves nothing to restore.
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
  RebuildDirectory work(ctx);
  if (auto made = work.Make(); !made) return Fail(made.error());
  const std::string source = work.path() + "/source";
  const std::string output = work.path() + "/out";

  // The local go is asked while the clone is made; nothing is built before
  // its answer is checked.
  std::optional<Result<std::string>> go_version;
  // The thread writes go_version, which may be read only after the join. It is declared after root
  // and go_version, so on an early return it is joined before they are destroyed.
  std::jthread asking_go([&] { go_version.emplace(RunIn(ctx, *root, "go", {"env", "GOVERSION"}, "go env GOVERSION")); });
  // Reads the repository, writes only the clone: its objects are borrowed.
  // A release of a tag is cloned at the tag, anything else at the commit.
  Result<std::string> cloned = RunIn(ctx, *root, "git",
                                     {"clone", "--quiet", "--shared", "--branch", version, *root, source},
                                     "clone the repository");
  // Says whether the clone still has to be put at the commit; a clone made with --branch already
  // has a work tree.
  bool at_commit = false;
  if (!cloned) {
    (void)RemoveAll(source);
    // Without a checkout, since the work tree wanted is the commit's and not that of the
    // repository's current branch.
    cloned = RunIn(ctx, *root, "git", {"clone", "--quiet", "--shared", "--no-checkout", *root, source},
                   "clone the repository");
    at_commit = true;
  }
  asking_go.join();
  // Looked at before the clone's result, so that with both failing the Go version is the error
  // reported.
  if (!*go_version) return Fail(go_version->error());
  // The names must be equal to the letter, for each image: a patch release apart is already a
  // refusal, as another compiler can give other bytes.
  for (const ProvedImage& image : proof.images) {
    if (image.go_version == **go_version) continue;
    return Fail("linux/" + image.architecture + " was built with " + image.go_version + " and the local go is " +
                **go_version + ": rebuild with " + image.go_version);
  }
  if (!cloned) return Fail(cloned.error());
  auto derived = deriveVersion(ctx, source);
  if (!derived) return Fail(derived.error());
  // A tag of the version's name here may name another commit.
  if (!at_commit && derived->commit != commit) at_commit = true;
  if (at_commit) {
    if (auto checked_out = RunIn(ctx, source, "git",
                                 {"-c", "advice.detachedHead=false", "checkout", "--quiet", "--detach", commit},
                                 "check out " + commit);
        !checked_out) {
      // Tells a commit the repository lacks, which fetching can cure, from another checkout
      // failure, whose own message is returned. Asking the user's repository is enough because the
      // clone borrows its objects; "^{commit}" also refuses an object that is no commit.
      if (!RunIn(ctx, *root, "git", {"cat-file", "-e", commit + "^{commit}"}, "git cat-file")) {
        return Fail("commit " + commit + " is not in the repository at " + *root +
                    ": fetch it with its tags (git fetch --tags)");
      }
      return Fail(checked_out.error());
    }
    // HEAD has moved, so the version derived before no longer describes the work tree.
    derived = deriveVersion(ctx, source);
    if (!derived) return Fail(derived.error());
  }
  if (derived->version != version) {
    // The clone has the tags of the branches; a tag on a commit no branch
    // holds comes only when asked for.
    if (auto fetched = RunIn(ctx, source, "git", {"fetch", "--quiet", "--no-tags", *root, "+refs/tags/*:refs/tags/*"},
                             "copy the repository's tags");
        !fetched) {
      return Fail(fetched.error());
    }
    // Only tags were added and HEAD stayed where it was, so a different answer now comes from the
    // tags alone.
    derived = deriveVersion(ctx, source);
    if (!derived) return Fail(derived.error());
  }
  if (derived->version != version) {
    return Fail("commit " + commit + " is version " + Quote(derived->version) + " here and the release " +
                Quote(version) + ": fetch the release's tags (git fetch --tags)");
  }

  // The release build itself, in the clone, of the version just derived
  // there; each receipt states the SHA-256 of the binary it stored, which
  // static verification computed.
  std::vector<BinaryReceipt> receipts;
  {
    // The build call is given an output directory but no source directory, hence the change into
    // the clone. The block ends the change before the comparison, while receipts outlives it.
    WorkingDirectory in_clone;
    if (auto entered = in_clone.Enter(source); !entered) return Fail(entered.error());
    auto built = ReleaseTargetsOfVersion(ctx, output, derived->version);
    if (!built) return Fail(Wrap("build-all at " + commit + ": ", built.error()));
    receipts = std::move(*built);
  }

  ReleaseRebuild rebuild{commit, **go_version, {}};
  // Walks the proof's images, not the receipts, so the result keeps the index's order and a
  // receipt for another architecture is ignored.
  for (const ProvedImage& image : proof.images) {
    const BinaryReceipt* built = nullptr;
    for (const BinaryReceipt& receipt : receipts) {
      if (receipt.GOARCH == image.architecture) built = &receipt;
    }
    if (built == nullptr) return Fail("build-all at " + commit + " built no linux/" + image.architecture + " binary");
    // The first difference ends the rebuild, so a returned ReleaseRebuild means that every image
    // of the proof matched.
    if (built->SHA256 != image.binary_sha256) {
      return Fail("linux/" + image.architecture + ": rebuilt binary sha256:" + built->SHA256 +
                  " differs from the released sha256:" + image.binary_sha256);
    }
    rebuild.binaries.push_back({image.architecture, built->SHA256});
  }
  return rebuild;
}

// Performs no check of its own and states a pass in any case: call it only after RebuildRelease
// succeeded for this same proof.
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
      // The two values name different objects: the URI holds the digest of the referrer manifest,
      // the digest field that of the bundle it attaches. Two images with one provenance each give
      // two inputs; a proof made without a key gives none.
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
  // Signed before any request, so a signing failure leaves the registry untouched.
  auto bundle = SignStatementBundle(statement, key);
  if (!bundle) return Fail(bundle.error());
  Descriptor subject;
  // The subject repeats the index as VerifyRelease recorded it, with the media type as served and
  // its size, so the proof must be a completed one.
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
