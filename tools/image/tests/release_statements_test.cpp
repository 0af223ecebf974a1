/*
 * Checks the text and the refusals of the statements that tie a release's images to their
 * predicates: the index predicate is encoded, decoded and wrapped in an in-toto statement, and a
 * platform's provenance and SBOM are wrapped in statements of their own. The sample functions
 * return a fresh valid value per call, which a test compares with JSON or spoils in one place to
 * get one refusal. The statement envelope and the index predicate are spelled out as text, so a
 * change of member order, wording or predicate type fails here. The tests share constants alone
 * and can run in any order.
 */
#include "attest/release_statements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attest/cyclonedx_sbom.h"
#include "attest/slsa_provenance.h"
#include "attest_fixtures.h"

namespace image::testing {
namespace {

// The manifest and the binary get different fill characters, so that swapping the two digests
// shows in the expected JSON.
const std::string kManifestHex(64, 'c');
const std::string kBinaryHex(64, 'b');

// The braces fill the fields by position and all of them take strings, so reordering the struct
// would still compile and put values in the wrong fields. The manifest digest carries its sha256:
// prefix, the binary's is bare hex.
PlatformSubjects SampleSubjects() {
  return {"registry.example.com/team/plinthcove", "sha256:" + kManifestHex, "plinthcove-linux-amd64", kBinaryHex};
}

// Must stay above kIdentityMembers, which is built from it: such globals of one file are
// initialised in the order of their definitions. Its 40 characters are the length of a SHA-1
// commit id in hex.
const std::string kCommit(40, 'a');

// dirty is true so that a decoder that lost the member and left it false would fail the round
// trip; the two platform digests differ so that mixed-up entries show.
ReleaseIndexPredicate SamplePredicate() {
  return {"registry.example.com/team/plinthcove",
          {"v1.4.0.dirty", "https://github.com/example/plinthcove", "refs/tags/v1.4.0", kCommit, true,
           std::string(kLocalBuilderId)},
          {{"linux/amd64", "sha256:" + std::string(64, '1')}, {"linux/arm64", "sha256:" + std::string(64, '2')}}};
}

// The members that every predicate below shares with SamplePredicate, but
// for the reference and the platforms.
const std::string kIdentityMembers =
    R"("version":"v1.4.0.dirty","repository":"https://github.com/example/plinthcove","ref":"refs/tags/v1.4.0",)"
    R"("commit":")" + kCommit + R"(","dirty":true,"builder":")" + std::string(kLocalBuilderId) + R"(")";

TEST(ReleaseStatements, IndexPredicateRoundTrip) {
  const std::string encoded = EncodeReleaseIndexPredicate(SamplePredicate());
  // Pins the member order and the absence of white space, which comparing decoded values alone
  // would not notice.
  EXPECT_EQ(encoded, R"({"reference":"registry.example.com/team/plinthcove",)" + kIdentityMembers +
                         R"(,"platforms":[)"
                         R"({"platform":"linux/amd64","digest":"sha256:)" + std::string(64, '1') + R"("},)"
                         R"({"platform":"linux/arm64","digest":"sha256:)" + std::string(64, '2') + R"("}]})");
  Result<ReleaseIndexPredicate> decoded = DecodeReleaseIndexPredicate(encoded);
  // Has to be an ASSERT: it leaves the test before the next line dereferences a result that holds
  // an error.
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, SamplePredicate());
  // The same predicate with its top-level members reversed, digest before platform in the first
  // entry, and the unknown members x and y at both levels: decoding goes by name and skips what it
  // does not know. The platforms keep their order in the list.
  decoded = DecodeReleaseIndexPredicate(
      R"({"platforms":[{"digest":"sha256:)" + std::string(64, '1') +
      R"(","platform":"linux/amd64","x":0},{"platform":"linux/arm64","digest":"sha256:)" + std::string(64, '2') +
      R"("}],"y":[],"builder":")" + std::string(kLocalBuilderId) + R"(","dirty":true,"commit":")" + kCommit +
      R"(","ref":"refs/tags/v1.4.0","repository":"https://github.com/example/plinthcove","version":"v1.4.0.dirty",)"
      R"("reference":"registry.example.com/team/plinthcove"})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, SamplePredicate());
}

TEST(ReleaseStatements, IndexPredicateDecodeRefuses) {
  const std::string kDigest = "sha256:" + std::string(64, '1');
  // One valid entry, so that a case about another member cannot fail on its platforms.
  const std::string kPlatforms = R"("platforms":[{"platform":"linux/amd64","digest":")" + kDigest + R"("}])";
  // The sample's identity members with `name`'s removed.
  auto without = [&](const std::string& name) {
    std::string members = kIdentityMembers;
    // The quotes and the colon keep the name ref from matching inside the value
    // "refs/tags/v1.4.0". A name that is not among the members gives npos, and the erase below
    // would throw std::out_of_range.
    const size_t at = members.find("\"" + name + "\":");
    // The next member starts at a comma followed by a quote, which holds as long as no value
    // contains that pair. For ref it is the comma before "commit".
    const size_t end = members.find(",\"", at + 1);
    // The +1 takes that comma along, so without ref the repository is followed directly by the
    // commit. builder is the last member: no next one is found, and everything to the end goes.
    members.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    // Removing builder leaves the comma that stood before it, and the cases add their own before
    // the platforms.
    if (members.ends_with(",")) members.pop_back();
    return members;
  };
  struct Case {
    std::string name, json, want;
  };
  // Several cases also pin which fault is reported first. With no identity member at all the
  // version is named, and a value of the wrong type is reported even though other members are
  // missing too. An absent dirty is refused, not read as false, and platforms are numbered from 1
  // in the messages.
  const std::vector<Case> cases = {
      {"not JSON", "[", "release index predicate: unexpected end of JSON input"},
      {"no reference", "{" + kIdentityMembers + "," + kPlatforms + "}", "release index predicate: no reference"},
      {"no version", R"({"reference":"r",)" + without("version") + "," + kPlatforms + "}",
       "release index predicate: no version"},
      {"no repository", R"({"reference":"r",)" + without("repository") + "," + kPlatforms + "}",
       "release index predicate: no repository"},
      {"no ref", R"({"reference":"r",)" + without("ref") + "," + kPlatforms + "}", "release index predicate: no ref"},
      {"no commit", R"({"reference":"r",)" + without("commit") + "," + kPlatforms + "}",
       "release index predicate: no commit"},
      {"no builder", R"({"reference":"r",)" + without("builder") + "," + kPlatforms + "}",
       "release index predicate: no builder"},
      {"no dirty state", R"({"reference":"r",)" + without("dirty") + "," + kPlatforms + "}",
       "release index predicate: no dirty state"},
      {"a version 1 predicate", R"({"reference":"r",)" + kPlatforms + "}", "release index predicate: no version"},
      {"no platforms", R"({"reference":"r",)" + kIdentityMembers + "}", "release index predicate: no platforms"},
      {"empty platforms", R"({"reference":"r",)" + kIdentityMembers + R"(,"platforms":[]})",
       "release index predicate: no platforms"},
      {"a platform without name", R"({"reference":"r",)" + kIdentityMembers + R"(,"platforms":[{"digest":")" +
                                      kDigest + R"("}]})",
       "release index predicate: platform 1 has no platform"},
      {"a short digest",
       R"({"reference":"r",)" + kIdentityMembers + R"(,"platforms":[{"platform":"linux/amd64","digest":")" + kDigest +
           R"("},{"platform":"linux/arm64","digest":"sha256:12"}]})",
       "release index predicate: platform 2 (\"linux/arm64\"): digest \"sha256:12\" is not sha256:<64 lower-case hex "
       "digits>"},
      {"a bare hex digest", R"({"reference":"r",)" + kIdentityMembers +
                                R"(,"platforms":[{"platform":"linux/amd64","digest":")" + std::string(64, '1') +
                                R"("}]})",
       "release index predicate: platform 1 (\"linux/amd64\"): digest \"" + std::string(64, '1') +
           "\" is not sha256:<64 lower-case hex digits>"},
      {"digest not a string", R"({"reference":"r","platforms":[{"platform":"linux/amd64","digest":7}]})",
       "release index predicate: json: cannot unmarshal number into field platforms.digest of type string"},
      {"dirty not a boolean", R"({"reference":"r","dirty":"no"})",
       "release index predicate: json: cannot unmarshal string into field dirty of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ReleaseIndexPredicate> decoded = DecodeReleaseIndexPredicate(c.json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.want);
  }
}

TEST(ReleaseStatements, IndexStatement) {
  const std::string index_hex(64, '9');
  // The statement takes its subject's name from the predicate's reference and splits the digest,
  // so that sha256 becomes the key and the bare hex its value.
  Result<InTotoStatement> statement = ReleaseIndexStatement("sha256:" + index_hex, SamplePredicate());
  ASSERT_TRUE(statement) << statement.error().message;
  EXPECT_EQ(EncodeInTotoStatement(*statement),
            R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"registry.example.com/team/plinthcove",)"
            R"("digest":{"sha256":")" + index_hex + R"("}}],"predicateType":"https://example.com/plinthcove/release/index/v2",)"
            R"("predicate":)" + EncodeReleaseIndexPredicate(SamplePredicate()) + "}");

  Result<InTotoStatement> bad = ReleaseIndexStatement(index_hex, SamplePredicate());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "index digest \"" + index_hex + "\" is not sha256:<64 lower-case hex digits>");
  // The digest is valid here, so the refusal can come from the platforms alone; its message is the
  // one the decoder gives for an empty list.
  ReleaseIndexPredicate empty = SamplePredicate();
  empty.platforms.clear();
  bad = ReleaseIndexStatement("sha256:" + index_hex, empty);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "release index predicate: no platforms");
}

// The provenance and SBOM statements of a platform share their subjects:
// the manifest, named by the repository, and the binary, named by its file.
TEST(ReleaseStatements, PlatformStatements) {
  const BuildInformation info = SampleBuildInformation();
  Result<std::string> provenance = EncodeSlsaProvenance(
      info, {"https://github.com/example/plinthcove", "refs/tags/v1.4.0", kSampleRevision, "v1.4.0", "linux/amd64",
             std::string(kLocalBuilderId), false});
  Result<std::string> sbom = EncodeCycloneDxSbom(
      info, {"v1.4.0", "plinthcove-linux-amd64", kBinaryHex, "sha256:" + kManifestHex, kSampleCommitTime});
  ASSERT_TRUE(provenance && sbom);
  // One string serves both expected statements, which pins that their subjects agree, the manifest
  // before the binary.
  const std::string subjects = R"("subject":[{"name":"registry.example.com/team/plinthcove","digest":{"sha256":")" +
                               kManifestHex + R"("}},{"name":"plinthcove-linux-amd64","digest":{"sha256":")" +
                               kBinaryHex + R"("}}])";
  // The provenance goes in as encoded text and is expected back unchanged as the predicate, an
  // object and not a quoted string.
  Result<InTotoStatement> statement = PlatformProvenanceStatement(SampleSubjects(), *provenance);
  ASSERT_TRUE(statement) << statement.error().message;
  EXPECT_EQ(EncodeInTotoStatement(*statement), R"({"_type":"https://in-toto.io/Statement/v1",)" + subjects +
                                                   R"(,"predicateType":"https://slsa.dev/provenance/v1","predicate":)" +
                                                   *provenance + "}");
  statement = PlatformSbomStatement(SampleSubjects(), *sbom);
  ASSERT_TRUE(statement) << statement.error().message;
  const std::string encoded = EncodeInTotoStatement(*statement);
  EXPECT_EQ(encoded, R"({"_type":"https://in-toto.io/Statement/v1",)" + subjects +
                         R"(,"predicateType":"https://cyclonedx.org/bom","predicate":)" + *sbom + "}");
  // Byte for byte the same for the same inputs, and readable again.
  EXPECT_EQ(EncodeInTotoStatement(PlatformSbomStatement(SampleSubjects(), *sbom).value()), encoded);
  Result<InTotoStatement> decoded = DecodeInTotoStatement(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, *statement);
}

TEST(ReleaseStatements, PlatformSubjectsRefuse) {
  struct Case {
    std::string name;
    PlatformSubjects subjects;
    std::string want;
  };
  // Changes a fresh copy of the valid sample, so that each case has one bad field and no case
  // affects another.
  const auto with = [](auto change) {
    PlatformSubjects subjects = SampleSubjects();
    change(subjects);
    return subjects;
  };
  // The upper-case digest has the right length, so its case alone is at fault.
  const std::vector<Case> cases = {
      {"manifest digest of another algorithm", with([](PlatformSubjects& s) { s.manifest_digest = "sha512:ab"; }),
       "manifest digest \"sha512:ab\" is not sha256:<64 lower-case hex digits>"},
      {"binary SHA-256 upper case", with([](PlatformSubjects& s) { s.binary_sha256 = std::string(64, 'B'); }),
       "binary SHA-256 \"" + std::string(64, 'B') + "\" is not 64 lower-case hex digits"},
      {"no repository", with([](PlatformSubjects& s) { s.repository = ""; }), "no repository"},
      {"no binary name", with([](PlatformSubjects& s) { s.binary_name = ""; }), "no binary name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The predicate is a well-formed empty object, which leaves the subjects as the reason for the
    // refusal.
    Result<InTotoStatement> statement = PlatformSbomStatement(c.subjects, "{}");
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().message, c.want);
  }
}

}  // namespace
}  // namespace image::testing
