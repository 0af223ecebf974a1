// Sigstore bundles v0.3 of a DSSE envelope signed with a plain key: the
// verification material names the key only by its hint; there is no
// transparency-log entry and no timestamp.
//   {"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json",
//    "verificationMaterial":{"publicKey":{"hint":"<hint>"},"tlogEntries":[],
//                            "timestampVerificationData":{"rfc3161Timestamps":[]}},
//    "dsseEnvelope":{...}}
#pragma once

#include <string>
#include <string_view>

#include "attest/dsse_envelope.h"
#include "attest/in_toto_statement.h"
#include "attest/signing_key.h"
#include "base/errors.h"
#include "base/media_types.h"

namespace image {

struct SigstoreBundle {
  std::string hint;  // verificationMaterial.publicKey.hint
  DsseEnvelope dsseEnvelope;

  bool operator==(const SigstoreBundle&) const = default;
};

/// The compact JSON of `bundle`, members in the order above, with empty
/// tlogEntries and rfc3161Timestamps. Cannot fail.
std::string EncodeSigstoreBundle(const SigstoreBundle& bundle);

/// Reads a bundle (members in any order, matched as the JSON reader matches
/// them; tlog entries, timestamps and unknown members are not read). Errors,
/// each after "Sigstore bundle: ": the JSON reader's message, "mediaType %q is
/// not \"application/vnd.dev.sigstore.bundle.v0.3+json\"", "no public key
/// hint", "no dsseEnvelope", and "DSSE envelope: ..." (DecodeDsseEnvelope's).
Result<SigstoreBundle> DecodeSigstoreBundle(std::string_view json);

/// `statement` encoded, signed by `key` in a DSSE envelope of the in-toto
/// payload type and put in a bundle with the key's hint. Error: the key's
/// ("sign: ...").
Result<SigstoreBundle> SignStatementBundle(const InTotoStatement& statement, const SigningKey& key);

/// Verifies a bundle under `key` and returns its statement. In order: the
/// hint must be the key's ("Sigstore bundle: key hint %q is not the hint
/// <64 hex digits> of the key"), a signature must verify (VerifyDsseEnvelope's
/// messages), the payload type must be "application/vnd.in-toto+json"
/// ("Sigstore bundle: payloadType %q is not ..."), and the payload must be a
/// statement (DecodeInTotoStatement's messages). The predicate is left to
/// the caller, which knows its type.
Result<InTotoStatement> VerifyStatementBundle(const SigstoreBundle& bundle, const PublicKey& key);

}  // namespace image
