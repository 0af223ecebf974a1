/*
 * Pins the JSON form of a Sigstore bundle that holds a public key hint and a DSSE envelope, and
 * the signing and verifying of in-toto statements in such bundles. The encoder is held to exact
 * bytes and refusals to exact messages, so rewording an error breaks a test here. The last test
 * runs the whole path: generated keys, a signed bundle, JSON and back, then verification, which
 * returns the statement.
 */
#include "attest/sigstore_bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attest_fixtures.h"
#include "test_support.h"

namespace image::testing {
namespace {

// The decoder does not insist on this length: a test below decodes the one-letter hint "h" as
// well.
const std::string kHint(64, 'a');

// Gives an equal statement on each call: one subject with its digest, a predicate type, and the
// predicate as raw JSON text. The signing test compares the results of separate calls, so nothing
// here may vary between them.
InTotoStatement SampleStatement() {
  return {{{"registry.example.com/team/plinthcove", std::string(64, 'c')}}, "https://example.com/p/v1", R"({"k":"v"})"};
}

TEST(SigstoreBundle, EncodesCompactInOrder) {
  // Payload and signature are held as raw bytes and become base64 in the JSON: "{}" turns into
  // "e30=" and "sig" into "c2ln". The empty key id is still written, as are the empty log entry
  // and timestamp lists.
  const SigstoreBundle bundle{kHint, {std::string(kInTotoPayloadType), "{}", {{"", "sig"}}}};
  EXPECT_EQ(EncodeSigstoreBundle(bundle),
            R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json",)"
            R"("verificationMaterial":{"publicKey":{"hint":")" + kHint + R"("},"tlogEntries":[],)"
            R"("timestampVerificationData":{"rfc3161Timestamps":[]}},)"
            R"("dsseEnvelope":{"payloadType":"application/vnd.in-toto+json","payload":"e30=",)"
            R"("signatures":[{"keyid":"","sig":"c2ln"}]}})");
  Result<SigstoreBundle> decoded = DecodeSigstoreBundle(EncodeSigstoreBundle(bundle));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, bundle);
}

// Members in any order, with log entries and timestamps it does not read.
TEST(SigstoreBundle, DecodesMembersInAnyOrder) {
  // The payload "e30" lacks the padding that the encoder writes ("e30=") and must still decode to
  // "{}". The signature has no keyid, which reads as the empty string.
  Result<SigstoreBundle> decoded = DecodeSigstoreBundle(
      R"({"dsseEnvelope":{"signatures":[{"sig":"c2ln"}],"payloadType":"t","payload":"e30"},)"
      R"("verificationMaterial":{"timestampVerificationData":{"rfc3161Timestamps":[{"signedTimestamp":"AA=="}]},)"
      R"("tlogEntries":[{"logIndex":"1"}],"publicKey":{"hint":"h"}},)"
      R"("mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json"})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, (SigstoreBundle{"h", {"t", "{}", {{"", "sig"}}}}));
}

TEST(SigstoreBundle, DecodeRefuses) {
  const std::string kType = R"("mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json")";
  const std::string kMaterial = R"("verificationMaterial":{"publicKey":{"hint":"h"}})";
  const std::string kEnvelope = R"("dsseEnvelope":{"payloadType":"t","payload":"e30","signatures":[{"sig":"c2ln"}]})";
  struct Case {
    std::string name, json, want;
  };
  // The media type must match exactly; a missing one reads as "" and fails the same comparison. An
  // absent and a null envelope give the same message, and a certificate or message signature in
  // place of the expected member counts as its absence. Faults inside the envelope keep their own
  // text behind the prefix "DSSE envelope: ".
  const std::vector<Case> cases = {
      {"not JSON", "{,", "Sigstore bundle: invalid character ',' looking for beginning of object key string"},
      {"bundle v0.1", "{" + std::string(R"("mediaType":"application/vnd.dev.sigstore.bundle+json;version=0.1",)") +
                          kMaterial + "," + kEnvelope + "}",
       "Sigstore bundle: mediaType \"application/vnd.dev.sigstore.bundle+json;version=0.1\" is not "
       "\"application/vnd.dev.sigstore.bundle.v0.3+json\""},
      {"no mediaType", "{" + kMaterial + "," + kEnvelope + "}",
       "Sigstore bundle: mediaType \"\" is not \"application/vnd.dev.sigstore.bundle.v0.3+json\""},
      {"no hint", "{" + kType + "," + kEnvelope + "}", "Sigstore bundle: no public key hint"},
      {"a certificate instead of a key",
       "{" + kType + R"(,"verificationMaterial":{"certificate":{"rawBytes":"AA=="}},)" + kEnvelope + "}",
       "Sigstore bundle: no public key hint"},
      {"no envelope", "{" + kType + "," + kMaterial + "}", "Sigstore bundle: no dsseEnvelope"},
      {"a message signature instead",
       "{" + kType + "," + kMaterial + R"(,"messageSignature":{"signature":"AA=="}})",
       "Sigstore bundle: no dsseEnvelope"},
      {"null envelope", "{" + kType + "," + kMaterial + R"(,"dsseEnvelope":null})", "Sigstore bundle: no dsseEnvelope"},
      {"an envelope without signatures",
       "{" + kType + "," + kMaterial + R"(,"dsseEnvelope":{"payloadType":"t","payload":"e30"}})",
       "Sigstore bundle: DSSE envelope: no signatures"},
      {"an envelope that is a string", "{" + kType + "," + kMaterial + R"(,"dsseEnvelope":"x"})",
       "Sigstore bundle: DSSE envelope: json: cannot unmarshal string into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SigstoreBundle> decoded = DecodeSigstoreBundle(c.json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.want);
  }
}

// A statement signed into a bundle verifies under the signer's public key
// (after a round trip through JSON) and gives the statement back; every
// change of what was signed, and every other key, is refused.
TEST(SigstoreBundle, SignsAndVerifiesStatements) {
  TempDir dir;
  for (TestKeyKind kind : {TestKeyKind::kP256, TestKeyKind::kEd25519}) {
    SCOPED_TRACE(kind == TestKeyKind::kP256 ? "P-256" : "Ed25519");
    // Both rounds use the same two file names, so the Ed25519 round generates over the P-256 files
    // and loads its keys afresh.
    ASSERT_TRUE(GeneratePrivateKey(dir.Sub("key.pem"), kind));
    ASSERT_TRUE(GeneratePrivateKey(dir.Sub("other.pem"), kind));
    Result<SigningKey> key = LoadSigningKey(dir.Sub("key.pem"), std::nullopt);
    Result<SigningKey> other = LoadSigningKey(dir.Sub("other.pem"), std::nullopt);
    ASSERT_TRUE(key && other);
    Result<SigstoreBundle> signed_bundle = SignStatementBundle(SampleStatement(), *key);
    ASSERT_TRUE(signed_bundle) << signed_bundle.error().message;
    EXPECT_EQ(signed_bundle->hint, key->public_key().Hint());
    EXPECT_EQ(signed_bundle->dsseEnvelope.payload, EncodeInTotoStatement(SampleStatement()));
    Result<SigstoreBundle> bundle = DecodeSigstoreBundle(EncodeSigstoreBundle(*signed_bundle));
    ASSERT_TRUE(bundle) << bundle.error().message;
    EXPECT_EQ(*bundle, *signed_bundle);
    Result<InTotoStatement> statement = VerifyStatementBundle(*bundle, key->public_key());
    ASSERT_TRUE(statement) << statement.error().message;
    EXPECT_EQ(*statement, SampleStatement());

    const std::string hint = key->public_key().Hint();
    const std::string refused = "no signature of the DSSE envelope verifies with the " +
                                std::string(KeyTypeName(key->type())) + " key " + hint;
    const auto changed = [&](auto change) {
      SigstoreBundle copy = *bundle;
      change(copy);
      return copy;
    };
    // A correctly signed envelope of another type, and of a payload that is
    // no statement.
    const auto signed_as = [&](std::string type, std::string payload) {
      // EXPECT_TRUE, because ASSERT_TRUE returns void and cannot be used in a lambda that returns
      // a bundle. After a failure value_or supplies an empty envelope, so the code goes on without
      // reading a missing value.
      Result<DsseEnvelope> envelope = SignDsseEnvelope(type, payload, *key);
      EXPECT_TRUE(envelope);
      return SigstoreBundle{hint, envelope.value_or(DsseEnvelope{})};
    };
    struct Case {
      std::string name;
      SigstoreBundle bundle;
      // Borrowed from key or other, which both outlive the cases of their round.
      const PublicKey* key;
      std::string want;
    };
    // The messages fix the order of the checks. The hint is compared before the signature, so a
    // different key fails on its hint, and a swapped hint is refused although the signature itself
    // is good. Flipping the lowest bit of one payload byte leaves the hint right, so that case
    // ends at the signature. The last two carry valid signatures and are refused for the payload
    // type and for the statement's _type.
    const std::vector<Case> cases = {
        {"tampered payload", changed([](SigstoreBundle& b) { b.dsseEnvelope.payload[10] ^= 1; }), &key->public_key(),
         refused},
        {"another key", *bundle, &other->public_key(),
         "Sigstore bundle: key hint \"" + hint + "\" is not the hint " + other->public_key().Hint() + " of the key"},
        {"another key's hint", changed([&](SigstoreBundle& b) { b.hint = other->public_key().Hint(); }),
         &key->public_key(),
         "Sigstore bundle: key hint \"" + other->public_key().Hint() + "\" is not the hint " + hint + " of the key"},
        {"signed as another type", signed_as("application/json", EncodeInTotoStatement(SampleStatement())),
         &key->public_key(),
         "Sigstore bundle: payloadType \"application/json\" is not \"application/vnd.in-toto+json\""},
        {"signed, but no statement", signed_as(std::string(kInTotoPayloadType), R"({"_type":"x"})"),
         &key->public_key(), "in-toto statement: _type \"x\" is not \"https://in-toto.io/Statement/v1\""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Result<InTotoStatement> result = VerifyStatementBundle(c.bundle, *c.key);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace image::testing
