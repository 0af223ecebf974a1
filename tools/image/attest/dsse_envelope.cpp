/*
 * Packs a typed payload with its signatures into JSON and back, and signs and verifies such
 * envelopes. In memory the payload and signatures are raw bytes; base64 exists only in the JSON,
 * added by the encoder and removed by the decoder. Signing and verifying both go through
 * PreAuthenticationEncoding, so they cover the same bytes however the JSON was laid out. Decoding
 * checks form only, and a decoded envelope proves nothing until VerifyDsseEnvelope succeeds.
 */
#include "attest/dsse_envelope.h"

#include "base/base64.h"
#include "base/json.h"

namespace image {

// The lengths fix where type and body end, so bytes cannot move from one to the other under the
// same signature. Type "a" with body "bc" gives "DSSEv1 1 a 2 bc". Any change to this layout
// invalidates existing signatures.
std::string PreAuthenticationEncoding(std::string_view type, std::string_view body) {
  std::string out = "DSSEv1 ";
  out += std::to_string(type.size());
  out += ' ';
  out += type;
  out += ' ';
  out += std::to_string(body.size());
  out += ' ';
  out += body;
  return out;
}

std::string EncodeDsseEnvelope(const DsseEnvelope& envelope) {
  return json::WriteObject(json::Style::kCompact, [&](json::ObjectWriter& o) {
    o.String("payloadType", envelope.payloadType);
    o.String("payload", Base64Encode(envelope.payload));
    o.Array("signatures", [&](json::ArrayWriter& a) {
      for (const DsseSignature& signature : envelope.signatures) {
        a.Object([&](json::ObjectWriter& s) {
          s.String("keyid", signature.keyid);
          s.String("sig", Base64Encode(signature.sig));
        });
      }
    });
  });
}

Result<std::string> DecodeDsseBase64(std::string_view text) {
  std::string standard(text);
  bool standard_alphabet = false;
  bool url_alphabet = false;
  for (size_t i = 0; i < standard.size(); ++i) {
    char& c = standard[i];
    const bool url = c == '-' || c == '_';
    const bool plain = c == '+' || c == '/';
    // The first special character settles the alphabet, and one from the other fails: "ab+_" stops
    // at byte 3. Characters are replaced one for one, so positions still match the caller's text.
    if ((url && standard_alphabet) || (plain && url_alphabet)) {
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    }
    if (url) {
      url_alphabet = true;
      c = c == '-' ? '+' : '/';
    } else if (plain) {
      standard_alphabet = true;
    }
  }
  // Restores omitted padding: "YWI" has 3 characters and gets one "=". A remainder of 1 gets
  // three, which is left for the strict decoder to judge.
  if (standard.size() % 4 != 0) standard.append(4 - standard.size() % 4, '=');
  return Base64Decode(standard);
}

Result<DsseEnvelope> DecodeDsseEnvelope(std::string_view json) {
  static constexpr std::string_view kKeys[] = {"payloadType", "payload", "signatures"};
  static constexpr std::string_view kSignatureKeys[] = {"keyid", "sig"};
  DsseEnvelope out;
  std::string payload;
  bool has_payload = false;
  std::vector<DsseSignature> encoded;  // signatures with sig still in base64
  Result<void> decoded = json::Decode(json, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0: d.ReadString(out.payloadType); break;
        // The flag tells a missing payload from an empty one, which the string alone could not.
        case 1: has_payload = d.ReadString(payload) == json::Got::kValue; break;
        case 2:
          encoded.clear();
          d.ReadArray([&] {
            // The reference stays valid because nothing is appended to the vector until this
            // element has been read.
            DsseSignature& signature = encoded.emplace_back();
            d.ReadObject(kSignatureKeys, [&](size_t j) {
              switch (j) {
                case 0: d.ReadString(signature.keyid); break;
                case 1: d.ReadString(signature.sig); break;
              }
            });
          });
          break;
      }
    });
  });
  const auto fail = [](const std::string& message) { return Fail("DSSE envelope: " + message); };
  if (!decoded) return Fail(Wrap("DSSE envelope: ", decoded.error()));
  if (out.payloadType.empty()) return fail("no payloadType");
  if (!has_payload) return fail("no payload");
  Result<std::string> bytes = DecodeDsseBase64(payload);
  if (!bytes) return Fail(Wrap("DSSE envelope: payload: ", bytes.error()));
  out.payload = std::move(*bytes);
  if (encoded.empty()) return fail("no signatures");
  // One malformed signature rejects the whole envelope, even when others are well formed. The
  // order is kept, so N in a message is the position in the document.
  for (size_t i = 0; i < encoded.size(); ++i) {
    const std::string where = "signature " + std::to_string(i + 1) + ": ";
    if (encoded[i].sig.empty()) return fail(where + "no sig");
    Result<std::string> sig = DecodeDsseBase64(encoded[i].sig);
    if (!sig) return Fail(Wrap("DSSE envelope: " + where + "sig: ", sig.error()));
    out.signatures.push_back({std::move(encoded[i].keyid), std::move(*sig)});
  }
  return out;
}

Result<DsseEnvelope> SignDsseEnvelope(std::string_view payload_type, std::string_view payload, const SigningKey& key) {
  Result<std::string> sig = key.Sign(PreAuthenticationEncoding(payload_type, payload));
  if (!sig) return Fail(sig.error());
  DsseEnvelope out;
  out.payloadType = payload_type;
  out.payload = payload;
  out.signatures.push_back({"", std::move(*sig)});
  return out;
}

Result<void> VerifyDsseEnvelope(const DsseEnvelope& envelope, const PublicKey& key) {
  if (envelope.signatures.empty()) return Fail("DSSE envelope has no signatures");
  const std::string signed_bytes = PreAuthenticationEncoding(envelope.payloadType, envelope.payload);
  // The keyid is not consulted; each signature is tried in turn. A mismatch moves on to the next,
  // but an error from the key ends the search at once, even if a later signature would match.
  for (const DsseSignature& signature : envelope.signatures) {
    Result<bool> verified = key.Verify(signed_bytes, signature.sig);
    if (!verified) return Fail(verified.error());
    if (*verified) return Ok();
  }
  return Fail("no signature of the DSSE envelope verifies with the " + std::string(KeyTypeName(key.type())) +
              " key " + key.Hint());
}

}  // namespace image
