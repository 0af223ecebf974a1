/*
 * Moves a signed statement into one compact JSON document and back, and checks it against a key.
 * Signing encodes the statement, seals it in an envelope and adds the key's hint; verifying goes
 * from hint to signature to payload type and only then parses the statement. Encoding and decoding
 * deal with the JSON form alone, so a decoded bundle has had no signature checked until
 * VerifyStatementBundle accepts it.
 */
#include "attest/sigstore_bundle.h"

#include "base/json.h"
#include "base/text.h"

namespace image {

std::string EncodeSigstoreBundle(const SigstoreBundle& bundle) {
  return json::WriteObject(json::Style::kCompact, [&](json::ObjectWriter& o) {
    o.String("mediaType", kSigstoreBundleMediaType);
    o.Object("verificationMaterial", [&](json::ObjectWriter& material) {
      material.Object("publicKey", [&](json::ObjectWriter& key) { key.String("hint", bundle.hint); });
      material.Array("tlogEntries", [](json::ArrayWriter&) {});
      material.Object("timestampVerificationData", [](json::ObjectWriter& timestamps) {
        timestamps.Array("rfc3161Timestamps", [](json::ArrayWriter&) {});
      });
    });
    // EncodeDsseEnvelope returns JSON text, so it goes in as it is; String would quote and escape
    // it.
    o.Raw("dsseEnvelope", EncodeDsseEnvelope(bundle.dsseEnvelope));
  });
}

Result<SigstoreBundle> DecodeSigstoreBundle(std::string_view json) {
  static constexpr std::string_view kKeys[] = {"mediaType", "verificationMaterial", "dsseEnvelope"};
  static constexpr std::string_view kMaterialKeys[] = {"publicKey"};
  static constexpr std::string_view kKeyKeys[] = {"hint"};
  SigstoreBundle out;
  std::string media_type;
  std::string envelope;  // its JSON text; "" when absent or null
  Result<void> decoded = json::Decode(json, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0: d.ReadString(media_type); break;
        case 1:
          d.ReadObject(kMaterialKeys, [&](size_t) {
            d.ReadObject(kKeyKeys, [&](size_t) { d.ReadString(out.hint); });
          });
          break;
        case 2:
          // Raw would return the text "null", which is not empty and would get past the check for
          // a missing envelope. Clearing also drops the text of an earlier duplicate member.
          if (d.Peek() == json::Type::kNull) {
            d.Skip();
            envelope.clear();
          } else {
            envelope = d.Raw();
          }
          break;
      }
    });
  });
  const auto fail = [](const std::string& message) { return Fail("Sigstore bundle: " + message); };
  if (!decoded) return Fail(Wrap("Sigstore bundle: ", decoded.error()));
  if (media_type != kSigstoreBundleMediaType) {
    return fail("mediaType " + Quote(media_type) + " is not " + Quote(kSigstoreBundleMediaType));
  }
  if (out.hint.empty()) return fail("no public key hint");
  if (envelope.empty()) return fail("no dsseEnvelope");
  // The envelope is parsed only after the outer checks, so a document of another media type is
  // reported as that and not as a bad envelope.
  Result<DsseEnvelope> dsse = DecodeDsseEnvelope(envelope);
  if (!dsse) return Fail(Wrap("Sigstore bundle: ", dsse.error()));
  out.dsseEnvelope = std::move(*dsse);
  return out;
}

Result<SigstoreBundle> SignStatementBundle(const InTotoStatement& statement, const SigningKey& key) {
  Result<DsseEnvelope> envelope = SignDsseEnvelope(kInTotoPayloadType, EncodeInTotoStatement(statement), key);
  if (!envelope) return Fail(envelope.error());
  return SigstoreBundle{key.public_key().Hint(), std::move(*envelope)};
}

Result<InTotoStatement> VerifyStatementBundle(const SigstoreBundle& bundle, const PublicKey& key) {
  const std::string hint = key.Hint();
  // The hint lies outside the signed envelope, so a match proves nothing by itself. Comparing it
  // first makes a wrong key show up as a hint mismatch and not as a failed signature.
  if (bundle.hint != hint) {
    return Fail("Sigstore bundle: key hint " + Quote(bundle.hint) + " is not the hint " + hint + " of the key");
  }
  Result<void> verified = VerifyDsseEnvelope(bundle.dsseEnvelope, key);
  if (!verified) return Fail(verified.error());
  // A valid signature shows that the key signed this payload, not that the payload is a statement,
  // so the type is settled before parsing.
  if (bundle.dsseEnvelope.payloadType != kInTotoPayloadType) {
    return Fail("Sigstore bundle: payloadType " + Quote(bundle.dsseEnvelope.payloadType) + " is not " +
                Quote(kInTotoPayloadType));
  }
  return DecodeInTotoStatement(bundle.dsseEnvelope.payload);
}

}  // namespace image
