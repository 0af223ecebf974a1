// The attestation readers: Sigstore bundles, DSSE envelopes, in-toto
// statements, the release index predicate, SLSA provenance, the modules of
// an SBOM and the verification summary, each given the whole input.
//
// Properties, for every input a reader accepts:
// - what it read, written and read again, is the same value, and writing
//   that again gives the same bytes (bundles, envelopes, statements, index
//   predicates and verification summaries);
// - a statement read has subjects, each with a name and a 64-digit
//   lower-case hex SHA-256, and a predicate that is a JSON object;
// - a provenance read names its source commit and builder;
// - the modules of an SBOM read all have a name;
// - base64 that DecodeDsseBase64 accepts is, re-encoded in the standard
//   form, decoded to the same bytes.
// Every refusal has a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "attest/cyclonedx_sbom.h"
#include "attest/dsse_envelope.h"
#include "attest/in_toto_statement.h"
#include "attest/release_statements.h"
#include "attest/sigstore_bundle.h"
#include "attest/slsa_provenance.h"
#include "attest/verification_summary.h"
#include "base/base64.h"
#include "base/json.h"
#include "fuzz_support.h"

namespace image::fuzzing {
namespace {

// Decode → encode → decode gives the same value; encoding it is stable.
template <class Decode, class Encode>
void CheckRoundTrip(std::string_view input, const char* what, Decode decode, Encode encode) {
  auto decoded = decode(input);
  if (!decoded) {
    Check(!decoded.error().message.empty(), "a refusal has a message", what);
    return;
  }
  const std::string encoded = encode(*decoded);
  auto again = decode(encoded);
  Check(again.has_value(), "what was read and written reads again", encoded);
  Check(*again == *decoded, "what was read and written reads as the same value", encoded);
  Check(encode(*again) == encoded, "writing is stable", encoded);
}

void CheckStatement(std::string_view input) {
  Result<InTotoStatement> statement = DecodeInTotoStatement(input);
  if (!statement) return;
  Check(!statement->subject.empty(), "a statement has subjects");
  for (const StatementSubject& subject : statement->subject) {
    Check(!subject.name.empty() && IsSha256Hex(subject.sha256), "every subject has a name and a SHA-256");
  }
  Check(!statement->predicateType.empty(), "a statement has a predicate type");
  Result<std::string_view> predicate = json::Scan(statement->predicate, json::Mode::kWholeDocument);
  Check(predicate.has_value() && statement->predicate.front() == '{', "the predicate is one JSON object",
        statement->predicate);
}

void Run(std::string_view input) {
  CheckRoundTrip(input, "bundle", DecodeSigstoreBundle, EncodeSigstoreBundle);
  CheckRoundTrip(input, "envelope", DecodeDsseEnvelope, EncodeDsseEnvelope);
  CheckRoundTrip(input, "statement", DecodeInTotoStatement, EncodeInTotoStatement);
  CheckRoundTrip(input, "index predicate", DecodeReleaseIndexPredicate, EncodeReleaseIndexPredicate);
  CheckRoundTrip(input, "verification summary", DecodeVerificationSummary, EncodeVerificationSummary);
  CheckStatement(input);

  Result<ProvenanceFacts> provenance = DecodeSlsaProvenance(input);
  if (provenance) {
    Check(!provenance->commit.empty() && !provenance->builder_id.empty(), "a provenance names its commit and builder");
  } else {
    Check(!provenance.error().message.empty(), "a refusal has a message", "provenance");
  }

  Result<SbomModules> sbom = DecodeSbomModules(input);
  if (sbom) {
    for (const SbomComponent& component : sbom->components) {
      Check(!component.name.empty(), "every module of an SBOM has a name", component.purl);
    }
  } else {
    Check(!sbom.error().message.empty(), "a refusal has a message", "SBOM");
  }

  Result<std::string> bytes = DecodeDsseBase64(input);
  if (bytes) {
    Result<std::string> again = DecodeDsseBase64(Base64Encode(*bytes));
    Check(again.has_value() && *again == *bytes, "base64 re-encoded decodes to the same bytes");
  }
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
