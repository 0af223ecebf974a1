/*
 * Writes a verification summary as compact JSON and reads one back. The encoder emits what it is
 * given without checks and so cannot fail, while the decoder fills a summary during the JSON walk
 * and then tests the parts it requires. The two share the field names but not the order: the
 * encoder's calls fix the order of the output, whereas the decoder finds members by name.
 */
#include "attest/verification_summary.h"

#include "attest/in_toto_statement.h"
#include "base/json.h"

namespace image {

std::string EncodeVerificationSummary(const VerificationSummary& summary) {
  return json::WriteObject(json::Style::kCompact, [&](json::ObjectWriter& o) {
    o.Object("verifier", [&](json::ObjectWriter& verifier) {
      verifier.String("id", summary.verifier_id);
      // Leaving the object out loses nothing on a round trip: the decoder's verifier_version stays
      // "" when "version" is absent.
      if (!summary.verifier_version.empty()) {
        verifier.Object("version", [&](json::ObjectWriter& version) { version.String("image", summary.verifier_version); });
      }
    });
    o.String("timeVerified", summary.time_verified);
    o.String("resourceUri", summary.resource_uri);
    o.Object("policy", [&](json::ObjectWriter& policy) { policy.String("uri", summary.policy_uri); });
    o.Array("inputAttestations", [&](json::ArrayWriter& inputs) {
      for (const VerificationInput& input : summary.inputs) {
        inputs.Object([&](json::ObjectWriter& i) {
          i.String("uri", input.uri);
          i.Object("digest", [&](json::ObjectWriter& digest) { digest.String("sha256", input.sha256); });
        });
      }
    });
    o.String("verificationResult", summary.result);
    o.Array("verifiedLevels", [&](json::ArrayWriter& levels) {
      for (const std::string& level : summary.levels) levels.String(level);
    });
    // A fixed value with no field behind it; the decoder does not list this key and skips it.
    o.String("slsaVersion", "1.0");
  });
}

Result<VerificationSummary> DecodeVerificationSummary(std::string_view json) {
  // The position of a name here is the case number in the switch below, so a new key belongs at
  // the end or the cases must be renumbered.
  static constexpr std::string_view kKeys[] = {"verifier",          "timeVerified",       "resourceUri",
                                               "policy",            "inputAttestations",  "verificationResult",
                                               "verifiedLevels"};
  static constexpr std::string_view kVerifierKeys[] = {"id", "version"};
  static constexpr std::string_view kVersionKeys[] = {"image"};
  static constexpr std::string_view kPolicyKeys[] = {"uri"};
  static constexpr std::string_view kInputKeys[] = {"uri", "digest"};
  static constexpr std::string_view kDigestKeys[] = {"sha256"};
  VerificationSummary out;
  Result<void> decoded = json::Decode(json, json::Mode::kWholeDocument, [&](json::Decoder& d) {
    d.ReadObject(kKeys, [&](size_t i) {
      switch (i) {
        case 0:
          d.ReadObject(kVerifierKeys, [&](size_t j) {
            if (j == 0) {
              d.ReadString(out.verifier_id);
            } else {
              d.ReadObject(kVersionKeys, [&](size_t) { d.ReadString(out.verifier_version); });
            }
          });
          break;
        case 1: d.ReadString(out.time_verified); break;
        case 2: d.ReadString(out.resource_uri); break;
        case 3: d.ReadObject(kPolicyKeys, [&](size_t) { d.ReadString(out.policy_uri); }); break;
        case 4:
          // Should the key occur twice, the second array replaces the first instead of adding to
          // it.
          out.inputs.clear();
          d.ReadArray([&] {
            // The reference stays valid while this element is read, as the vector grows only when
            // the next element begins.
            VerificationInput& input = out.inputs.emplace_back();
            d.ReadObject(kInputKeys, [&](size_t j) {
              if (j == 0) {
                d.ReadString(input.uri);
              } else {
                d.ReadObject(kDigestKeys, [&](size_t) { d.ReadString(input.sha256); });
              }
            });
          });
          break;
        case 5: d.ReadString(out.result); break;
        case 6:
          out.levels.clear();
          d.ReadArray([&] { d.ReadString(out.levels.emplace_back()); });
          break;
      }
    });
  });
  const auto fail = [](const std::string& message) { return Fail("verification summary: " + message); };
  if (!decoded) return Fail(Wrap("verification summary: ", decoded.error()));
  // Absent, null and empty strings all arrive here as "", so one test covers the three.
  if (out.verifier_id.empty()) return fail("no verifier id");
  if (out.resource_uri.empty()) return fail("no resource URI");
  if (out.result.empty()) return fail("no verification result");
  // An input without a digest has an empty sha256 and fails here; if it is the second one, at i ==
  // 1, the message says "input attestation 2".
  for (size_t i = 0; i < out.inputs.size(); ++i) {
    if (!IsSha256Hex(out.inputs[i].sha256)) {
      return fail("input attestation " + std::to_string(i + 1) + " has no sha256 digest of 64 lower-case hex digits");
    }
  }
  return out;
}

}  // namespace image
