/*
 * Reads the signed statements attached to a release's images and compares them with what the
 * images and binaries contain, failing with the first disagreement that counts.
 * ReadSignedStatements is the shared first step: it lists a subject's referrers, verifies the
 * bundles that name the given key and keeps the statements of the requested types. The callers
 * then check the subjects, decode the predicates and compare them. Platform statements take two
 * calls: ReadSignedPlatformStatements ties them to a manifest and a binary, and
 * CheckPlatformStatements compares the facts it returned with the expected ones. Results pass
 * through the returned structs, and faults gain a label naming their referrer.
 */
#include "proof/attestation_check.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "attest/in_toto_statement.h"
#include "attest/module_purl.h"
#include "attest/sigstore_bundle.h"
#include "attest/verification_summary.h"
#include "base/text.h"
#include "oci/oci_referrer.h"
#include "oci/oci_source.h"
#include "release/binary_verification.h"

namespace image {
namespace {

// A statement that the key signed, the referrer that attaches it and the
// digest of its bundle.
struct SignedStatement {
  Digest referrer;
  // Taken over the fetched bundle bytes. SummaryFault matches a summary's input attestations
  // against bundle digests, not against referrer digests.
  Digest bundle;
  InTotoStatement statement;
};

// Prefix that tells the reader of an error which referrer it concerns; the trailing ": " lets the
// callers put the fault directly behind it.
std::string ReferrerLabel(const Digest& referrer) { return "referrer " + referrer.String() + ": "; }

std::string KeyPhrase(const PublicKey& key) {
  return "the " + std::string(KeyTypeName(key.type())) + " key " + key.Hint();
}

bool Contains(std::span<const std::string_view> types, std::string_view type) {
  for (std::string_view t : types) {
    if (t == type) return true;
  }
  return false;
}

// The statements of `types` that `key` signed among a subject's referrers,
// in the order listed, and the hints of the other keys that signed bundles
// of those types there, each once, in the order met.
struct FoundStatements {
  std::vector<SignedStatement> statements;
  // Filled only from bundles that decode and are not ruled out by their annotation, so the list
  // may leave out keys that signed other types.
  std::vector<std::string> other_hints;
  // Set once the hint matches, before verification and before the signed type is known. It can
  // therefore be true while `statements` is empty, when the key signed only statements of other
  // types.
  bool own_bundle = false;  // a bundle that names the key is there
};

// "no <what> signed by the <type> key <hint> among its referrers", and then
// which other keys signed the bundles there (by their hints), or that no key
// did.
std::string NoneSigned(std::string_view what, const PublicKey& key, const FoundStatements& found) {
  std::string message = "no " + std::string(what) + " signed by " + KeyPhrase(key) + " among its referrers";
  if (!found.other_hints.empty()) {
    return message + ", whose bundles are signed by the keys " + JoinStrings(found.other_hints, ", ");
  }
  // Without other hints there are two endings: if the key did sign some bundle here, just of
  // another type, the message stops, because "nor by any other key" would suggest that no signed
  // bundle was found.
  return found.own_bundle ? message : message + ", nor by any other key";
}

// The statements of `types` that `key` signed among `subject`'s referrers
// (see the header for which referrers count).
Result<FoundStatements> ReadSignedStatements(ReleaseSource& source, const Digest& subject,
                                             const PublicKey& key, std::span<const std::string_view> types) {
  auto listing = source.ListReferrers(subject, kSigstoreBundleMediaType);
  if (!listing) return Fail(Wrap("list referrers: ", listing.error()));
  // Bundles are sorted by hint first, which is cheap; the hint proves nothing by itself, so a
  // match still has to pass VerifyStatementBundle.
  const std::string hint = key.Hint();
  FoundStatements found;
  std::vector<SignedStatement>& signed_statements = found.statements;
  for (const Descriptor& referrer : listing->referrers) {
    // The annotation serves only to avoid fetching bundles of other types. A missing or empty one
    // rules nothing out, so such a referrer is fetched and judged by its contents.
    auto annotation = referrer.annotations.find(std::string(kBundlePredicateTypeAnnotation));
    if (annotation != referrer.annotations.end() && !annotation->second.empty() &&
        !Contains(types, annotation->second)) {
      continue;
    }
    const std::string label = ReferrerLabel(referrer.digest);
    auto bytes = FetchReferrerBundle(source, referrer.digest);
    // A failed fetch ends the whole read, unlike a bundle that does not decode: the bytes that
    // could not be read might be a statement of this key that contradicts the release.
    if (!bytes) return Fail(Wrap(label, bytes.error()));
    auto bundle = DecodeSigstoreBundle(*bytes);
    if (!bundle) continue;
    if (bundle->hint != hint) {
      std::vector<std::string>& others = found.other_hints;
      // A linear search instead of a set keeps the hints in listing order, which the error message
      // shows.
      if (std::find(others.begin(), others.end(), bundle->hint) == others.end()) others.push_back(bundle->hint);
      continue;
    }
    found.own_bundle = true;
    auto statement = VerifyStatementBundle(*bundle, key);
    // Skipping here would hide a broken bundle that claims this key behind a good one, so a failed
    // verification is an error for the whole subject.
    if (!statement) return Fail(Wrap(label, statement.error()));
    // The type inside the verified statement decides, since the annotation lies outside the
    // signature. An unannotated bundle of another type gets this far and is dropped without an
    // error.
    if (!Contains(types, statement->predicateType)) continue;
    signed_statements.push_back({referrer.digest, ComputeSha256Digest(*bytes), std::move(*statement)});
  }
  return found;
}

// The first fault of `subject`, the statement's subject `number` (from 1),
// against the sha256 `want` of `what` ("manifest", "binary", "index").
Result<void> CheckSubject(std::string_view kind, const StatementSubject& subject, size_t number,
                          std::string_view want, std::string_view what) {
  // An exact text comparison of hex digests without the "sha256:" prefix. The subject's name is
  // not checked and appears only in the message.
  if (subject.sha256 == want) return Ok();
  return Fail(std::string(kind) + " statement subject " + std::to_string(number) + " (" + Quote(subject.name) +
              ") has sha256 " + subject.sha256 + ", not the " + std::string(what) + "'s " + std::string(want));
}

// The subjects of a platform statement of `kind`: the manifest, then the binary.
Result<void> CheckPlatformSubjects(std::string_view kind, const InTotoStatement& statement, const Digest& manifest,
                                   std::string_view binary_sha256) {
  // The count must be checked first, as both elements are indexed below. Order matters too: a
  // statement naming the binary first and the manifest second fails on subject 1.
  if (statement.subject.size() != 2) {
    return Fail(std::string(kind) + " statement has " + std::to_string(statement.subject.size()) +
                " subjects, want 2: the manifest and the binary");
  }
  if (auto checked = CheckSubject(kind, statement.subject[0], 1, manifest.hex, "manifest"); !checked) return checked;
  return CheckSubject(kind, statement.subject[1], 2, binary_sha256, "binary");
}

// "<quoted got> does not match <quoted want>" checks of one text.
Result<void> CheckSame(std::string_view what, std::string_view got, std::string_view want,
                       std::string_view whose = {}) {
  if (got == want) return Ok();
  std::string message = std::string(what) + " " + Quote(got) + " does not match ";
  if (whose.empty()) return Fail(message + Quote(want));
  // `whose` is joined directly to the quoted value, so callers pass it with its own trailing
  // blank, as in "the binary's ".
  return Fail(message + std::string(whose) + Quote(want));
}

std::string BoolText(bool value) { return value ? "true" : "false"; }

std::string DescribeModule(const ProvenanceModule& module) {
  std::string text = module.uri;
  if (!module.goModuleSum.empty()) text += " " + module.goModuleSum;
  if (!module.goModuleReplaces.empty()) text += " replacing " + module.goModuleReplaces;
  return text;
}

std::string DescribeComponent(const SbomComponent& component) {
  std::string text = component.name;
  if (!component.version.empty()) text += "@" + component.version;
  if (!component.purl.empty()) text += " " + component.purl;
  return text;
}

// Two module lists of `kind` ("provenance", "SBOM"), module by module.
template <class Module, class Describe>
Result<void> CheckModules(std::string_view kind, const std::vector<Module>& got, const std::vector<Module>& want,
                          Describe describe) {
  // Runs to the end of the longer list, so a surplus on either side is reported; two empty lists
  // agree. Comparison is by position: with got [a, b] and want [a, c, b], the second round reports
  // that module 2 is b where c is expected, not that c is absent.
  for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
    if (i >= want.size()) {
      return Fail(std::string(kind) + " lists module " + Quote(describe(got[i])) +
                  ", which the binary's build information does not name");
    }
    // The loop condition guarantees that `want` still has an element here, just as the check above
    // may index `got`.
    if (i >= got.size()) {
      return Fail(std::string(kind) + " does not list module " + Quote(describe(want[i])) +
                  " of the binary's build information");
    }
    if (got[i] == want[i]) continue;
    return Fail(std::string(kind) + " module " + std::to_string(i + 1) + " is " + Quote(describe(got[i])) +
                ", the binary's build information names " + Quote(describe(want[i])));
  }
  return Ok();
}

// The build flags that EncodeSlsaProvenance records for `build`.
std::vector<std::string> BuildFlags(const BuildInformation& build) {
  std::vector<std::string> flags;
  for (const auto& [key, value] : build.settings) {
    // Keeps settings such as "-tags" as "-tags=value" and leaves out those without a dash, such as
    // CGO_ENABLED or vcs.revision. The order of the settings is kept because CheckProvenance
    // compares the lists as vectors.
    if (key.starts_with("-")) flags.push_back(key + "=" + value);
  }
  return flags;
}

// Compares one provenance with three sources in turn: the release's expected values, the binary's
// own build information and stamp, and last the index statement's identity. `expected.binary` must
// be set, as it is dereferenced unconditionally; only `identity` may be null.
Result<void> CheckProvenance(const ProvenanceFacts& facts, const PlatformExpectation& expected) {
  const VerifiedBinary& verified = expected.binary->verified;
  const BuildInformation& build = expected.binary->build;
  const ReleaseStamp& stamp = verified.stamp;
  if (auto same = CheckSame("provenance commit", facts.commit, expected.commit); !same) return same;
  // A binary without this setting is not a fault; the commit is then held only against the
  // release's and, if there is one, the stamp.
  if (std::optional<std::string> revision = BuildSetting(build, "vcs.revision")) {
    if (auto same = CheckSame("provenance commit", facts.commit, *revision, "the binary's vcs.revision "); !same) {
      return same;
    }
  }
  if (stamp.commit && facts.commit != *stamp.commit) {
    return Fail("provenance commit " + Quote(facts.commit) + " does not match " + Quote(*stamp.commit) +
                " stamped in the binary");
  }
  if (auto same = CheckSame("provenance version", facts.version, expected.version); !same) return same;
  if (stamp.version && facts.version != *stamp.version) {
    return Fail("provenance version " + Quote(facts.version) + " does not match " + Quote(*stamp.version) +
                " stamped in the binary");
  }
  // Skipped when the setting is absent. When present, only the exact text "true" means dirty; any
  // other value requires `facts.dirty` to be false.
  if (std::optional<std::string> modified = BuildSetting(build, "vcs.modified");
      modified && (*modified == "true") != facts.dirty) {
    return Fail("provenance dirty is " + BoolText(facts.dirty) + ", the binary's vcs.modified is " + *modified);
  }
  // The expectation carries the bare architecture, so "amd64" is compared as "linux/amd64".
  const std::string platform = "linux/" + expected.architecture;
  if (facts.platform != platform) return Fail("provenance platform " + Quote(facts.platform) + " is not " + Quote(platform));
  if (auto same = CheckSame("provenance Go version", facts.goVersion, build.goVersion, "the binary's "); !same) {
    return same;
  }
  // A missing CGO_ENABLED compares unequal to "1" and so counts as false; a provenance that states
  // cgo then fails.
  const bool cgo = BuildSetting(build, "CGO_ENABLED") == "1";
  if (facts.cgo != cgo) {
    return Fail("provenance cgo is " + BoolText(facts.cgo) + ", the binary's build information says " + BoolText(cgo));
  }
  const std::vector<std::string> flags = BuildFlags(build);
  if (facts.buildFlags != flags) {
    return Fail("provenance build flags " + Quote(JoinStrings(facts.buildFlags, " ")) + " do not match the binary's " +
                Quote(JoinStrings(flags, " ")));
  }
  // The wanted list is derived from the binary's build information by ProvenanceModules, so the
  // provenance must have the same modules in the same order.
  if (auto modules = CheckModules("provenance", facts.modules, ProvenanceModules(build), DescribeModule); !modules) {
    return modules;
  }
  if (expected.identity == nullptr) return Ok();
  // The values are given by position and must follow the member order of ReleaseIdentity. The
  // stated identity goes first to IdentityFields, which makes it the `got` side and the index
  // statement's the `want` side.
  const ReleaseIdentity stated{facts.version, facts.repository, facts.ref, facts.commit, facts.dirty, facts.builder_id};
  for (const IdentityField& field : IdentityFields(stated, *expected.identity)) {
    if (field.got == field.want) continue;
    return Fail("provenance " + std::string(field.name) + " " + field.got + " does not match the index statement's " +
                field.want);
  }
  return Ok();
}

Result<void> CheckSbom(const SbomModules& modules, const BuildInformation& build) {
  // Only the application's name is held against the main module's path; its version and purl are
  // not compared here.
  if (modules.application.name != build.mainModule.path) {
    return Fail("SBOM application " + Quote(modules.application.name) + " is not the binary's main module " +
                Quote(build.mainModule.path));
  }
  return CheckModules("SBOM", modules.components, SbomComponents(build), DescribeComponent);
}

Result<void> CheckIndexPlatforms(const ReleaseIndexPredicate& predicate, const std::vector<IndexPlatform>& platforms) {
  const std::vector<IndexPlatform>& got = predicate.platforms;
  // Equal counts make the shared index below valid for both lists. The lists are compared in
  // order, so the same platforms listed differently are a mismatch.
  if (got.size() != platforms.size()) {
    return Fail("index statement lists " + std::to_string(got.size()) + " platforms, the index " +
                std::to_string(platforms.size()));
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == platforms[i]) continue;
    return Fail("index statement platform " + std::to_string(i + 1) + " is " +
                Quote(got[i].platform + " " + got[i].digest) + ", the index names " +
                Quote(platforms[i].platform + " " + platforms[i].digest));
  }
  return Ok();
}

// The first fault of the summary `statement` about `index` against the
// release's provenances, or "" when it vouches for the release.
std::string SummaryFault(const InTotoStatement& statement, const Digest& index,
                         const std::vector<PlatformProvenanceBundles>& provenances) {
  if (statement.subject.size() != 1) {
    return "verification summary has " + std::to_string(statement.subject.size()) + " subjects, want 1: the index";
  }
  if (auto checked = CheckSubject("verification summary", statement.subject[0], 1, index.hex, "index"); !checked) {
    return checked.error().message;
  }
  auto summary = DecodeVerificationSummary(statement.predicate);
  if (!summary) return summary.error().message;
  if (summary->result != kVerificationPassed) {
    return "verification summary result is " + Quote(summary->result) + ", not \"PASSED\"";
  }
  // Only the end of the URI is checked, so any repository name may stand before "@" and the full
  // index digest.
  if (!summary->resource_uri.ends_with("@" + index.String())) {
    return "verification summary is about " + Quote(summary->resource_uri) + ", not the index " + index.String();
  }
  // One flag per platform, set when some input names one of its bundles. With amd64 having bundles
  // A and B and arm64 having C, inputs A and C pass, A alone leaves arm64 uncovered, and A, C, D
  // fails on input 3.
  std::vector<bool> covered(provenances.size(), false);
  for (size_t n = 0; n < summary->inputs.size(); ++n) {
    const VerificationInput& input = summary->inputs[n];
    bool known = false;
    for (size_t p = 0; p < provenances.size(); ++p) {
      for (const Digest& bundle : provenances[p].bundles) {
        if (bundle.hex != input.sha256) continue;
        known = true;
        // The search goes on after a match, so a bundle digest listed under several platforms
        // covers each of them.
        covered[p] = true;
      }
    }
    if (!known) {
      return "verification summary input attestation " + std::to_string(n + 1) + " (" + Quote(input.uri) +
             ") sha256:" + input.sha256 + " is no provenance of this release";
    }
  }
  for (size_t p = 0; p < provenances.size(); ++p) {
    if (!covered[p]) return "verification summary names no provenance of " + provenances[p].platform;
  }
  return {};
}

}  // namespace

// One summary that holds is enough, so faults in others are tolerated. This does not extend to
// ReadSignedStatements: a bundle naming the rebuilder's key that fails to verify still ends the
// check.
Result<void> CheckVerificationSummary(ReleaseSource& source, const Digest& index,
                                      const std::vector<PlatformProvenanceBundles>& provenances,
                                      const PublicKey& rebuilder) {
  static constexpr std::string_view kTypes[] = {kVerificationSummaryType};
  auto found = ReadSignedStatements(source, index, rebuilder, kTypes);
  if (!found) return Fail(found.error());
  std::optional<std::string> first_fault;
  for (const SignedStatement& s : found->statements) {
    const std::string fault = SummaryFault(s.statement, index, provenances);
    if (fault.empty()) return Ok();
    // Later faults are dropped, so the reported one follows the listing order.
    if (!first_fault) first_fault = ReferrerLabel(s.referrer) + fault;
  }
  if (first_fault) return Fail(*first_fault);
  // Reached only when no summary signed by this key was found; had one been found, it would have
  // returned success or left a fault.
  return Fail(NoneSigned("verification summary", rebuilder, *found));
}

Result<SignedPlatformStatements> ReadSignedPlatformStatements(ReleaseSource& source,                                                               const Digest& manifest, std::string_view binary_sha256,
                                                              const PublicKey& key) {
  static constexpr std::string_view kTypes[] = {kCycloneDxPredicateType, kSlsaProvenanceType};
  auto found = ReadSignedStatements(source, manifest, key, kTypes);
  if (!found) return Fail(found.error());
  SignedPlatformStatements statements;
  for (SignedStatement& s : found->statements) {
    const std::string label = ReferrerLabel(s.referrer);
    // ReadSignedStatements lets through only the two types in `kTypes`, so whatever is not an SBOM
    // here is a provenance.
    const bool sbom = s.statement.predicateType == kCycloneDxPredicateType;
    // Subjects come before decoding, so a statement about some other image is reported as that and
    // not as a predicate fault.
    if (auto subjects = CheckPlatformSubjects(sbom ? "SBOM" : "provenance", s.statement, manifest, binary_sha256);
        !subjects) {
      return Fail(Wrap(label, subjects.error()));
    }
    if (sbom) {
      auto modules = DecodeSbomModules(s.statement.predicate);
      if (!modules) return Fail(Wrap(label, modules.error()));
      statements.sboms.push_back({s.referrer, std::move(*modules)});
    } else {
      auto facts = DecodeSlsaProvenance(s.statement.predicate);
      if (!facts) return Fail(Wrap(label, facts.error()));
      statements.provenances.push_back({s.referrer, s.bundle, std::move(*facts)});
    }
  }
  // One kind may be present without the other, so each is required separately; if both are
  // missing, the SBOM is the one reported.
  if (statements.sboms.empty()) return Fail(NoneSigned("SBOM", key, *found));
  if (statements.provenances.empty()) return Fail(NoneSigned("provenance", key, *found));
  return statements;
}

// Every statement must agree, so one good provenance does not make up for a contradicting one.
// Empty lists would pass; that each holds at least one is ensured by ReadSignedPlatformStatements.
Result<void> CheckPlatformStatements(const SignedPlatformStatements& statements, const PlatformExpectation& expected) {
  for (const SignedSbom& sbom : statements.sboms) {
    if (auto checked = CheckSbom(sbom.modules, expected.binary->build); !checked) {
      return Fail(Wrap(ReferrerLabel(sbom.referrer), checked.error()));
    }
  }
  for (const SignedProvenance& provenance : statements.provenances) {
    if (auto checked = CheckProvenance(provenance.facts, expected); !checked) {
      return Fail(Wrap(ReferrerLabel(provenance.referrer), checked.error()));
    }
  }
  return Ok();
}

Result<SignedIndexStatement> ReadSignedIndexStatement(ReleaseSource& source, const Digest& index, const std::vector<IndexPlatform>& platforms,
                                                      const PublicKey& key) {
  static constexpr std::string_view kTypes[] = {kReleaseIndexPredicateType};
  auto found = ReadSignedStatements(source, index, key, kTypes);
  if (!found) return Fail(found.error());
  std::optional<SignedIndexStatement> first;
  for (const SignedStatement& s : found->statements) {
    const std::string label = ReferrerLabel(s.referrer);
    const std::vector<StatementSubject>& subject = s.statement.subject;
    if (subject.size() != 1) {
      return Fail(label + "index statement has " + std::to_string(subject.size()) + " subjects, want 1: the index");
    }
    if (auto checked = CheckSubject("index", subject[0], 1, index.hex, "index"); !checked) {
      return Fail(Wrap(label, checked.error()));
    }
    auto predicate = DecodeReleaseIndexPredicate(s.statement.predicate);
    if (!predicate) return Fail(Wrap(label, predicate.error()));
    // Later statements go through this as well, so the comparison with the first one below need
    // only cover the reference and identity.
    if (auto checked = CheckIndexPlatforms(*predicate, platforms); !checked) return Fail(Wrap(label, checked.error()));
    // The predicate is moved into `first`, so the loop must go on to the next statement before the
    // comparison below would read it.
    if (!first) {
      first = SignedIndexStatement{s.referrer, std::move(*predicate)};
      continue;
    }
    // The key signed two statements about the index: they must say the same.
    std::vector<IdentityField> fields = IdentityFields(predicate->identity, first->predicate.identity);
    // IdentityFields does not cover the reference, so it is added here, in front, and a differing
    // reference is reported first. It is quoted by hand because the message prints the field texts
    // as they are.
    fields.insert(fields.begin(),
                  {"reference", Quote(predicate->reference), Quote(first->predicate.reference)});
    for (const IdentityField& field : fields) {
      if (field.got == field.want) continue;
      return Fail(label + "index statement " + std::string(field.name) + " " + field.got + " does not match " +
                  field.want + " of referrer " + first->referrer.String());
    }
  }
  if (!first) return Fail(NoneSigned("index statement", key, *found));
  return std::move(*first);
}

}  // namespace image
