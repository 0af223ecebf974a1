/*
 * Pins the JSON form of a verification summary from both sides. One sample value is encoded,
 * compared with the exact expected text and decoded again to an equal value, while a table of bad
 * documents must each be refused with an exact error message.
 */
#include "attest/verification_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace image::testing {
namespace {

// The values are matched to members by position and most are strings, so two swapped ones would
// still compile. The repeated digits differ (e, 1, 2) so that a mixed-up digest shows in the
// comparison.
VerificationSummary SampleSummary() {
  return {"https://rebuilder.example.com",
          "1.3.0",
          "2027-01-04T12:00:00Z",
          "registry.example.com/team/plinthcove@sha256:" + std::string(64, 'e'),
          std::string(kRebuildPolicyUri),
          {{"registry.example.com/team/plinthcove@sha256:" + std::string(64, '1'), std::string(64, '2')}},
          "PASSED",
          {"SLSA_BUILD_LEVEL_1"}};
}

TEST(VerificationSummary, RoundTrip) {
  const std::string encoded = EncodeVerificationSummary(SampleSummary());
  // The comparison is byte for byte, so member order counts too. The policy URI is spelled out
  // here, so a change to kRebuildPolicyUri fails the test.
  EXPECT_EQ(encoded,
            R"({"verifier":{"id":"https://rebuilder.example.com","version":{"image":"1.3.0"}},)"
            R"("timeVerified":"2027-01-04T12:00:00Z",)"
            R"("resourceUri":"registry.example.com/team/plinthcove@sha256:)" + std::string(64, 'e') + R"(",)"
            R"("policy":{"uri":"https://example.com/plinthcove/release/rebuild/v1"},)"
            R"("inputAttestations":[{"uri":"registry.example.com/team/plinthcove@sha256:)" + std::string(64, '1') +
                R"(","digest":{"sha256":")" + std::string(64, '2') + R"("}}],)"
            R"("verificationResult":"PASSED","verifiedLevels":["SLSA_BUILD_LEVEL_1"],"slsaVersion":"1.0"})");
  Result<VerificationSummary> decoded = DecodeVerificationSummary(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, SampleSummary());
  // An empty version must drop the member altogether, not write it as an empty string.
  VerificationSummary bare = SampleSummary();
  bare.verifier_version.clear();
  EXPECT_EQ(EncodeVerificationSummary(bare).find("\"version\""), std::string::npos);
}

TEST(VerificationSummary, DecodeRefuses) {
  struct Case {
    std::string name, json, want;
  };
  // The missing-field cases supply the other required fields, so just one check can fail. The last
  // case also lacks a verifier and a resource, yet expects the type error, which must therefore be
  // reported first. Input attestations are numbered from 1 in messages.
  const std::vector<Case> cases = {
      {"not JSON", "{", "verification summary: unexpected end of JSON input"},
      {"no verifier", R"({"resourceUri":"r","verificationResult":"PASSED"})", "verification summary: no verifier id"},
      {"no resource", R"({"verifier":{"id":"v"},"verificationResult":"PASSED"})",
       "verification summary: no resource URI"},
      {"no result", R"({"verifier":{"id":"v"},"resourceUri":"r"})", "verification summary: no verification result"},
      {"an input of another digest",
       R"({"verifier":{"id":"v"},"resourceUri":"r","verificationResult":"PASSED",)"
       R"("inputAttestations":[{"uri":"a","digest":{"sha512":"00"}}]})",
       "verification summary: input attestation 1 has no sha256 digest of 64 lower-case hex digits"},
      {"a result of the wrong type", R"({"verificationResult":true})",
       "verification summary: json: cannot unmarshal bool into field verificationResult of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VerificationSummary> decoded = DecodeVerificationSummary(c.json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.want);
  }
}

}  // namespace
}  // namespace image::testing
