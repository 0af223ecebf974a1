/*
 * Packages the built release into OCI layouts, publishes them with the real tool to a test
 * registry, then predicts, reads back or alters what the registry holds. SetUp has to find the
 * release first, and StartRegistry has to run before anything that publishes, because the address
 * comes from server_. A signed case makes keys, calls PublishSignedLayout, and goes from the
 * returned SignedRelease through the fallback tags to referrer digests, bundles and statements.
 * The expected outputs are built from the digests of the written layout. Many helpers report a
 * problem with EXPECT and return an empty value, so the failure is recorded while the test goes
 * on.
 */
#include "signed_release_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "attest/signing_key.h"
#include "attest/sigstore_bundle.h"
#include "attest/slsa_provenance.h"
#include "base/json.h"
#include "client_harness.h"
#include "http/http_transport.h"
#include "oci/oci_publish.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "oci_layout_writer.h"
#include "publish_support.h"
#include "release_support.h"

namespace image::testing {

namespace fs = std::filesystem;

std::string MiddleByteChanged(std::string bytes) {
  // Flipping one bit keeps the length and changes the digest, so a size check alone cannot notice
  // it: of 5 bytes, index 2 changes, and an 'a' there becomes 'A'. The input must not be empty.
  bytes[bytes.size() / 2] ^= 0x20;
  return bytes;
}

std::string BlankAdded(std::string document) {
  // Position 1 is just after the brace, so {"a":1} becomes { "a":1}: the same JSON value, but one
  // byte longer and with another digest. An empty document makes insert throw.
  return document.insert(1, " ");
}

LayerRecipe Layer(const TarWriter& writer, LayerFormat format) {
  return {.tar = writer.Archive(), .format = format};
}

// A missing `from` is a non-fatal failure and gives the text back unchanged. Later occurrences
// stay as they are.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string OnlyReferrer(const std::vector<Descriptor>& referrers, const std::string& type) {
  std::vector<std::string> found;
  for (const Descriptor& d : referrers) {
    auto annotation = d.annotations.find("dev.sigstore.bundle.predicateType");
    if (annotation != d.annotations.end() && annotation->second == type) found.push_back(d.digest.String());
  }
  // Two referrers of one type fail the test just as none does. The caller still gets the first
  // one, or "" when there is none.
  EXPECT_EQ(found.size(), 1u) << type;
  return found.empty() ? "" : found[0];
}

PlatformIndex ReadPlatformIndex(const WrittenLayout& layout) {
  auto opened = OpenLayout(layout.dir);
  EXPECT_TRUE(opened.has_value());
  // Fail is wrapped in a Result so that both branches have one type. A layout that does not open
  // therefore fails the second expectation too and ends as an empty PlatformIndex.
  auto index = opened ? SelectPlatformIndex(*opened) : Result<PlatformIndex>(Fail("no layout"));
  EXPECT_TRUE(index.has_value());
  return index.value_or(PlatformIndex{});
}

// Copies media type, digest and size alone, so the entry's platform and annotations do not reach
// the subject. A given position must be below the number of images in the index.
Descriptor SubjectOf(const PlatformIndex& index, std::optional<size_t> position) {
  Descriptor subject;
  if (position) {
    const Descriptor& entry = index.images[*position].descriptor();
    subject.mediaType = entry.mediaType;
    subject.digest = entry.digest;
    subject.size = entry.size;
  } else {
    subject.mediaType = index.mediaType;
    subject.digest = index.digest;
    // The index has no descriptor of its own to copy from, so its size is counted from the
    // document's bytes.
    subject.size = static_cast<int64_t>(index.document.size());
  }
  return subject;
}

// The order of lines is part of the expectation: the manifests of all images, then the
// attestations per platform, then the index signature, and the index last. A layout of amd64 and
// arm64 gives 2 + 4 + 1 + 1 = 8 lines. `referrer` is called while the text is built, so a callback
// that asks the registry needs the publication to be over.
std::string WantPublished(const WrittenLayout& layout, const std::string& name,
                          const std::function<std::string(const std::string& subject, const std::string& type)>& referrer) {
  std::string out;
  for (const WrittenImage& image : layout.images) {
    out += name + " " + (image.platform.empty() ? "unknown/unknown" : image.platform) + " " + image.manifest_digest +
           "\n";
  }
  for (const WrittenImage& image : layout.images) {
    // An entry for another platform, or without one, is expected to be published but to get no
    // SBOM or provenance.
    if (image.platform != "linux/amd64" && image.platform != "linux/arm64") continue;
    out += name + " " + image.platform + " sbom " + referrer(image.manifest_digest, kSbomType) + "\n";
    out += name + " " + image.platform + " provenance " + referrer(image.manifest_digest, kProvenanceType) + "\n";
  }
  out += name + " index signature " + referrer(layout.index_digest, kIndexType) + "\n";
  return out + name + " index " + layout.index_digest + "\n";
}

// The tag is kReleaseVersion whatever `version` says: with "v1.4.2.dirty" the line still names
// refs/tags/v1.4.2.
std::string WantReleaseLine(const std::string& name, const std::string& commit, const std::string& version,
                            const std::string& signed_for) {
  return "release " + name + " " + version + " from " + kReleaseSourceUrl + " refs/tags/" + kReleaseVersion + " at " +
         commit + " built by " + std::string(kLocalBuilderId) + (signed_for.empty() ? "" : " (signed for " + signed_for + ")") +
         "\n";
}

std::string WantSignedVerified(const WrittenLayout& layout, const std::string& name, const std::string& commit,
                               const std::optional<std::string>& release_line) {
  std::string out;
  for (const WrittenImage& image : layout.images) {
    // Entries without a platform get no line here, although WantPublished lists them as
    // unknown/unknown.
    if (image.platform.empty()) continue;
    out += "verified " + name + " " + image.platform + " " + image.manifest_digest + " at " + commit + "\n";
    out += "signed " + name + " " + image.platform + " sbom provenance\n";
  }
  return out + "verified " + name + " index " + layout.index_digest + "\n" + "signed " + name + " index\n" +
         release_line.value_or(WantReleaseLine(name, commit));
}

void VerifyReleaseCommand::SetUp() {
  std::string why;
  release_ = BuiltRelease(&why);
  // A fatal failure in SetUp keeps the test body from running, so release() can dereference the
  // optional without a check.
  ASSERT_TRUE(release_.has_value()) << why;
  // Run names this directory as the working directory of the tool, so it has to exist before the
  // first run.
  fs::create_directories(work_.Sub("cwd"));
}

void VerifyReleaseCommand::StartRegistry(const RegistryOptions& options) {
  // The qualified name is needed because the member of the same name hides the free function
  // inside the class.
  server_ = image::testing::StartRegistry(options);
  ASSERT_NE(server_, nullptr);
}

RunOptions VerifyReleaseCommand::Run(const std::vector<std::string>& extra) const {
  RunOptions run;
  run.dir = work_.Sub("cwd");
  run.env = PublishEnv(work_, extra);
  run.timeout_seconds = 60;
  return run;
}

// Expects a silent, successful publication, so it suits recipes the tool accepts. It returns the
// layout and reference even when an expectation failed.
std::pair<WrittenLayout, std::string> VerifyReleaseCommand::Publish(const ReleaseLayoutRecipe& recipe,
                                                                    const std::string& name,
                                                                    const std::vector<std::string>& extra) {
  WrittenLayout layout = WriteReleaseLayout(work_.Sub("layouts/" + name), recipe);
  const std::string reference = server_->host() + "/release/" + name + ":v1";
  RunResult published = RunImage({"publish-oci", "--all-platforms", layout.dir, reference}, Run(extra));
  EXPECT_EQ(published.err, "");
  EXPECT_EQ(published.exit_code, 0);
  return {std::move(layout), reference};
}

// Makes no expectation itself, so a case can use it for refusals as well as for successes.
RunResult VerifyReleaseCommand::Verify(const std::string& reference, const std::string& commit,
                                       const std::optional<std::string>& receipts, const RunOptions& run) const {
  std::vector<std::string> args = {"verify-release", "--commit", commit};
  if (receipts) args.insert(args.end(), {"--receipts", *receipts});
  args.push_back(reference);
  return RunImage(args, run);
}

// The built release is cached and shared with other test processes, so a case that alters receipts
// has to work on copies. Use a new `name` for each copy within a test: copy_file throws when the
// target exists.
std::string VerifyReleaseCommand::CopyReceipts(const std::string& name) const {
  const std::string dir = work_.Sub("receipts/" + name);
  fs::create_directories(dir);
  for (const char* arch : {"amd64", "arm64"}) {
    fs::copy_file(release().Receipt(arch), dir + "/" + fs::path(release().Receipt(arch)).filename().string());
  }
  return dir;
}

TestKeys SignedReleaseCommand::MakeKeys(const std::string& name, TestKeyKind kind) {
  fs::create_directories(work_.Sub("keys"));
  TestKeys keys{work_.Sub("keys/" + name + ".pem"), work_.Sub("keys/" + name + ".pub"), ""};
  // The private key comes first because the public key is derived from it; when generating fails,
  // the second step is skipped.
  EXPECT_TRUE(GeneratePrivateKey(keys.private_path, kind) && WritePublicKey(keys.private_path, keys.public_path));
  // The hint is taken over the DER form, not the PEM text, and with outside programs, so it does
  // not depend on the tool's own computation.
  const std::string der = keys.public_path + ".der";
  EXPECT_TRUE(RunOpenssl({"pkey", "-pubin", "-in", keys.public_path, "-outform", "DER", "-out", der}));
  keys.hint = Sha256SumOf(der);
  return keys;
}

RunResult SignedReleaseCommand::PublishSigned(const std::string& dir, const std::string& reference,
                                              const std::string& key, const std::optional<std::string>& receipts,
                                              const RunOptions& run) {
  std::vector<std::string> args = {"publish-oci", "--all-platforms", "--sign-key", key};
  if (receipts) args.insert(args.end(), {"--receipts", *receipts});
  args.insert(args.end(), {dir, reference});
  return RunImage(args, run);
}

RunResult SignedReleaseCommand::VerifySigned(const std::string& reference, const std::string& key,
                                             const std::optional<std::string>& commit,
                                             const std::optional<std::string>& receipts, const RunOptions& run) {
  std::vector<std::string> args = {"verify-release", "--key", key};
  if (commit) args.insert(args.end(), {"--commit", *commit});
  if (receipts) args.insert(args.end(), {"--receipts", *receipts});
  args.push_back(reference);
  return RunImage(args, run);
}

RunOptions SignedReleaseCommand::ConsumerRun() const {
  RunOptions run = Run();
  // Replaces the "cwd" directory that Run chose. The environment and the timeout stay the same.
  run.dir = work_.Sub("consumer");
  fs::create_directories(run.dir);
  return run;
}

RegistryClient& SignedReleaseCommand::ClientOf(const std::string& repository) {
  // A reference to the map's slot, so the assignment below stores the client for later calls with
  // the same repository.
  auto& client = clients_[repository];
  if (!client) {
    auto opened = openRegistryClient(ParsedReference(server().host() + "/" + repository), QuietOptions());
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    if (opened) client = *opened;
  }
  return *client;
}

std::string SignedReleaseCommand::FallbackIndexBytes(const std::string& repository, const std::string& subject) {
  auto fetched = FetchManifest(ClientOf(repository), ParsedReference(server().host() + "/" + repository),
                               "sha256-" + subject.substr(7));
  // Any failed fetch gives "", not just a missing tag.
  return fetched ? fetched->bytes : "";
}

std::vector<Descriptor> SignedReleaseCommand::FallbackReferrers(const std::string& repository,
                                                                const std::string& subject) {
  const std::string bytes = FallbackIndexBytes(repository, subject);
  // No fallback index means no referrers and is no failure here; bytes that do not decode are one.
  if (bytes.empty()) return {};
  auto index = DecodeImageIndexDocument(bytes, json::Mode::kWholeDocument);
  EXPECT_TRUE(index.has_value()) << bytes;
  return index ? index->manifests : std::vector<Descriptor>{};
}

std::string SignedReleaseCommand::ReferrerOf(const std::string& repository, const std::string& subject,
                                             const std::string& type) {
  return OnlyReferrer(FallbackReferrers(repository, subject), type);
}

void SignedReleaseCommand::PutFallbackIndex(const std::string& repository, const std::string& subject,
                                            const std::string& bytes) {
  PutIndex(repository, "sha256-" + subject.substr(7), bytes);
}

// Sends the bytes as they are, without decoding them, so a case can store an index that the tool
// would not write. The ASSERT ends this method alone; the calling test goes on.
void SignedReleaseCommand::PutIndex(const std::string& repository, const std::string& tag, const std::string& bytes) {
  RegistryClient& client = ClientOf(repository);
  HttpRequest put;
  put.method = "PUT";
  put.url = RegistryBaseUrl(client) + "/v2/" + repository + "/manifests/" + tag;
  put.headers.push_back({"Content-Type", std::string(kOciIndexMediaType)});
  put.body = StringBody(bytes);
  auto response = Send(client, std::move(put));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201) << response->body;
}

void SignedReleaseCommand::Unlist(const std::string& repository, const std::string& subject,
                                  const std::string& referrer) {
  auto index = DecodeImageIndexDocument(FallbackIndexBytes(repository, subject), json::Mode::kWholeDocument);
  ASSERT_TRUE(index.has_value());
  const size_t before = index->manifests.size();
  std::erase_if(index->manifests, [&](const Descriptor& d) { return d.digest.String() == referrer; });
  // Exactly one entry has to go: 2 become 1. With none or duplicates matched the method stops
  // before it writes. The referrer's manifest is not deleted, it is just no longer listed.
  ASSERT_EQ(index->manifests.size(), before - 1) << referrer;
  PutFallbackIndex(repository, subject, EncodeImageIndexDocument(*index));
}

SignedRelease SignedReleaseCommand::PublishSignedLayout(const ReleaseLayoutRecipe& recipe, const std::string& name,
                                                        const TestKeys& keys, const std::vector<std::string>& extra,
                                                        const std::optional<std::string>& receipts) {
  SignedRelease release;
  release.layout = WriteReleaseLayout(work_.Sub("layouts/" + name), recipe);
  release.repository = "release/" + name;
  release.reference = server().host() + "/" + release.repository + ":" + kReleaseVersion;
  release.index = ReadPlatformIndex(release.layout);
  // `this->` is needed because the local `release` hides the method that gives the fixture.
  RunResult published = PublishSigned(release.layout.dir, release.reference, keys.private_path,
                                      receipts.value_or(this->release().Dist()), Run(extra));
  EXPECT_EQ(published.err, "");
  EXPECT_EQ(published.out, WantPublished(release.layout, release.reference,
                                         [&](const std::string& subject, const std::string& type) {
                                           // Runs after publishing, so the expected referrer
                                           // digests are those the registry lists. ReferrerOf also
                                           // checks that each subject has a single referrer of
                                           // that type.
                                           return ReferrerOf(release.repository, subject, type);
                                         }));
  EXPECT_EQ(published.exit_code, 0);
  return release;
}

std::string SignedReleaseCommand::BundleOf(const SignedRelease& release, const std::string& referrer) {
  const ImageReference ref = ParsedReference(release.reference);
  auto client = OpenPullClient(ref, QuietOptions());
  EXPECT_TRUE(client.has_value());
  if (!client) return "";
  // `referrer` has to be a well-formed digest, as the parsed value is used without a check.
  auto bytes = FetchReferrerBundle(**client, ref, *ParseDigest(referrer));
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
  return bytes.value_or("");
}

InTotoStatement SignedReleaseCommand::StatementOf(const SignedRelease& release, const std::string& referrer) {
  auto bundle = DecodeSigstoreBundle(BundleOf(release, referrer));
  EXPECT_TRUE(bundle.has_value());
  // Without a bundle an empty payload is decoded, so one broken bundle can show up as several
  // failures.
  auto statement = DecodeInTotoStatement(bundle ? bundle->dsseEnvelope.payload : "");
  EXPECT_TRUE(statement.has_value());
  return statement.value_or(InTotoStatement{});
}

std::string SignedReleaseCommand::BundleBlobOf(const std::string& repository, const std::string& referrer) {
  auto fetched = FetchManifest(ClientOf(repository), ParsedReference(server().host() + "/" + repository), referrer);
  EXPECT_TRUE(fetched.has_value());
  auto manifest = DecodeImageManifest(fetched ? fetched->bytes : "", json::Mode::kWholeDocument);
  EXPECT_TRUE(manifest.has_value() && manifest->layers.size() == 1);
  // This is the digest of the blob that holds the bundle, which differs from `referrer`, the
  // digest of the manifest naming it.
  return manifest && !manifest->layers.empty() ? manifest->layers[0].digest.String() : "";
}

std::string SignedReleaseCommand::Attach(const SignedRelease& release, const std::string& bundle,
                                         const std::string& predicate_type, std::optional<size_t> position) {
  ReferrerArtifact artifact =
      MakeBundleReferrer(bundle, predicate_type, "attached.sigstore.json", SubjectOf(release.index, position));
  // Computed before the artifact is moved into the push below.
  const std::string digest = Sha256Digest(artifact.manifest);
  // The counter gives each call its own tag, attached-1, then attached-2, so earlier tags stay as
  // they were.
  const std::string tag = "attached-" + std::to_string(++attached_);
  auto published = PushImageIndexWithReferrers(ParsedReference(server().host() + "/" + release.repository + ":" + tag),
                                               release.index, {{std::move(artifact), nullptr}}, QuietOptions());
  EXPECT_TRUE(published.has_value()) << published.error().message;
  return digest;
}

std::string SignedReleaseCommand::SignedBundle(const InTotoStatement& statement, const TestKeys& keys) {
  auto key = LoadSigningKey(keys.private_path, std::nullopt);
  EXPECT_TRUE(key.has_value()) << key.error().message;
  if (!key) return "";
  auto bundle = SignStatementBundle(statement, *key);
  EXPECT_TRUE(bundle.has_value());
  return bundle ? EncodeSigstoreBundle(*bundle) : "";
}

void SignedReleaseCommand::CheckWithIndependentVerifiers(const SignedRelease& release, const TestKeys& keys,
                                                         bool sboms) {
  struct Check {
    std::string what;
    std::string file;
    bool sbom = false;
  };
  std::vector<Check> checks;
  // The index is a subject too, as its signature hangs on it and not on an image.
  std::vector<std::string> subjects = {release.layout.index_digest};
  for (const WrittenImage& image : release.layout.images) subjects.push_back(image.manifest_digest);
  for (const std::string& subject : subjects) {
    for (const Descriptor& referrer : FallbackReferrers(release.repository, subject)) {
      const std::string bundle = BundleOf(release, referrer.digest.String());
      const std::string file = work_.Sub("verifiers/" + referrer.digest.hex + ".json");
      fs::create_directories(work_.Sub("verifiers"));
      WriteFileOrDie(file, bundle);
      checks.push_back({"bundle " + referrer.digest.String(), file});
      const InTotoStatement statement = StatementOf(release, referrer.digest.String());
      // The bundle's own check is already queued, so this skips just the additional SBOM check.
      if (!sboms || statement.predicateType != kSbomType) continue;
      WriteFileOrDie(file + ".sbom", statement.predicate);
      checks.push_back({"SBOM " + referrer.digest.String(), file + ".sbom", true});
    }
  }
  // One index signature plus SBOM and provenance for two platforms makes 1 + 2 * 2 = 5, and the
  // two SBOM documents make 7. It holds for a release of two platforms without further attached
  // bundles, and catches a referrer that went missing, which would otherwise go unverified.
  ASSERT_EQ(checks.size(), sboms ? 7u : 5u);  // 5 bundles, 2 SBOMs
  std::vector<std::future<RunResult>> runs;
  for (const Check& c : checks) {
    // The lambda refers to elements of `checks`, so the vector must not grow from here on.
    // launch::async starts each verifier at once instead of waiting for get().
    runs.push_back(std::async(std::launch::async, [&c, &keys] {
      return c.sbom ? ValidateSbomFile(c.file) : VerifyBundleFile(c.file, keys.public_path);
    }));
  }
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i].what);
    // Waits for the runs in the order of `checks`, so the trace names the right one and the
    // expectations run on the test's own thread.
    const RunResult r = runs[i].get();
    EXPECT_EQ(r.out, checks[i].sbom ? "valid\n" : "verified\n") << r.err;
    EXPECT_EQ(r.exit_code, 0);
  }
}

}  // namespace image::testing
