// The proof of a release against what its index says of each image: a
// release built by the real build-all, pushed to Debian's real
// docker-registry, and an index put beside it whose entries misstate an
// image.
#include "proof/release_proof.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "client_harness.h"
#include "http/http_transport.h"
#include "oci/oci_layout.h"
#include "oci/oci_publish.h"
#include "oci_layout_writer.h"
#include "registry/registry_client.h"
#include "registry_server.h"
#include "release_images.h"
#include "test_support.h"

namespace image::testing {
namespace {

// `text` with its first `from` made `to`; fails the test when there is none.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// An index entry with the manifest's digest and another size: the manifest
// served by that digest is the image's, and still the proof fails, naming
// both sizes.
TEST(VerifyReleaseIndex, RefusesAnEntryWhoseSizeIsNotTheManifests) {
  std::string why;
  const std::optional<ReleaseFixture> release = BuiltRelease(&why);
  ASSERT_TRUE(release.has_value()) << why;
  const std::unique_ptr<RegistryServer> server = StartRegistry();
  ASSERT_NE(server, nullptr);
  TempDir work;
  const WrittenLayout layout = WriteReleaseLayout(work.Sub("layout"), ReleaseLayout(*release));
  auto opened = OpenLayout(layout.dir);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto index = SelectPlatformIndex(*opened);
  ASSERT_TRUE(index.has_value()) << index.error().message;
  const std::string repository = server->host() + "/release/app";
  ASSERT_TRUE(PushImageIndex(ParsedReference(repository + ":v1"), *index, QuietOptions()).has_value());

  // The index once more, its amd64 entry one byte longer, under :misstated.
  const std::string& manifest = layout.images[0].manifest_digest;
  const std::string size = std::to_string(ReadFileOrDie(layout.dir + "/blobs/sha256/" + manifest.substr(7)).size());
  const std::string longer = std::to_string(std::stoul(size) + 1);
  const std::string misstated = Replaced(index->document, "\"digest\":\"" + manifest + "\",\"size\":" + size,
                                         "\"digest\":\"" + manifest + "\",\"size\":" + longer);
  const ImageReference ref = ParsedReference(repository + ":misstated");
  auto client = openRegistryClient(ref, QuietOptions());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  HttpRequest put;
  put.method = "PUT";
  put.url = RegistryBaseUrl(**client) + "/v2/release/app/manifests/misstated";
  put.headers.push_back({"Content-Type", index->mediaType});
  put.body = StringBody(misstated);
  auto answer = Send(**client, std::move(put));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_EQ(answer->status, 201) << answer->body;

  ReleaseProofRequest request{.reference = ref, .commit = release->commit, .receipts_dir = release->Dist()};
  request.client = QuietOptions();
  auto proof = VerifyRelease(RunContext(), request);
  ASSERT_FALSE(proof.has_value());
  EXPECT_EQ(proof.error().message,
            "linux/amd64 manifest " + manifest + ": is " + size + " bytes, the index says " + longer);
}

}  // namespace
}  // namespace image::testing
