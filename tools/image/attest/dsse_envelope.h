// DSSE envelopes: a payload, its type and signatures over the
// pre-authentication encoding of the two, never over the payload alone.
//   {"payloadType":"...","payload":"<base64>","signatures":[{"keyid":"","sig":"<base64>"}]}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attest/signing_key.h"
#include "base/errors.h"

namespace image {

/// The payload type of an in-toto statement.
inline constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";

struct DsseSignature {
  std::string keyid;  // an unauthenticated hint; "" when none
  std::string sig;    // the signature's bytes

  bool operator==(const DsseSignature&) const = default;
};

struct DsseEnvelope {
  std::string payloadType;
  std::string payload;  // the payload's bytes
  std::vector<DsseSignature> signatures;

  bool operator==(const DsseEnvelope&) const = default;
};

/// PAE(type, body) = "DSSEv1" SP LEN(type) SP type SP LEN(body) SP body, each
/// LEN the byte count in ASCII decimal: the bytes that are signed.
std::string PreAuthenticationEncoding(std::string_view type, std::string_view body);

/// The compact JSON of `envelope`: payloadType, payload (standard base64,
/// padded), signatures (each keyid, then sig in standard base64), in that
/// order. Cannot fail.
std::string EncodeDsseEnvelope(const DsseEnvelope& envelope);

/// Decodes base64 of either alphabet, standard ("+", "/") or URL-safe ("-",
/// "_"), padded or not; one text uses one alphabet. Error: "illegal base64
/// data at input byte N" (the first byte of the other alphabet, or where the
/// strict decoder of base64.h stops on the padded text).
Result<std::string> DecodeDsseBase64(std::string_view text);

/// Reads an envelope (one JSON object; members in any order, matched as the
/// JSON reader matches them; unknown members ignored). payload and sig may
/// use either base64 alphabet, padded or not. Errors, each after "DSSE
/// envelope: ": the JSON reader's message, "no payloadType", "no payload",
/// "payload: <base64 error>", "no signatures", "signature N: no sig",
/// "signature N: sig: <base64 error>" (N counting from 1).
Result<DsseEnvelope> DecodeDsseEnvelope(std::string_view json);

/// An envelope of `payload` of type `payload_type` with one signature by
/// `key` over their pre-authentication encoding, keyid "". Error: the key's
/// ("sign: ...").
Result<DsseEnvelope> SignDsseEnvelope(std::string_view payload_type, std::string_view payload, const SigningKey& key);

/// Succeeds when at least one signature of `envelope` is `key`'s signature of
/// the pre-authentication encoding of its payload type and payload. The type
/// is not checked here: the caller compares it with the one it expects.
/// Errors: "DSSE envelope has no signatures", "no signature of the DSSE
/// envelope verifies with the <type> key <hint>", and the key's ("verify:
/// ...").
Result<void> VerifyDsseEnvelope(const DsseEnvelope& envelope, const PublicKey& key);

}  // namespace image
