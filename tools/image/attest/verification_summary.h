// The SLSA verification summary (v1) that a rebuilder signs about a release
// it rebuilt from source and found identical: who verified, when, which
// index, by which policy, from which provenances, and the verdict.
//   {"verifier":{"id":"<URI>","version":{"image":"<tool version>"}},
//    "timeVerified":"<RFC 3339, UTC>",
//    "resourceUri":"<repository full name>@sha256:<index hex>",
//    "policy":{"uri":"https://example.com/plinthcove/release/rebuild/v1"},
//    "inputAttestations":[{"uri":"<repository full name>@sha256:<referrer hex>","digest":{"sha256":"<bundle hex>"}},...],
//    "verificationResult":"PASSED",
//    "verifiedLevels":["SLSA_BUILD_LEVEL_1"],
//    "slsaVersion":"1.0"}
// The input attestations are the release's signed provenances, each named by
// its referrer manifest and digested as the bundle that manifest attaches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace image {

inline constexpr std::string_view kVerificationSummaryType = "https://slsa.dev/verification_summary/v1";

/// The verifier id of a rebuild when IMAGE_VERIFIER_ID does not name one.
inline constexpr std::string_view kDefaultVerifierId = "https://example.com/plinthcove/release/rebuilder";

/// The policy a rebuild applies: the release verified with the publisher's
/// key, then both binaries rebuilt at its commit with the release build and
/// the same Go release, byte for byte the ones the images hold.
inline constexpr std::string_view kRebuildPolicyUri = "https://example.com/plinthcove/release/rebuild/v1";

/// What the rebuild vouches for: provenance that exists, is signed, and
/// describes the build that was reproduced. The level of the build platform
/// itself is the publisher's claim, not the rebuilder's.
inline constexpr std::string_view kRebuildVerifiedLevel = "SLSA_BUILD_LEVEL_1";

inline constexpr std::string_view kVerificationPassed = "PASSED";

struct VerificationInput {
  std::string uri;
  std::string sha256;  // 64 lower-case hex digits

  bool operator==(const VerificationInput&) const = default;
};

struct VerificationSummary {
  std::string verifier_id;
  std::string verifier_version;  // the tool's version ("" leaves "version" out)
  std::string time_verified;
  std::string resource_uri;
  std::string policy_uri;
  std::vector<VerificationInput> inputs;
  std::string result;  // "PASSED" or "FAILED"
  std::vector<std::string> levels;

  bool operator==(const VerificationSummary&) const = default;
};

/// The compact JSON above, members in that order; "slsaVersion" is "1.0".
/// Cannot fail.
std::string EncodeVerificationSummary(const VerificationSummary& summary);

/// Reads a summary (members in any order, matched as the JSON reader
/// matches them; unknown members ignored). Errors, each after "verification
/// summary: ": the JSON reader's message, "no verifier id", "no resource
/// URI", "no verification result", "input attestation N has no sha256
/// digest of 64 lower-case hex digits" (N from 1).
Result<VerificationSummary> DecodeVerificationSummary(std::string_view json);

}  // namespace image
