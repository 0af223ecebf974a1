// The referrer manifest of a Sigstore bundle: its exact bytes for a fixed
// input, and what the manifest and index readers make of it.
#include "oci/oci_referrer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "oci/oci_layout.h"

namespace image {
namespace {

// The digest and size expected below are taken over exactly these 105 bytes. Changing even a space
// here means a new kBundleDigest and new values in the expected manifest text, the layer size
// checks and the fallback tag.
constexpr char kBundle[] =
    R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json","verificationMaterial":{},"dsseEnvelope":{}})";
constexpr char kBundleDigest[] = "sha256:c53d9b57dff28d90d17d3e8a9078cbec58d93bc9952a36e1da37a18993d8cec6";
// SHA-256 of the two bytes {}, which stand in for a configuration because a bundle has none of its
// own.
constexpr char kEmptyDigest[] = "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// A platform manifest's descriptor as an index lists it: its platform,
// annotations and artifact type are not part of a subject.
Descriptor PlatformSubject() {
  Descriptor subject;
  subject.mediaType = std::string(kOciManifestMediaType);
  // Sixty-four hex digits make a full SHA-256, so the text parses and the result can be
  // dereferenced without a check.
  subject.digest = *ParseDigest("sha256:" + std::string(64, 'a'));
  subject.size = 1234;
  // Whatever is set from here on must be absent from the expected text, so a writer that copied
  // the whole descriptor would fail the comparison.
  subject.platform.emplace();
  subject.platform->architecture = "amd64";
  subject.platform->os = "linux";
  subject.annotations = {{"org.example.note", "not copied"}};
  subject.artifactType = "application/example";
  return subject;
}

// Compares the whole text rather than decoded fields, because a manifest is addressed by the
// digest of its bytes: another key order or a stray space would make it a different object in a
// registry.
TEST(MakeBundleReferrer, WritesTheSameBytesForTheSameInput) {
  const ReferrerArtifact artifact =
      MakeBundleReferrer(kBundle, "https://cyclonedx.org/bom", "sbom.sigstore.json", PlatformSubject());
  const std::string want =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("artifactType":"application/vnd.dev.sigstore.bundle.v0.3+json",)"
      R"("config":{"mediaType":"application/vnd.oci.empty.v1+json",)"
      R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},)"
      R"("layers":[{"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json",)"
      R"("digest":"sha256:c53d9b57dff28d90d17d3e8a9078cbec58d93bc9952a36e1da37a18993d8cec6","size":105,)"
      R"("annotations":{"org.opencontainers.image.title":"sbom.sigstore.json"}}],)"
      R"("subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("digest":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":1234},)"
      R"("annotations":{"dev.sigstore.bundle.content":"dsse-envelope",)"
      R"("dev.sigstore.bundle.predicateType":"https://cyclonedx.org/bom"}})";
  EXPECT_EQ(artifact.manifest, want);
  // Built again from equal arguments, so anything that varies between calls, such as a time, would
  // show up as a difference.
  EXPECT_EQ(MakeBundleReferrer(kBundle, "https://cyclonedx.org/bom", "sbom.sigstore.json", PlatformSubject()).manifest,
            want);

  // The blobs it names: the empty configuration, then the bundle.
  ASSERT_EQ(artifact.blobs.size(), 2u);
  EXPECT_EQ(artifact.blobs[0].mediaType, "application/vnd.oci.empty.v1+json");
  EXPECT_EQ(artifact.blobs[0].digest.String(), kEmptyDigest);
  EXPECT_EQ(artifact.blobs[0].bytes, "{}");
  EXPECT_EQ(artifact.blobs[1].mediaType, "application/vnd.dev.sigstore.bundle.v0.3+json");
  EXPECT_EQ(artifact.blobs[1].digest.String(), kBundleDigest);
  // The bundle has to be carried unchanged, since writing its JSON anew could alter the bytes and
  // break the digest.
  EXPECT_EQ(artifact.blobs[1].bytes, kBundle);
}

// Reads the manifest back with different input: the subject is an index, and the title holds
// quotation marks, which must be escaped in the JSON and come back as they were.
TEST(MakeBundleReferrer, DecodesAsAManifestWithItsArtifactTypeAndSubject) {
  Descriptor index_subject;
  index_subject.mediaType = std::string(kOciIndexMediaType);
  index_subject.digest = *ParseDigest("sha256:" + std::string(64, 'b'));
  index_subject.size = 77;
  const ReferrerArtifact artifact = MakeBundleReferrer(kBundle, "https://slsa.dev/provenance/v1",
                                                       "provenance \"x\".sigstore.json", index_subject);
  const Result<ImageManifest> manifest = DecodeImageManifest(artifact.manifest, json::Mode::kWholeDocument);
  // Ends the test on a failed decode, since the lines below reach into the result.
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  EXPECT_EQ(manifest->schemaVersion, 2);
  EXPECT_EQ(manifest->mediaType, kOciManifestMediaType);
  EXPECT_EQ(manifest->artifactType, kSigstoreBundleMediaType);
  EXPECT_EQ(manifest->config.mediaType, kOciEmptyMediaType);
  EXPECT_EQ(manifest->config.digest.String(), kEmptyDigest);
  EXPECT_EQ(manifest->config.size, 2);
  ASSERT_EQ(manifest->layers.size(), 1u);
  EXPECT_EQ(manifest->layers[0].mediaType, kSigstoreBundleMediaType);
  EXPECT_EQ(manifest->layers[0].digest.String(), kBundleDigest);
  EXPECT_EQ(manifest->layers[0].size, 105);
  EXPECT_EQ(manifest->layers[0].annotations,
            (std::map<std::string, std::string>{{"org.opencontainers.image.title", "provenance \"x\".sigstore.json"}}));
  ASSERT_TRUE(manifest->subject.has_value());
  EXPECT_EQ(manifest->subject->mediaType, kOciIndexMediaType);
  EXPECT_EQ(manifest->subject->digest, index_subject.digest);
  EXPECT_EQ(manifest->subject->size, 77);
  const std::map<std::string, std::string> want_annotations{
      {"dev.sigstore.bundle.content", "dsse-envelope"},
      {"dev.sigstore.bundle.predicateType", "https://slsa.dev/provenance/v1"},
  };
  EXPECT_EQ(manifest->annotations, want_annotations);
}

// A tag may not contain a colon, so the one after the algorithm becomes a dash and the hex digits
// stay in full. The result has 6 + 1 + 64 = 71 characters, within the 128 allowed for a tag.
TEST(ReferrersFallbackTag, IsTheDigestWithADash) {
  EXPECT_EQ(ReferrersFallbackTag(*ParseDigest(kBundleDigest)),
            "sha256-c53d9b57dff28d90d17d3e8a9078cbec58d93bc9952a36e1da37a18993d8cec6");
}

}  // namespace
}  // namespace image
