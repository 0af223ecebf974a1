/*
 * Builds the in-toto statements of a release: one that ties an image index to its identity and
 * platforms, and two per platform, for provenance and for the SBOM. Inputs are checked before a
 * statement is assembled, and failures come back as error results. The index predicate passes
 * through one shared set of checks whether it is being written into a statement or read back. The
 * two platform statements share one builder and therefore name the same subjects.
 */
#include "attest/release_statements.h"

#include "attest/cyclonedx_sbom.h"
#include "attest/slsa_provenance.h"
#include "base/json.h"
#include "base/text.h"

namespace image {
namespace {

constexpr std::string_view kSha256Prefix = "sha256:";

// The hex of a "sha256:<64 lower-case hex digits>" digest, or "" for any
// other text.
std::string_view Sha256HexOf(std::string_view digest) {
  // An empty result can stand for failure because a valid digest yields 64 characters. The result
  // is a view into `digest`, so it must not outlive the caller's text.
  if (!digest.starts_with(kSha256Prefix) || !IsSha256Hex(digest.substr(kSha256Prefix.size()))) return {};
  return digest.substr(kSha256Prefix.size());
}

std::string NotSha256Digest(std::string_view digest) {
  return "digest " + Quote(digest) + " is not sha256:<64 lower-case hex digits>";
}

// The first fault of `predicate` as DecodeReleaseIndexPredicate reports it
// (without its prefix), or "".
std::string IndexPredicateFault(const ReleaseIndexPredicate& predicate) {
  // The order of the checks decides which fault is reported when there are several. `dirty` is not
  // covered, since a bool cannot show that it was absent; the decoder tracks that itself.
  const ReleaseIdentity& identity = predicate.identity;
  if (predicate.reference.empty()) return "no reference";
  if (identity.version.empty()) return "no version";
  if (identity.repository.empty()) return "no repository";
  if (identity.ref.empty()) return "no ref";
  if (identity.commit.empty()) return "no commit";
  if (identity.builder.empty()) return "no builder";
  if (predicate.platforms.empty()) return "no platforms";
  for (size_t i = 0; i < predicate.platforms.size(); ++i) {
    const IndexPlatform& platform = predicate.platforms[i];
    // Platforms count from 1 in messages, so index 0 is reported as "platform 1".
    const std::string where = "platform " + std::to_string(i + 1);
    if (platform.platform.empty()) return where + " has no platform";
    if (Sha256HexOf(platform.digest).empty()) {
      return where + " (" + Quote(platform.platform) + "): " + NotSha256Digest(platform.digest);
    }
  }
  return {};
}

Result<InTotoStatement> PlatformStatement(const PlatformSubjects& subjects, std::string_view predicate_type,
                                          std::string_view predicate) {
  // The subjects are checked here, but the predicate is copied as it is, without being parsed.
  Result<std::vector<StatementSubject>> subject = PlatformStatementSubjects(subjects);
  if (!subject) return Fail(subject.error());
  return InTotoStatement{std::move(*subject), std::string(predicate_type), std::string(predicate)};
}

}  // namespace

// Pairs the two identities field by field as display text, in a fixed order. Rows with equal
// values are included too, so a caller looking for differences has to compare the two texts. Texts
// are quoted, which makes an empty one visible, while the flag is a bare true or false.
std::vector<IdentityField> IdentityFields(const ReleaseIdentity& got, const ReleaseIdentity& want) {
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  return {{"version", Quote(got.version), Quote(want.version)},
          {"repository", Quote(got.repository), Quote(want.repository)},
          {"ref", Quote(got.ref), Quote(want.ref)},
          {"commit", Quote(got.commit), Quote(want.commit)},
          {"dirty", flag(got.dirty), flag(want.dirty)},
          {"builder", Quote(got.builder), Quote(want.builder)}};
}

// Writes whatever it is given, without checks; ReleaseIndexStatement runs IndexPredicateFault
// before calling it.
std::string EncodeReleaseIndexPredicate(const ReleaseIndexPredicate& predicate) {
  return json::WriteObject(json::Style::kCompact, [&](json::ObjectWriter& o) {
    const ReleaseIdentity& identity = predicate.identity;
    o.String("reference", predicate.reference);
    o.String("version", identity.version);
    o.String("repository", identity.repository);
    o.String("ref", identity.ref);
    o.String("commit", identity.commit);
    o.Bool("dirty", identity.dirty);
    o.String("builder", identity.builder);
    o.Array("platforms", [&](json::ArrayWriter& a) {
      for (const IndexPlatform& platform : predicate.platforms) {
        a.Object([&](json::ObjectWriter& p) {
          p.String("platform", platform.platform);
          p.String("digest", platform.digest);
        });
      }
    });
  });
}

Result<ReleaseIndexPredicate> DecodeReleaseIndexPredicate(std::string_view json) {
  // The positions matter: 0 to 5 are the string members, in the order of `fields` below, 6 is
  // "dirty" and 7 is "platforms". A new key has to keep the index tests in the callback in step.
  static constexpr std::string_view kKeys[] = {"reference", "version", "repository", "ref",
                                               "commit",    "builder", "dirty",      "platforms"};
  static constexpr std::string_view kPlatformKeys[] = {"platform", "digest"};
  ReleaseIndexPredicate out;
  ReleaseIdentity& identity = out.identity;
  bool has_dirty = false;
  Result<void> decoded = json::Decode(json, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kKeys, [&](size_t i) {
      if (i < 6) {
        std::string* const fields[] = {&out.reference,     &identity.version, &identity.repository,
                                       &identity.ref,      &identity.commit,  &identity.builder};
        d.ReadString(*fields[i]);
        return;
      }
      if (i == 6) {
        // Noted before ReadBool consumes the value. It separates a recorded false from a missing
        // member, as both leave `identity.dirty` at a value that looks valid.
        has_dirty = d.Peek() == json::Type::kBool;
        d.ReadBool(identity.dirty);
        return;
      }
      // A repeated "platforms" member replaces the earlier list instead of extending it.
      out.platforms.clear();
      d.ReadArray([&] {
        IndexPlatform& platform = out.platforms.emplace_back();
        // Index 0 is "platform" and 1 is "digest", following kPlatformKeys. A member that is
        // absent leaves its text empty, which IndexPredicateFault then reports.
        d.ReadObject(kPlatformKeys, [&](size_t j) { d.ReadString(j == 0 ? platform.platform : platform.digest); });
      });
    });
  });
  if (!decoded) return Fail(Wrap("release index predicate: ", decoded.error()));
  std::string fault = IndexPredicateFault(out);
  // The missing flag is reported last, after the faults that both directions share.
  if (fault.empty() && !has_dirty) fault = "no dirty state";
  if (!fault.empty()) return Fail("release index predicate: " + fault);
  return out;
}

Result<InTotoStatement> ReleaseIndexStatement(std::string_view index_digest, const ReleaseIndexPredicate& predicate) {
  const std::string_view hex = Sha256HexOf(index_digest);
  // The helper's text begins with "digest", so the message reads "index digest ... is not
  // sha256:...".
  if (hex.empty()) return Fail("index " + NotSha256Digest(index_digest));
  const std::string fault = IndexPredicateFault(predicate);
  if (!fault.empty()) return Fail("release index predicate: " + fault);
  // The subject is named by the image reference and carries the bare hex, without the "sha256:"
  // prefix. The hex is copied here because it is still a view into `index_digest`.
  return InTotoStatement{{{predicate.reference, std::string(hex)}},
                         std::string(kReleaseIndexPredicateType),
                         EncodeReleaseIndexPredicate(predicate)};
}

// The two hashes arrive in different forms: the manifest's with its "sha256:" prefix, which is
// stripped, and the binary's as bare hex. The manifest is listed first, under the repository's
// name, then the binary under its file name.
Result<std::vector<StatementSubject>> PlatformStatementSubjects(const PlatformSubjects& subjects) {
  const std::string_view manifest = Sha256HexOf(subjects.manifest_digest);
  if (manifest.empty()) return Fail("manifest " + NotSha256Digest(subjects.manifest_digest));
  if (!IsSha256Hex(subjects.binary_sha256)) {
    return Fail("binary SHA-256 " + Quote(subjects.binary_sha256) + " is not 64 lower-case hex digits");
  }
  if (subjects.repository.empty()) return Fail("no repository");
  if (subjects.binary_name.empty()) return Fail("no binary name");
  return std::vector<StatementSubject>{{subjects.repository, std::string(manifest)},
                                       {subjects.binary_name, subjects.binary_sha256}};
}

// Differs from PlatformSbomStatement in the predicate type alone. `provenance` should be the text
// of one JSON object, as the statement holds it unchanged.
Result<InTotoStatement> PlatformProvenanceStatement(const PlatformSubjects& subjects, std::string_view provenance) {
  return PlatformStatement(subjects, kSlsaProvenanceType, provenance);
}

// `sbom` is the document text, such as EncodeCycloneDxSbom returns; it is not compared with
// `subjects` here, so the caller must pass values of the same release to both.
Result<InTotoStatement> PlatformSbomStatement(const PlatformSubjects& subjects, std::string_view sbom) {
  return PlatformStatement(subjects, kCycloneDxPredicateType, sbom);
}

}  // namespace image
