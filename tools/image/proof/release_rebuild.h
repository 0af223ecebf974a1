// Rebuilding a proved release from source and comparing, and the
// verification summary with which a rebuilder vouches for it.
//
// The rebuild runs the release build itself (`image build-all`, this very
// program) at the release's commit in a temporary clone outside the user's
// repository: a shared clone (`git clone --shared`, which reads the
// repository and writes nothing there) with the repository's tags, checked
// out at the commit. The user's work tree, index, refs, stash and worktrees
// are never written, and the clone goes when the rebuild ends, however it
// ends (an interrupt of the run waits for its removal).
#pragma once

#include <string>
#include <vector>

#include "attest/in_toto_statement.h"
#include "attest/signing_key.h"
#include "base/digest.h"
#include "base/errors.h"
#include "base/run_context.h"
#include "proof/release_proof.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"

namespace image {

/// A binary built again.
struct RebuiltBinary {
  std::string architecture;
  std::string sha256;
};

struct ReleaseRebuild {
  std::string commit;
  std::string go_version;  // the local go's, the release's
  std::vector<RebuiltBinary> binaries;  // in the proof's image order
};

/// Rebuilds the release that `proof` proved, which is `version` (`dirty`
/// when built from a tree with changes), from the repository around the
/// current directory, and compares each binary with the one its image holds.
/// In this order, the first failure ending it, nothing built before the
/// fourth step:
///   1. a dirty release cannot be rebuilt: "the release %q was built from a
///      tree with changes that no commit holds: it cannot be rebuilt";
///   2. the repository (repositoryRoot's errors, after "find the repository
///      to rebuild from: ");
///   3. the local go (`go env GOVERSION` in the repository) must be the Go
///      release of every image: "linux/<arch> was built with %s and the local
///      go is %s: rebuild with %s";
///   4. the clone, checked out at the commit, which the repository must hold
///      ("commit <commit> is not in the repository at <root>: fetch it with
///      its tags (git fetch --tags)"); the version derived there
///      (deriveVersion; again after copying every tag of the repository when
///      it differs) must be `version`: "commit <commit> is version %q here
///      and the release %q: fetch the release's tags (git fetch --tags)";
///   5. `image build-all` there, into the temporary directory ("build-all at
///      <commit>: <failure>: <its output>");
///   6. each binary's SHA-256 (as its receipt states it) the one its image
///      holds: "linux/<arch>: rebuilt binary sha256:<hex> differs from the
///      released sha256:<hex>".
/// The clone's own failures: "clone the repository: %w" and the like.
Result<ReleaseRebuild> RebuildRelease(const RunContext& ctx, const ReleaseProof& proof, const std::string& version,
                                      bool dirty);

/// The verification summary statement (attest/verification_summary.h) of a
/// release that `proof` proved from `ref` and `rebuild` reproduced: its one
/// subject the index (named by `ref`'s repository), verifier `verifier_id`,
/// resourceUri "<repository>@<index digest>", the input attestations every
/// provenance proof.images hold, result "PASSED", the level
/// kRebuildVerifiedLevel, at `time_verified`.
InTotoStatement RebuildSummaryStatement(const ImageReference& ref, const ReleaseProof& proof,
                                        const std::string& verifier_id, const std::string& time_verified);

/// Signs `statement` with `key` in a Sigstore bundle and attaches it to the
/// index of `proof` in `ref`'s repository (AttachReferrer: push access), as
/// publish-oci attaches its statements (the bundle layer titled
/// "index.verification.sigstore.json"). Returns the referrer's digest.
/// Errors: the signature's, "attach the verification summary: %w".
Result<Digest> AttachRebuildSummary(const ImageReference& ref, const ReleaseProof& proof,
                                    const InTotoStatement& statement, const SigningKey& key,
                                    const RegistryClientOptions& options = {});

}  // namespace image
