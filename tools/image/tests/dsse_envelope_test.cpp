/*
 * Checks how DSSE envelopes are encoded, decoded, signed and verified, from the exact bytes that
 * are signed to the errors for broken envelopes. A signature covers the pre-authentication
 * encoding (PAE) of payload type and body, not the body alone, and the tests prove this both with
 * a published vector and with freshly made keys. Payloads and signatures are base64 in the JSON
 * text but plain bytes in DsseEnvelope, so expected structs hold decoded bytes. Where a table
 * mixes successes and failures, an empty expected error stands for success.
 */
#include "attest/dsse_envelope.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "attest_fixtures.h"
#include "test_support.h"

namespace image::testing {
namespace {

// The DSSE protocol's published test vector: an ECDSA P-256 signature, in
// the raw r‖s form of 64 bytes, over the PAE of this type and body.
constexpr char kVectorType[] = "http://example.com/HelloWorld";
constexpr char kVectorBody[] = "hello world";
// Each length precedes its text, with single spaces between the parts: the type has 29 bytes and
// the body 11. The lengths fix where the type ends, so bytes cannot move between type and body
// without changing the encoding.
constexpr char kVectorPae[] = "DSSEv1 29 http://example.com/HelloWorld 11 hello world";
constexpr char kVectorPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZ805D3eqNZywjCI19lInBJOp7YMr\n"
    "CrzAH3CVTAOQ0jgMeCvVTiaRJaRPRDOv8UMs6U4SvKc6pnrIDOoSYI3fdA==\n"
    "-----END PUBLIC KEY-----\n";
constexpr char kVectorSignature[] = "A3JqsQGtVsJ2O2xqrI5IcnXip5GToJ3F+FnZ+O88SjtR6rDAajabZKciJTfUiHqJPcIAriEGAHTVeCUjW2JIZA==";
constexpr char kVectorEnvelope[] =
    R"({"payload":"aGVsbG8gd29ybGQ=","payloadType":"http://example.com/HelloWorld",)"
    R"("signatures":[{"sig":"A3JqsQGtVsJ2O2xqrI5IcnXip5GToJ3F+FnZ+O88SjtR6rDAajabZKciJTfUiHqJPcIAriEGAHTVeCUjW2JIZA=="}]})";

// The ASN.1 DER form of a raw r‖s ECDSA signature.
std::string DerOfRawSignature(std::string_view raw) {
  // The raw form is two big-endian integers of equal width with no header, so the input must have
  // an even length; 64 bytes give 32 for r and 32 for s.
  const size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + half, static_cast<int>(half), nullptr);
  // This hands r and s over to sig, so the ECDSA_SIG_free below releases them too and they must
  // not be freed on their own.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself. The bytes are copied into out
  // before OPENSSL_free gives the buffer back.
  const int size = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

TEST(DsseEnvelope, PreAuthenticationEncoding) {
  struct Case {
    std::string type, body, want;
  };
  // Empty parts keep their separators, hence the two blanks in a row and the trailing blank in the
  // second case. The last case passes explicit lengths because a string built from a bare literal
  // would stop at the first NUL; its 19 bytes are 13 up to the blank after the 6, then the 6 body
  // bytes.
  const std::vector<Case> cases = {
      {kVectorType, kVectorBody, kVectorPae},
      {"", "", "DSSEv1 0  0 "},
      {"application/vnd.in-toto+json", "{}", "DSSEv1 28 application/vnd.in-toto+json 2 {}"},
      // Lengths count bytes: two for "é", one for each NUL.
      {"t", std::string("\xc3\xa9\0\0 x", 6), std::string("DSSEv1 1 t 6 \xc3\xa9\0\0 x", 19)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PreAuthenticationEncoding(c.type, c.body), c.want);
  }
}

// The published vector's envelope decodes; its signature verifies under the
// vector's key once in DER, the form verifiers of DSSE attestations take
// (the raw form is refused, as @sigstore/verify refuses it).
TEST(DsseEnvelope, PublishedTestVector) {
  Result<DsseEnvelope> envelope = DecodeDsseEnvelope(kVectorEnvelope);
  ASSERT_TRUE(envelope) << envelope.error().message;
  Result<std::string> raw = Base64Decode(kVectorSignature);
  ASSERT_TRUE(raw);
  // The size proves that this is the raw form; a DER signature would carry extra header bytes.
  ASSERT_EQ(raw->size(), 64u);
  // The vector's signature has no keyid, which decodes to an empty one rather than to an error.
  EXPECT_EQ(*envelope, (DsseEnvelope{kVectorType, kVectorBody, {{"", *raw}}}));
  Result<PublicKey> key = ParsePublicKey(kVectorPublicKey);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->type(), KeyType::kEcdsaP256);

  Result<void> verified = VerifyDsseEnvelope(*envelope, *key);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message,
            "no signature of the DSSE envelope verifies with the ECDSA P-256 key " + key->Hint());

  // Only the encoding of the signature changes here; r and s stay the same, so the earlier refusal
  // was about the form alone.
  envelope->signatures[0].sig = DerOfRawSignature(*raw);
  verified = VerifyDsseEnvelope(*envelope, *key);
  EXPECT_TRUE(verified) << verified.error().message;
  // Signed bytes are the PAE: the same signature says nothing of another
  // type, and the raw body was never signed.
  EXPECT_EQ(key->Verify(kVectorPae, envelope->signatures[0].sig).value_or(false), true);
  // The fallback is the opposite of the expected value, so an error from Verify fails the check
  // instead of passing for a refusal. The check of the PAE above uses false for the same reason.
  EXPECT_EQ(key->Verify(kVectorBody, envelope->signatures[0].sig).value_or(true), false);
  DsseEnvelope retyped = *envelope;
  // One more character changes both the type and its length in the PAE, from 29 to 30.
  retyped.payloadType = "http://example.com/HelloWorld2";
  EXPECT_FALSE(VerifyDsseEnvelope(retyped, *key));
}

TEST(DsseEnvelope, DecodesEitherBase64Alphabet) {
  struct Case {
    std::string name, text, want, want_error;
  };
  // The 32 bits split into the six-bit values 62, 63, 62, 63, 62 and a rest of two bits, filled up
  // to 48, which is "w". Values 62 and 63 are the two on which the alphabets differ.
  const std::string bytes = "\xfb\xff\xbf\xfb";  // standard "+/+/+w==", URL-safe "-_-_-w=="
  // Padding may be whole, partial or absent, but one text may not mix the alphabets: in "+/-_" the
  // first two characters settle on the standard one and the "-" at offset 2 is refused. Offsets
  // count from zero. "aGVsb" fails at offset 5, its own length, because a single leftover
  // character carries only six bits, too few for a byte.
  const std::vector<Case> cases = {
      {"standard, padded", "+/+/+w==", bytes, ""},
      {"standard, unpadded", "+/+/+w", bytes, ""},
      {"URL-safe, padded", "-_-_-w==", bytes, ""},
      {"URL-safe, unpadded", "-_-_-w", bytes, ""},
      {"one pad of two", "+/+/+w=", bytes, ""},
      {"no special characters", "aGVsbG8gd29ybGQ", "hello world", ""},
      {"empty", "", "", ""},
      {"both alphabets", "+/-_", "", "illegal base64 data at input byte 2"},
      {"both alphabets, URL-safe first", "-_+/", "", "illegal base64 data at input byte 2"},
      {"a line break", "aGVs\nbG8=", "", "illegal base64 data at input byte 4"},
      {"a blank", "aGVs bG8=", "", "illegal base64 data at input byte 4"},
      {"one character too many", "aGVsb", "", "illegal base64 data at input byte 5"},
      {"padding inside", "aG==bG8=", "", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> decoded = DecodeDsseBase64(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(*decoded, c.want);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, c.want_error);
    }
  }
}

TEST(DsseEnvelope, EncodesCompactWithStandardBase64) {
  // The payload starts with 0xfb 0xff so that its encoding needs both "+" and "/", which shows the
  // standard alphabet is written. The empty keyid is written out rather than left out, and
  // payloadType comes first.
  const DsseEnvelope envelope{std::string(kInTotoPayloadType), "\xfb\xff{}", {{"", "\xff\xfe"}, {"key-2", "s"}}};
  EXPECT_EQ(EncodeDsseEnvelope(envelope),
            R"({"payloadType":"application/vnd.in-toto+json","payload":"+/97fQ==",)"
            R"("signatures":[{"keyid":"","sig":"//4="},{"keyid":"key-2","sig":"cw=="}]})");
  Result<DsseEnvelope> decoded = DecodeDsseEnvelope(EncodeDsseEnvelope(envelope));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, envelope);
}

TEST(DsseEnvelope, DecodeRefusesIncompleteEnvelopes) {
  struct Case {
    std::string name, json, want;
  };
  // A null payload counts as missing, and an empty signature list as no signatures. One good
  // signature does not excuse a bad neighbour: the second entry without sig refuses the whole
  // envelope. Signatures are numbered from one in the messages, while base64 offsets start at
  // zero, so "c*" fails in signature 1 at byte 1.
  const std::vector<Case> cases = {
      {"not JSON", "{", "DSSE envelope: unexpected end of JSON input"},
      {"trailing data", R"({"payloadType":"t","payload":"","signatures":[{"sig":"cw"}]} x)",
       "DSSE envelope: invalid character 'x' after top-level value"},
      {"an array", "[]", "DSSE envelope: json: cannot unmarshal array into value of type object"},
      {"no payloadType", R"({"payload":"cw","signatures":[{"sig":"cw"}]})", "DSSE envelope: no payloadType"},
      {"empty payloadType", R"({"payloadType":"","payload":"cw","signatures":[{"sig":"cw"}]})",
       "DSSE envelope: no payloadType"},
      {"payloadType not a string", R"({"payloadType":1,"payload":"cw","signatures":[{"sig":"cw"}]})",
       "DSSE envelope: json: cannot unmarshal number into field payloadType of type string"},
      {"no payload", R"({"payloadType":"t","signatures":[{"sig":"cw"}]})", "DSSE envelope: no payload"},
      {"null payload", R"({"payloadType":"t","payload":null,"signatures":[{"sig":"cw"}]})",
       "DSSE envelope: no payload"},
      {"payload not base64", R"({"payloadType":"t","payload":"c w","signatures":[{"sig":"cw"}]})",
       "DSSE envelope: payload: illegal base64 data at input byte 1"},
      {"no signatures", R"({"payloadType":"t","payload":"cw"})", "DSSE envelope: no signatures"},
      {"empty signatures", R"({"payloadType":"t","payload":"cw","signatures":[]})", "DSSE envelope: no signatures"},
      {"a signature without sig", R"({"payloadType":"t","payload":"cw","signatures":[{"sig":"cw"},{"keyid":"k"}]})",
       "DSSE envelope: signature 2: no sig"},
      {"sig not base64", R"({"payloadType":"t","payload":"cw","signatures":[{"sig":"c*"}]})",
       "DSSE envelope: signature 1: sig: illegal base64 data at input byte 1"},
      {"sig not a string", R"({"payloadType":"t","payload":"cw","signatures":[{"sig":[]}]})",
       "DSSE envelope: json: cannot unmarshal array into field signatures.sig of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DsseEnvelope> envelope = DecodeDsseEnvelope(c.json);
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error().message, c.want);
  }
}

// Members in any order, URL-safe base64 without padding, unknown members
// and a missing keyid all decode.
TEST(DsseEnvelope, DecodesWhatOtherSignersWrite) {
  Result<DsseEnvelope> envelope = DecodeDsseEnvelope(
      R"({"signatures":[{"sig":"-_-_-w","extra":1}],"payload":"e30","x":{},"payloadType":"application/vnd.in-toto+json"})");
  ASSERT_TRUE(envelope) << envelope.error().message;
  // "e30" is the unpadded base64 of the two bytes {}. The unknown members leave no trace in the
  // struct.
  EXPECT_EQ(*envelope, (DsseEnvelope{std::string(kInTotoPayloadType), "{}", {{"", "\xfb\xff\xbf\xfb"}}}));
}

// Envelopes signed with either key type verify after a round trip through
// JSON; a changed payload or type, a signature of the bare payload and
// another key do not.
TEST(DsseEnvelope, SignsAndVerifies) {
  TempDir dir;
  for (TestKeyKind kind : {TestKeyKind::kP256, TestKeyKind::kEd25519}) {
    SCOPED_TRACE(kind == TestKeyKind::kP256 ? "P-256" : "Ed25519");
    // Both passes reuse the same two file names, so the second pass replaces the keys of the
    // first. The other key has the same kind, so its refusal below is down to the key and not to
    // its type.
    ASSERT_TRUE(GeneratePrivateKey(dir.Sub("key.pem"), kind));
    ASSERT_TRUE(GeneratePrivateKey(dir.Sub("other.pem"), kind));
    Result<SigningKey> key = LoadSigningKey(dir.Sub("key.pem"), std::nullopt);
    Result<SigningKey> other = LoadSigningKey(dir.Sub("other.pem"), std::nullopt);
    ASSERT_TRUE(key && other);
    const std::string payload = R"({"_type":"https://in-toto.io/Statement/v1"})";
    Result<DsseEnvelope> signed_envelope = SignDsseEnvelope(kInTotoPayloadType, payload, *key);
    ASSERT_TRUE(signed_envelope) << signed_envelope.error().message;
    ASSERT_EQ(signed_envelope->signatures.size(), 1u);
    EXPECT_EQ(signed_envelope->signatures[0].keyid, "");
    EXPECT_EQ(signed_envelope->payload, payload);
    EXPECT_EQ(signed_envelope->payloadType, kInTotoPayloadType);

    // Verification runs on the decoded copy, so it also shows that the JSON form keeps the signed
    // bytes intact.
    Result<DsseEnvelope> envelope = DecodeDsseEnvelope(EncodeDsseEnvelope(*signed_envelope));
    ASSERT_TRUE(envelope) << envelope.error().message;
    EXPECT_EQ(*envelope, *signed_envelope);
    Result<void> verified = VerifyDsseEnvelope(*envelope, key->public_key());
    EXPECT_TRUE(verified) << verified.error().message;

    // The message ends with the hint of the key that was tried, which each case adds, because one
    // of them tries the other key.
    const std::string refused =
        "no signature of the DSSE envelope verifies with the " + std::string(KeyTypeName(key->type())) + " key ";
    struct Case {
      std::string name;
      DsseEnvelope envelope;
      const PublicKey* key;
      std::string want;
    };
    DsseEnvelope tampered = *envelope;
    tampered.payload += " ";
    DsseEnvelope retyped = *envelope;
    retyped.payloadType = "application/json";
    DsseEnvelope bare = *envelope;
    // This is a valid signature by the right key, but over the payload without the PAE around it,
    // so it must not verify.
    Result<std::string> bare_sig = key->Sign(payload);
    ASSERT_TRUE(bare_sig);
    bare.signatures[0].sig = *bare_sig;
    DsseEnvelope none = *envelope;
    none.signatures.clear();
    DsseEnvelope second = *envelope;
    // A signature that fails does not end the search: the garbage stands first, and the good one
    // behind it still verifies the envelope.
    second.signatures.insert(second.signatures.begin(), DsseSignature{"other", "garbage"});
    // The cases point at keys owned by key and other, which outlive this vector within the loop
    // body.
    const std::vector<Case> cases = {
        {"tampered payload", tampered, &key->public_key(), refused + key->public_key().Hint()},
        {"changed type", retyped, &key->public_key(), refused + key->public_key().Hint()},
        {"signature of the bare payload", bare, &key->public_key(), refused + key->public_key().Hint()},
        {"another key", *envelope, &other->public_key(), refused + other->public_key().Hint()},
        {"no signature", none, &key->public_key(), "DSSE envelope has no signatures"},
        {"the second signature verifies", second, &key->public_key(), ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Result<void> result = VerifyDsseEnvelope(c.envelope, *c.key);
      EXPECT_EQ(result ? "" : result.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace image::testing
