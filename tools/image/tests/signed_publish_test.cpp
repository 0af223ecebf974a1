// Signed publication in process: a release built by the real build-all,
// published with its statements to Debian's real docker-registry (no
// referrers API: the referrers are listed under the fallback tags), and
// published again.
#include "proof/signed_publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attest/signing_key.h"
#include "attest_fixtures.h"
#include "client_harness.h"
#include "oci/oci_layout.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "registry_server.h"
#include "release_images.h"
#include "test_support.h"

namespace image::testing {
namespace {

// "<subject> <kind>" of each referrer pushed, in order.
std::vector<std::string> PushedKinds(const SignedPublication& publication) {
  std::vector<std::string> kinds;
  for (const PushedReferrer& pushed : publication.pushed) kinds.push_back(pushed.subject + " " + pushed.kind);
  return kinds;
}

// A re-publish of the same release under the same tag finds its statements
// attached and pushes none again; one whose provenance differs, as another
// GITHUB_REF makes it (the index statement states the ref too), pushes its
// own provenance and index statement beside the earlier ones and finds the
// SBOMs, which do not name the ref, attached.
TEST(PublishSignedRelease, AttachesAgainOnlyTheStatementsThatDiffer) {
  std::string why;
  const std::optional<ReleaseFixture> release = BuiltRelease(&why);
  ASSERT_TRUE(release.has_value()) << why;
  std::string error;
  const std::unique_ptr<RegistryServer> server = RegistryServer::Start({}, error);
  ASSERT_NE(server, nullptr) << error;
  TempDir work;
  const WrittenLayout layout = WriteReleaseLayout(work.Sub("layout"), ReleaseLayout(*release));
  auto opened = OpenLayout(layout.dir);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto index = SelectPlatformIndex(*opened);
  ASSERT_TRUE(index.has_value()) << index.error().message;
  ASSERT_TRUE(GeneratePrivateKey(work.Sub("key.pem"), TestKeyKind::kP256));
  const ImageReference ref = ParsedReference(server->host() + "/release/app:" + kReleaseVersion);

  // publish-oci --all-platforms --sign-key in CI with GITHUB_REF `ci_ref`.
  auto publish = [&](const std::string& ci_ref) -> Result<SignedPublication> {
    auto key = LoadSigningKey(work.Sub("key.pem"), std::nullopt);
    if (!key) return Fail(key.error());
    SignedPublishRequest request;
    request.reference = ref;
    request.index = *index;
    request.receipts_dir = release->Dist();
    request.ci.ref = ci_ref;
    request.client = QuietOptions();
    return PublishSignedRelease(RunContext(), request, std::move(*key));
  };
  const std::string tag_ref = std::string("refs/tags/") + kReleaseVersion;
  struct Step {
    std::string name;
    std::string ci_ref;
    std::vector<std::string> want_pushed;
  };
  const std::vector<Step> steps = {
      {"first", tag_ref,
       {"linux/amd64 sbom", "linux/amd64 provenance", "linux/arm64 sbom", "linux/arm64 provenance",
        "index signature"}},
      {"again with the same ref", tag_ref, {}},
      {"again with another ref", "refs/heads/main",
       {"linux/amd64 provenance", "linux/arm64 provenance", "index signature"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto published = publish(step.ci_ref);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    EXPECT_EQ(PushedKinds(*published), step.want_pushed);
  }

  // Each image lists its SBOM once and a provenance of each ref (in no
  // order that matters).
  auto client = OpenPullClient(ref, QuietOptions());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  for (const WrittenImage& image : layout.images) {
    SCOPED_TRACE(image.platform);
    auto listing = ListReferrers(**client, ref, *ParseDigest(image.manifest_digest), kSigstoreBundleMediaType);
    ASSERT_TRUE(listing.has_value()) << listing.error().message;
    std::vector<std::string> types;
    for (const Descriptor& referrer : listing->referrers) {
      types.push_back(referrer.annotations.at(std::string(kBundlePredicateTypeAnnotation)));
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"https://cyclonedx.org/bom", "https://slsa.dev/provenance/v1",
                                               "https://slsa.dev/provenance/v1"}));
  }
}

}  // namespace
}  // namespace image::testing
