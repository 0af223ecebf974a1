// The statements of a signed release read back and held against an image:
// which referrers count (against a scripted registry with the referrers
// API, which holds whatever a case attaches), and every way a statement can
// disagree with the binary it is about.
#include "proof/attestation_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attest/in_toto_statement.h"
#include "attest/release_statements.h"
#include "attest/sigstore_bundle.h"
#include "attest_fixtures.h"
#include "base/base64.h"
#include "client_harness.h"
#include "oci/oci_layout.h"
#include "oci/oci_pull.h"
#include "oci/oci_referrer.h"
#include "oci/oci_source.h"
#include "oci_layout_writer.h"
#include "proof/release_attestations.h"
#include "referrers_registry.h"
#include "registry/registry_client.h"
#include "registry/registry_reference.h"
#include "test_support.h"

namespace image::testing {
namespace {

// The repository the statements name. The scripted registry serves another one (see Ref), and
// statements naming this one are still expected to be read there.
constexpr char kRepository[] = "registry.example.com/team/plinthcove";
// Each digest here repeats one hex digit 64 times, so a failing message shows at a glance which
// object it names: c for the amd64 manifest, e for the index, a for the arm64 manifest.
const std::string kManifest = "sha256:" + std::string(64, 'c');
const std::string kIndex = "sha256:" + std::string(64, 'e');
const std::string kArm64Manifest = "sha256:" + std::string(64, 'a');
// Bare hex without the "sha256:" prefix, the form in which a statement's subject holds its hash.
// Where a case needs the bare form of one of the digests above, substr(7) cuts off those seven
// characters.
const std::string kBinarySha256(64, 'b');
// A well-formed commit of 40 hex digits, so a case that uses it fails for naming a different
// commit and not for a malformed one.
constexpr char kOtherCommit[] = "89abcdef0123456789abcdef0123456789abcdef";

// The linux/amd64 binary of SampleBuildInformation, as static verification
// describes it.
EntrypointBinary SampleBinary() {
  // The version and commit stamps are left unset, and the "they agree" case passes with them so: a
  // binary without a stamp is not held against one. The cases about stamps fill them in
  // themselves.
  EntrypointBinary binary;
  binary.build = SampleBuildInformation();
  BinaryReceipt& receipt = binary.verified.receipt;
  receipt.Path = "/plinthcove";
  receipt.GOOS = "linux";
  receipt.GOARCH = "amd64";
  receipt.GitCommit = kSampleRevision;
  receipt.GoVersion = "go1.22.3";
  receipt.SHA256 = kBinarySha256;
  return binary;
}

// The statements publish-oci makes for that binary in the image kManifest.
PlatformStatements SampleStatements() {
  // These values have to agree with SampleBinary and with the ReleaseIdentity in the test of
  // CheckPlatformStatements. Each case there changes one thing and expects exactly that difference
  // reported, so a second disagreement introduced here would show up in place of the intended one.
  PlatformRelease image;
  image.repository = kRepository;
  image.architecture = "amd64";
  image.manifest = *ParseDigest(kManifest);
  image.receipt.Path = "plinthcove-linux-amd64";
  image.receipt.GitCommit = kSampleRevision;
  image.receipt.Version = "v1.4.0";
  image.receipt.SHA256 = kBinarySha256;
  image.build = SampleBuildInformation();
  image.config.labels = {{"org.opencontainers.image.source", "https://example.com/plinthcove"}};
  Result<PlatformStatements> statements = MakePlatformStatements(image, {});
  // A failure is recorded without leaving the function, which has to return a value. The caller
  // then goes on with empty statements, so the first failure logged is the one to look at.
  EXPECT_TRUE(statements) << statements.error().message;
  return statements.value_or(PlatformStatements{});
}

// `digest` must be well formed with its "sha256:" prefix, because the parse result is dereferenced
// directly. Only this descriptor refers to the subject; the tests put no manifest for it into the
// registry.
Descriptor Subject(const std::string& digest) {
  Descriptor subject;
  subject.mediaType = std::string(kOciManifestMediaType);
  subject.digest = *ParseDigest(digest);
  subject.size = 512;
  return subject;
}

// `text`'s first `from` made `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // A missing `from` is a test failure. Otherwise a case whose pattern no longer matches would
  // attach the unchanged good statement and test nothing.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws when the position is npos, so the text is returned as it was after
  // the failure has been recorded.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A scripted registry, keys and ways to attach bundles to it.
class SignedStatements : public ::testing::Test {
 protected:
  // Two private keys of the same kind: the readers under test are given only the public half of
  // the first, so what the second signs is well formed but not the release's. Generating them once
  // per test is enough, since the cases vary only what is signed and attached.
  void SetUp() override {
    ASSERT_TRUE(GeneratePrivateKey(work_.Sub("key.pem"), TestKeyKind::kP256));
    ASSERT_TRUE(GeneratePrivateKey(work_.Sub("other.pem"), TestKeyKind::kP256));
    ASSERT_TRUE(WritePublicKey(work_.Sub("key.pem"), work_.Sub("key.pub")));
    auto key = LoadSigningKey(work_.Sub("key.pem"), std::nullopt);
    auto other = LoadSigningKey(work_.Sub("other.pem"), std::nullopt);
    auto public_key = LoadPublicKey(work_.Sub("key.pub"));
    // This must come before the dereferences below. A fatal failure in SetUp also keeps the test
    // body from running with null keys.
    ASSERT_TRUE(key && other && public_key);
    key_ = std::make_unique<SigningKey>(std::move(*key));
    other_ = std::make_unique<SigningKey>(std::move(*other));
    public_key_ = std::make_unique<PublicKey>(std::move(*public_key));
  }

  // A fresh registry for a case.
  void StartRegistry() { registry_ = std::make_unique<ReferrersApiRegistry>(); }

  // The bundle of `statement` signed by `key` (the release's by default).
  SigstoreBundle Bundle(const InTotoStatement& statement, const SigningKey* key = nullptr) {
    // A null `key` stands for the release's key. A failed signing is recorded and yields an empty
    // bundle, so the case goes on and may report further errors that follow from it.
    auto bundle = SignStatementBundle(statement, key ? *key : *key_);
    EXPECT_TRUE(bundle);
    return bundle.value_or(SigstoreBundle{});
  }

  // Holds the referrer of the bundle JSON `bundle` of `predicate_type` on
  // `subject`, its manifest changed by `edit`; returns its digest.
  std::string Hold(const std::string& bundle, const std::string& predicate_type, const std::string& subject,
                   const std::function<void(std::string&)>& edit = nullptr) {
    // The predicate type given here goes on the referrer's manifest and is independent of the one
    // inside the signed statement. Cases use this to let the two disagree.
    ReferrerArtifact artifact = MakeBundleReferrer(bundle, predicate_type, "statement.sigstore.json", Subject(subject));
    // The edit has to come before both the upload and the digest. Referrers are addressed by the
    // hash of their manifest, so a later edit would return a digest the registry does not serve.
    if (edit) edit(artifact.manifest);
    registry_->Hold(artifact);
    return Sha256Digest(artifact.manifest);
  }
  // The usual way to attach a statement: it is signed here, so changes made to it beforehand are
  // covered by the signature, and its own predicate type becomes the annotation.
  std::string Hold(const InTotoStatement& statement, const std::string& subject, const SigningKey* key = nullptr) {
    return Hold(EncodeSigstoreBundle(Bundle(statement, key)), statement.predicateType, subject);
  }

  // The host belongs to the registry of the current case, so StartRegistry must have been called.
  // The expected message for a missing manifest spells out the path "/v2/team/app/", which has to
  // follow any change of the repository here.
  ImageReference Ref() const { return *parseImageReference(registry_->host() + "/team/app"); }

  // Returns null after recording a failure, which is why the tests assert on the pointer before
  // they build a RegistrySource from it.
  std::shared_ptr<RegistryClient> Client() {
    auto client = OpenPullClient(Ref(), QuietOptions());
    EXPECT_TRUE(client) << client.error().message;
    return client.value_or(nullptr);
  }

  // How error messages name the release's key. The words "ECDSA P-256" are fixed here and have to
  // change along with the key kind chosen in SetUp.
  std::string KeyPhrase() const { return "the ECDSA P-256 key " + public_key_->Hint(); }

  TempDir work_;
  // Held by pointer because the keys exist only once SetUp has generated and loaded them.
  std::unique_ptr<SigningKey> key_;
  // Its hint is what messages are expected to give when only bundles of another key are found.
  std::unique_ptr<SigningKey> other_;
  std::unique_ptr<PublicKey> public_key_;
  // Null until StartRegistry, and replaced for each case. Hold and Ref dereference it without a
  // check.
  std::unique_ptr<ReferrersApiRegistry> registry_;
};

// Each case attaches referrers to kManifest and reads them back. Two outcomes are kept apart: a
// referrer of another key, artifact type or predicate type is passed over and leaves the counts at
// one each, while a bundle that names the release's key but is wrong fails the whole read, even
// with good statements beside it.
TEST_F(SignedStatements, ReadsWhatTheKeySignedAboutTheImage) {
  const PlatformStatements good = SampleStatements();
  std::string noted;  // the referrer a case's message names
  // The change is made before signing, so the result carries a valid signature over altered
  // content. A case built on it therefore cannot be rejected for its signature.
  auto sbom_with = [&](const std::string& from, const std::string& to) {
    InTotoStatement statement = good.sbom;
    statement.predicate = Replaced(statement.predicate, from, to);
    return statement;
  };
  // The defaults let a case name only what differs. Designated initializers must follow the order
  // of declaration, so a new field has to be placed where the existing cases can still skip over
  // it.
  struct Case {
    std::string name;
    // Attaches what the case is about; by default the good statements are
    // attached too.
    std::function<void()> attach;
    // Turned off where a good statement would hide the point of the case, such as "no SBOM", which
    // could not fail with one attached.
    bool good_too = true;
    // The text may hold marks filled in after the read, since their values are unknown when the
    // table is built: %s is the digest in `noted`, %k the release key's phrase, %h the registry's
    // host and %o the other key's hint.
    std::string want_error = "";  // "": read, with these counts
    size_t sboms = 1;
    size_t provenances = 1;
  };
  // Puts a module the binary does not have at the head of the component list. The inserted text
  // ends in a comma, so the JSON stays valid only while the sample has at least one component. If
  // such an SBOM were counted, the case would see two SBOMs instead of one.
  const std::string false_sbom_from = R"("components":[)";
  const std::string false_sbom_to = R"("components":[{"name":"example.com/false","version":"v1.0.0"},)";
  const std::vector<Case> cases = {
      {.name = "the two statements", .attach = [] {}},
      {.name = "a second provenance", .attach = [&] {
         // Differs from the good provenance only in its builder. Both are signed by the release's
         // key, so both are returned: reading does not choose between provenances, and
         // CheckPlatformStatements holds them one by one.
         InTotoStatement statement = good.provenance;
         statement.predicate = Replaced(statement.predicate, kLocalBuilderId.data(), "https://ci.example.com/builder");
         Hold(statement, kManifest);
       },
       .provenances = 2},
      {.name = "a false SBOM signed by another key",
       .attach = [&] { Hold(sbom_with(false_sbom_from, false_sbom_to), kManifest, other_.get()); }},
      {.name = "a bundle that does not decode",
       .attach = [&] { Hold("{\"mediaType\":1}", kCycloneDxPredicateType.data(), kManifest); }},
      {.name = "a false SBOM of another artifact type",
       .attach = [&] {
         // Signed by the release's key and annotated as an SBOM, so the artifact type is the only
         // thing that can keep it from being counted.
         Hold(EncodeSigstoreBundle(Bundle(sbom_with(false_sbom_from, false_sbom_to))), kCycloneDxPredicateType.data(),
              kManifest, [](std::string& manifest) {
                // The pattern includes the "artifactType" name because the same media type also
                // appears on the layer. Matching the bare type could change the wrong one.
                manifest = Replaced(manifest, R"("artifactType":"application/vnd.dev.sigstore.bundle.v0.3+json")",
                                    R"("artifactType":"application/vnd.example.other")");
              });
       }},
      {.name = "a false SBOM annotated with another predicate type",
       .attach = [&] {
         // Here the content is a signed SBOM and only the annotation says otherwise. The referrer
         // is passed over because of the annotation, so the count stays at one.
         Hold(EncodeSigstoreBundle(Bundle(sbom_with(false_sbom_from, false_sbom_to))), "https://example.com/scan/v1",
              kManifest);
       }},
      {.name = "a statement of another predicate type annotated as an SBOM",
       .attach = [&] {
         // The reverse of the case before: the annotation promises an SBOM, but the signed
         // statement is of another type. It is neither counted nor an error.
         InTotoStatement statement = good.sbom;
         statement.predicateType = "https://example.com/scan/v1";
         Hold(EncodeSigstoreBundle(Bundle(statement)), kCycloneDxPredicateType.data(), kManifest);
       }},
      {.name = "the SBOM in URL-safe base64 without padding",
       .attach = [&] {
         // The bundle is encoded as usual and its two base64 fields are then swapped in the JSON
         // text. The bytes they decode to are unchanged, so the signature still has to verify.
         const SigstoreBundle bundle = Bundle(good.sbom);
         auto url_safe = [](std::string text) {
           // The two alphabets differ in two characters: '+' becomes '-' and '/' becomes '_'. With
           // the trailing '=' dropped below, "a+b/cA==" turns into "a-b_cA".
           for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
           while (!text.empty() && text.back() == '=') text.pop_back();
           return text;
         };
         // Must come out exactly as EncodeSigstoreBundle writes it, or Replaced finds nothing to
         // swap and fails the case.
         const std::string payload = Base64Encode(bundle.dsseEnvelope.payload);
         const std::string sig = Base64Encode(bundle.dsseEnvelope.signatures[0].sig);
         // Guards the case itself: a payload whose encoding has no '+', '/' or padding would look
         // the same in both forms and prove nothing.
         ASSERT_NE(url_safe(payload), payload);
         const std::string json = EncodeSigstoreBundle(bundle);
         Hold(Replaced(Replaced(json, payload, url_safe(payload)), sig, url_safe(sig)), kCycloneDxPredicateType.data(),
              kManifest);
         // With good_too off, the provenance has to be attached by hand. The usual SBOM is left
         // out so that the one counted can only be the URL-safe one.
         Hold(good.provenance, kManifest);
       },
       .good_too = false},
      {.name = "a payload changed after signing",
       .attach = [&] {
         // Only the payload changes after signing; the signature and the key the bundle names stay
         // as they were. That makes it a broken bundle of the release's key and an error, where a
         // bundle of the other key is merely passed over.
         SigstoreBundle bundle = Bundle(good.sbom);
         bundle.dsseEnvelope.payload = Replaced(bundle.dsseEnvelope.payload, "v1.4.0", "v1.4.1");
         noted = Hold(EncodeSigstoreBundle(bundle), kCycloneDxPredicateType.data(), kManifest);
       },
       .want_error = "referrer %s: no signature of the DSSE envelope verifies with %k"},
      {.name = "an SBOM with a third subject",
       .attach = [&] {
         InTotoStatement statement = good.sbom;
         // The first two subjects are still right. The count alone is refused, so a statement
         // cannot cover more than the manifest and the binary.
         statement.subject.push_back({"plinthcove.sig", std::string(64, 'd')});
         noted = Hold(statement, kManifest);
       },
       .want_error = "referrer %s: SBOM statement has 3 subjects, want 2: the manifest and the binary"},
      {.name = "a provenance about another binary",
       .attach = [&] {
         InTotoStatement statement = good.provenance;
         // Index 1 here is "subject 2" in the message, which counts from one. The binary is the
         // second subject and the manifest the first.
         statement.subject[1].sha256 = std::string(64, 'd');
         noted = Hold(statement, kManifest);
       },
       .want_error = "referrer %s: provenance statement subject 2 (\"plinthcove-linux-amd64\") has sha256 " +
                     std::string(64, 'd') + ", not the binary's " + kBinarySha256},
      {.name = "a provenance about another manifest",
       .attach = [&] {
         InTotoStatement statement = good.provenance;
         // The platform's manifest is swapped for the arm64 one, as if the provenance of a sibling
         // image had been attached here. The name stays the same, so the refusal rests on the
         // hash.
         statement.subject[0].sha256 = kArm64Manifest.substr(7);
         noted = Hold(statement, kManifest);
       },
       .want_error = std::string("referrer %s: provenance statement subject 1 (\"") + kRepository + "\") has sha256 " +
                     kArm64Manifest.substr(7) + ", not the manifest's " + kManifest.substr(7)},
      {.name = "a provenance of another build type",
       .attach = [&] {
         InTotoStatement statement = good.provenance;
         // The predicate type is still that of SLSA provenance, so the statement is read as one
         // and only then refused for its buildType.
         statement.predicate = Replaced(statement.predicate, "release/build-all/v1", "release/other/v1");
         noted = Hold(statement, kManifest);
       },
       .want_error = "referrer %s: SLSA provenance: buildType \"https://example.com/plinthcove/release/other/v1\" is "
                     "not \"https://example.com/plinthcove/release/build-all/v1\""},
      {.name = "an SBOM of another version of the format",
       .attach = [&] { noted = Hold(sbom_with(R"("specVersion":"1.5")", R"("specVersion":"1.4")"), kManifest); },
       .want_error = "referrer %s: SBOM: specVersion \"1.4\" is not \"1.5\""},
      // Of the bundle artifact type, it must hold a bundle: its referrer is
      // not passed over as one of another kind would be.
      {.name = "a bundle referrer whose only layer is of another media type",
       .attach = [&] {
         noted = Hold(EncodeSigstoreBundle(Bundle(good.sbom)), kCycloneDxPredicateType.data(), kManifest,
                      [](std::string& manifest) {
                        // The artifact type stays that of a bundle, which commits the referrer to
                        // holding one. The pattern begins at "layers" so that the artifactType
                        // entry with the same value is left alone.
                        manifest = Replaced(manifest,
                                            R"("layers":[{"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json")",
                                            R"("layers":[{"mediaType":"application/vnd.example.other")");
                      });
       },
       .want_error = "referrer %s: no layer of type application/vnd.dev.sigstore.bundle.v0.3+json: its layers are of "
                     "type \"application/vnd.example.other\""},
      {.name = "a referrer the registry does not hold",
       .attach = [&] {
         // The entry is only listed among the subject's referrers and no manifest is stored, so
         // fetching it fails. A listed statement that cannot be read is an error, not one to skip.
         Descriptor entry;
         entry.mediaType = std::string(kOciManifestMediaType);
         entry.size = 700;
         entry.digest = *ParseDigest("sha256:" + std::string(64, 'f'));
         // Artifact type and annotation must both look like an SBOM bundle. Otherwise the entry
         // would be passed over like the other kinds above, and the read would succeed with the
         // good statements.
         entry.artifactType = std::string(kSigstoreBundleMediaType);
         entry.annotations = {{std::string(kBundlePredicateTypeAnnotation), std::string(kCycloneDxPredicateType)}};
         registry_->List(*ParseDigest(kManifest), entry);
         noted = entry.digest.String();
       },
       .want_error = "referrer %s: GET http://%h/v2/team/app/manifests/%s: MANIFEST_UNKNOWN: manifest unknown"},
      {.name = "no SBOM",
       .attach = [&] { Hold(good.provenance, kManifest); },
       .good_too = false,
       .want_error = "no SBOM signed by %k among its referrers"},
      {.name = "no provenance",
       .attach = [&] { Hold(good.sbom, kManifest); },
       .good_too = false,
       .want_error = "no provenance signed by %k among its referrers"},
      {.name = "the statements signed by another key",
       .attach = [&] {
         // Two bundles are signed by the other key, yet the message is expected to give its hint
         // once. The SBOM is missed first, so the missing provenance is not mentioned.
         Hold(good.sbom, kManifest, other_.get());
         Hold(good.provenance, kManifest, other_.get());
       },
       .good_too = false,
       .want_error = "no SBOM signed by %k among its referrers, whose bundles are signed by the keys %o"},
      {.name = "the statements attached to another image",
       .attach = [&] {
         // The statements still speak of kManifest and are signed by the right key, but they hang
         // on another subject. Only the referrers of the image being read count, so this looks the
         // same as none at all.
         Hold(good.sbom, kArm64Manifest);
         Hold(good.provenance, kArm64Manifest);
       },
       .good_too = false,
       .want_error = "no SBOM signed by %k among its referrers, nor by any other key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so referrers attached by an earlier one cannot count in this
    // one.
    StartRegistry();
    noted.clear();
    if (c.good_too) {
      Hold(good.sbom, kManifest);
      Hold(good.provenance, kManifest);
    }
    // An ASSERT inside a case's lambda only leaves the lambda. This wrapper carries the failure
    // over to the test and stops it.
    ASSERT_NO_FATAL_FAILURE(c.attach());
    auto client = Client();
    ASSERT_NE(client, nullptr);
    RegistrySource source(client, Ref());
    // Reading checks signature, subjects and format. What the statements say about modules, commit
    // and platform is not looked at here, which is why only the binary's hash is needed and not
    // its build information.
    auto read = ReadSignedPlatformStatements(source, *ParseDigest(kManifest), kBinarySha256, *public_key_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->sboms.size(), c.sboms);
      EXPECT_EQ(read->provenances.size(), c.provenances);
      continue;
    }
    ASSERT_FALSE(read);
    std::string want = c.want_error;
    for (auto [mark, value] : {std::pair{"%s", noted}, std::pair{"%k", KeyPhrase()}, std::pair{"%h", registry_->host()},
                               std::pair{"%o", other_->public_key().Hint()}}) {
      // Repeats until no mark is left, as one message names %s twice. The 2 is the length of a
      // mark, and a value must not contain its own mark or the loop would not end.
      for (size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, 2, value);
    }
    // The whole message is compared, so a change of wording in the checker has to be made in this
    // table too.
    EXPECT_EQ(read.error().message, want);
  }
}

// What the statements say, held against the binary and the release, one
// difference at a time.
TEST(CheckPlatformStatements, HoldsEveryStatementAgainstTheBinary) {
  // The sample statements are decoded once, and each case alters copies of the decoded facts. No
  // registry or signature is involved, which is why this is a plain TEST without the fixture.
  const PlatformStatements sample = SampleStatements();
  Result<SbomModules> sbom = DecodeSbomModules(sample.sbom.predicate);
  Result<ProvenanceFacts> provenance = DecodeSlsaProvenance(sample.provenance.predicate);
  ASSERT_TRUE(sbom && provenance);
  // Three different referrers, so the label at the start of a message proves which statement was
  // blamed.
  const Digest sbom_referrer = *ParseDigest("sha256:" + std::string(64, '1'));
  const Digest provenance_referrer = *ParseDigest("sha256:" + std::string(64, '2'));
  const Digest second_referrer = *ParseDigest("sha256:" + std::string(64, '3'));
  const std::string sbom_label = "referrer " + sbom_referrer.String() + ": ";
  const std::string provenance_label = "referrer " + provenance_referrer.String() + ": ";
  struct Case {
    std::string name;
    // Receives the statements, the expectation and the binary to alter. The index statement's
    // identity is not among them, so the cases about it change the provenance instead.
    std::function<void(SignedPlatformStatements&, PlatformExpectation&, EntrypointBinary&)> change;
    std::string want;  // "": they agree
  };
  // Changes only a setting that is already there. An absent key is left absent, and the case would
  // then fail because no difference is found.
  auto set_setting = [](BuildInformation& build, const std::string& key, const std::string& value) {
    for (auto& [k, v] : build.settings) {
      if (k == key) v = value;
    }
  };
  // The flags in the order the checker prints them. The "build flags" case drops the last, so its
  // message shows this list without "-trimpath=true" on the provenance's side.
  const std::string flags = "-buildmode=exe -compiler=gc -tags=netgo,osusergo -trimpath=true";
  const std::vector<Case> cases = {
      {"they agree", [](auto&, auto&, auto&) {}, ""},
      {"a binary that records no revision",
       [](auto&, auto&, EntrypointBinary& b) {
         // A build without version control settings is accepted: the provenance's commit is then
         // held only against the release's and the stamp, if there is one.
         std::erase_if(b.build.settings, [](const auto& s) { return s.first == "vcs.revision"; });
       },
       ""},
      {"another commit than the release's", [](auto&, PlatformExpectation& e, auto&) { e.commit = kOtherCommit; },
       provenance_label + "provenance commit \"" + kSampleRevision + "\" does not match \"" + kOtherCommit + "\""},
      {"a binary that records another revision",
       [&](auto&, auto&, EntrypointBinary& b) { set_setting(b.build, "vcs.revision", kOtherCommit); },
       provenance_label + "provenance commit \"" + kSampleRevision + "\" does not match the binary's vcs.revision \"" +
           kOtherCommit + "\""},
      {"a binary stamped with another commit",
       [](auto&, auto&, EntrypointBinary& b) { b.verified.stamp.commit = kOtherCommit; },
       provenance_label + "provenance commit \"" + kSampleRevision + "\" does not match \"" + kOtherCommit +
           "\" stamped in the binary"},
      {"another version than the release's", [](auto&, PlatformExpectation& e, auto&) { e.version = "v1.5.0"; },
       provenance_label + "provenance version \"v1.4.0\" does not match \"v1.5.0\""},
      {"a binary stamped with another version", [](auto&, auto&, EntrypointBinary& b) { b.verified.stamp.version = "v2"; },
       provenance_label + "provenance version \"v1.4.0\" does not match \"v2\" stamped in the binary"},
      {"the image of another platform", [](auto&, PlatformExpectation& e, auto&) { e.architecture = "arm64"; },
       provenance_label + "provenance platform \"linux/amd64\" is not \"linux/arm64\""},
      {"another Go version",
       [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.goVersion = "go1.23.0"; },
       provenance_label + "provenance Go version \"go1.23.0\" does not match the binary's \"go1.22.3\""},
      // The SBOM names the standard library of the Go release, and is held first.
      {"a binary of another Go version", [](auto&, auto&, EntrypointBinary& b) { b.build.goVersion = "go1.23.0"; },
       sbom_label + "SBOM module 1 is \"stdlib@go1.22.3 pkg:golang/stdlib@1.22.3\", the binary's build information "
                    "names \"stdlib@go1.23.0 pkg:golang/stdlib@1.23.0\""},
      {"cgo", [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.cgo = true; },
       provenance_label + "provenance cgo is true, the binary's build information says false"},
      {"build flags", [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.buildFlags.pop_back(); },
       provenance_label + "provenance build flags \"-buildmode=exe -compiler=gc -tags=netgo,osusergo\" do not match "
                          "the binary's \"" + flags + "\""},
      {"a provenance module of another sum",
       [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.modules[0].goModuleSum = "h1:x="; },
       provenance_label + "provenance module 1 is \"pkg:golang/golang.org/x/sys@v0.20.0 h1:x=\", the binary's build "
                          "information names \"pkg:golang/golang.org/x/sys@v0.20.0 "
                          "h1:Od9JTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8Y=\""},
      {"a provenance module more",
       [](SignedPlatformStatements& s, auto&, auto&) {
         // Added at the end, so the modules before it still match place by place and the extra one
         // is reported as unknown to the binary. Put at the front, it would be reported as a
         // mismatch of module 1.
         s.provenances[0].facts.modules.push_back({"pkg:golang/example.com/extra@v1.0.0", "example.com/extra", "", ""});
       },
       provenance_label + "provenance lists module \"pkg:golang/example.com/extra@v1.0.0\", which the binary's build "
                          "information does not name"},
      {"a provenance module less",
       [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.modules.pop_back(); },
       provenance_label + "provenance does not list module \"file:../vendored replacing example.com/vendored@v0.3.0\" "
                          "of the binary's build information"},
      {"a second provenance of another commit",
       [&](SignedPlatformStatements& s, auto&, auto&) {
         // The first provenance stays correct, so the case fails only if the later ones are
         // checked as well. The label must then be that of the second referrer.
         SignedProvenance second = s.provenances[0];
         second.referrer = second_referrer;
         second.facts.commit = kOtherCommit;
         s.provenances.push_back(second);
       },
       "referrer " + second_referrer.String() + ": provenance commit \"" + kOtherCommit + "\" does not match \"" +
           kSampleRevision + "\""},
      {"the SBOM of another application",
       [](SignedPlatformStatements& s, auto&, auto&) { s.sboms[0].modules.application.name = "example.com/other"; },
       sbom_label + "SBOM application \"example.com/other\" is not the binary's main module \"example.com/plinthcove\""},
      {"an SBOM module of another version",
       [](SignedPlatformStatements& s, auto&, auto&) { s.sboms[0].modules.components[2].version = "v1.3.3"; },
       sbom_label + "SBOM module 3 is \"github.com/BurntSushi/toml@v1.3.3 pkg:golang/github.com/BurntSushi/toml@v1.3.2\", "
                    "the binary's build information names \"github.com/BurntSushi/toml@v1.3.2 "
                    "pkg:golang/github.com/BurntSushi/toml@v1.3.2\""},
      {"an SBOM module more",
       [](SignedPlatformStatements& s, auto&, auto&) { s.sboms[0].modules.components.push_back({"a", "v1", ""}); },
       sbom_label + "SBOM lists module \"a@v1\", which the binary's build information does not name"},
      {"an SBOM without the standard library",
       [](SignedPlatformStatements& s, auto&, auto&) {
         // Removing the first component moves the others up by one. Modules are compared by
         // position, so the message is that module 1 is golang.org/x/sys where stdlib belongs, not
         // that stdlib is missing.
         s.sboms[0].modules.components.erase(s.sboms[0].modules.components.begin());
       },
       sbom_label + "SBOM module 1 is \"golang.org/x/sys@v0.20.0 pkg:golang/golang.org/x/sys@v0.20.0\", the binary's "
                    "build information names \"stdlib@go1.22.3 pkg:golang/stdlib@1.22.3\""},
      {"a dirty provenance of a binary built from a clean tree",
       [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.dirty = true; },
       provenance_label + "provenance dirty is true, the binary's vcs.modified is false"},
      // The release the index statement states, field by field.
      {"another source repository than the index statement's",
       [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.repository = "https://example.com/fork"; },
       provenance_label + "provenance repository \"https://example.com/fork\" does not match the index statement's "
                          "\"https://example.com/plinthcove\""},
      {"another ref than the index statement's",
       [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.ref = "refs/heads/main"; },
       provenance_label + "provenance ref \"refs/heads/main\" does not match the index statement's "
                          "\"refs/tags/v1.4.0\""},
      {"another dirty state than the index statement's",
       [&](SignedPlatformStatements& s, auto&, EntrypointBinary& b) {
         // Both sides have to be dirty. With only the provenance changed, the comparison with the
         // binary's vcs.modified fails first, as in the "dirty provenance" case above, and the
         // index statement is never reached.
         s.provenances[0].facts.dirty = true;
         set_setting(b.build, "vcs.modified", "true");
       },
       provenance_label + "provenance dirty true does not match the index statement's false"},
      {"another builder than the index statement's",
       [](SignedPlatformStatements& s, auto&, auto&) { s.provenances[0].facts.builder_id = "https://ci.example.com"; },
       provenance_label + "provenance builder \"https://ci.example.com\" does not match the index statement's \"" +
           std::string(kLocalBuilderId) + "\""},
      // Both statements list the modules; the SBOM is held first.
      {"a module the statements do not list",
       [](auto&, auto&, EntrypointBinary& b) {
         // The reverse of a statement with a module too many: the binary gains one at the end, so
         // the lists agree until the statement's runs out.
         b.build.dependencies.push_back({"example.com/extra", "v1.0.0", "", nullptr});
       },
       sbom_label + "SBOM does not list module \"example.com/extra@v1.0.0 pkg:golang/example.com/extra@v1.0.0\" of "
                    "the binary's build information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh from the decoded samples for each case, so one case's change does not carry
    // over to the next.
    SignedPlatformStatements statements{{{sbom_referrer, *sbom}}, {{provenance_referrer, provenance_referrer, *provenance}}};
    EntrypointBinary binary = SampleBinary();
    // In order: version, repository, ref, commit, dirty state and builder. These are the values
    // SampleStatements leads to, so an unchanged case agrees.
    ReleaseIdentity identity{"v1.4.0",      "https://example.com/plinthcove", "refs/tags/v1.4.0", kSampleRevision,
                             false,         std::string(kLocalBuilderId)};
    // Holds pointers to `binary` and `identity`, so both must outlive the check, and what a case
    // changes in `binary` afterwards is seen through the pointer.
    PlatformExpectation expected{"amd64", kSampleRevision, "v1.4.0", &binary, &identity};
    c.change(statements, expected, binary);
    Result<void> checked = CheckPlatformStatements(statements, expected);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.want);
    }
  }
}

// Each case attaches index statements to kIndex and reads them against the index's own platform
// list. Several statements may stand side by side as long as they state the same release; one that
// disagrees with the index or with an earlier statement fails the read.
TEST_F(SignedStatements, HoldsTheIndexStatementAgainstTheIndex) {
  // The order matters: platforms are compared place by place, and messages give the place counted
  // from one.
  const std::vector<IndexPlatform> platforms = {{"linux/amd64", kManifest}, {"linux/arm64", kArm64Manifest}};
  const ReleaseIdentity identity{"v1.4.0", "https://example.com/plinthcove", "refs/tags/v1.4.0", kSampleRevision,
                                  false,    std::string(kLocalBuilderId)};
  // Takes the platforms and the identity separately, so a case can falsify one and keep the other
  // right.
  auto statement_of = [&](const std::vector<IndexPlatform>& listed, const ReleaseIdentity& stated) {
    Result<InTotoStatement> statement = ReleaseIndexStatement(kIndex, {kRepository, stated, listed});
    EXPECT_TRUE(statement) << statement.error().message;
    return statement.value_or(InTotoStatement{});
  };
  // The digest of the earlier of two statements. It fills the mark %f in messages, and where a
  // case expects success it is the referrer that must be returned.
  std::string first;
  std::string noted;
  struct Case {
    std::string name;
    std::function<void()> attach;
    std::string want_error;  // "": it agrees
  };
  const std::vector<Case> cases = {
      {"the statement", [&] { Hold(statement_of(platforms, identity), kIndex); }, ""},
      {"a statement about another index",
       [&] {
         InTotoStatement statement = statement_of(platforms, identity);
         // The statement hangs on the right index and lists the right platforms, but its signed
         // subject is another digest. Being attached to the index is not enough.
         statement.subject[0].sha256 = std::string(64, 'd');
         noted = Hold(statement, kIndex);
       },
       std::string("referrer %s: index statement subject 1 (\"") + kRepository + "\") has sha256 " +
           std::string(64, 'd') + ", not the index's " + kIndex.substr(7)},
      {"a statement with two subjects",
       [&] {
         InTotoStatement statement = statement_of(platforms, identity);
         // The second subject is a copy of the correct one, so the hashes match and only the
         // number of subjects can be refused.
         statement.subject.push_back(statement.subject[0]);
         noted = Hold(statement, kIndex);
       },
       "referrer %s: index statement has 2 subjects, want 1: the index"},
      {"a platform more",
       [&] {
         std::vector<IndexPlatform> more = platforms;
         // The first two platforms still match. The differing counts, 3 against 2, are reported
         // before any comparison of single entries.
         more.push_back({"linux/s390x", "sha256:" + std::string(64, '9')});
         noted = Hold(statement_of(more, identity), kIndex);
       },
       "referrer %s: index statement lists 3 platforms, the index 2"},
      {"another image",
       [&] {
         // Same number of platforms and the same names, with only the arm64 digest changed, so the
         // comparison gets as far as entry 2.
         noted = Hold(statement_of({platforms[0], {"linux/arm64", "sha256:" + std::string(64, '9')}}, identity), kIndex);
       },
       "referrer %s: index statement platform 2 is \"linux/arm64 sha256:" + std::string(64, '9') +
           "\", the index names \"linux/arm64 " + kArm64Manifest + "\""},
      {"a predicate that is not one",
       [&] {
         InTotoStatement statement = statement_of(platforms, identity);
         // Valid JSON of the right predicate type but without any field, so it fails on decoding
         // at the reference.
         statement.predicate = "{}";
         noted = Hold(statement, kIndex);
       },
       "referrer %s: release index predicate: no reference"},
      {"a second statement of the same release",
       [&] {
         first = Hold(statement_of(platforms, identity), kIndex);
         InTotoStatement again = statement_of(platforms, identity);
         // The subject's name may differ: only its hash is held against the index. The two
         // statements thus agree, and the first one attached is returned.
         again.subject[0].name = "mirror.example.com/team/plinthcove";  // the statement's bytes differ
         Hold(again, kIndex);
       },
       ""},
      {"a second statement of another release",
       [&] {
         first = Hold(statement_of(platforms, identity), kIndex);
         ReleaseIdentity other = identity;
         // Both statements match the index, so only comparing them with each other shows the
         // difference. The error blames the later one and names the earlier as %f.
         other.ref = "refs/heads/main";
         noted = Hold(statement_of(platforms, other), kIndex);
       },
       "referrer %s: index statement ref \"refs/heads/main\" does not match \"refs/tags/v1.4.0\" of referrer %f"},
      {"a version 1 statement",
       [&] {
         InTotoStatement statement = statement_of(platforms, identity);
         // The older predicate type is passed over before the statement is decoded or counted.
         // That is why the message says no key signed one, although the release's key signed this.
         statement.predicateType = "https://example.com/plinthcove/release/index/v1";
         Hold(statement, kIndex);
       },
       "no index statement signed by %k among its referrers, nor by any other key"},
      {"signed by another key", [&] { Hold(statement_of(platforms, identity), kIndex, other_.get()); },
       "no index statement signed by %k among its referrers, whose bundles are signed by the keys %o"},
      {"none", [] {}, "no index statement signed by %k among its referrers, nor by any other key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRegistry();
    noted.clear();
    // Must be emptied along with `noted`: a digest left from an earlier case would make the check
    // of the returned referrer below compare against the wrong registry's content.
    first.clear();
    c.attach();
    auto client = Client();
    ASSERT_NE(client, nullptr);
    RegistrySource source(client, Ref());
    Result<SignedIndexStatement> checked =
        ReadSignedIndexStatement(source, *ParseDigest(kIndex), platforms, *public_key_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->predicate.identity, identity);
      EXPECT_EQ(checked->predicate.reference, kRepository);
      // Empty for a case with a single statement, where there is no choice of referrer to check.
      if (!first.empty()) {
        EXPECT_EQ(checked->referrer.String(), first);
      }
      continue;
    }
    ASSERT_FALSE(checked);
    std::string want = c.want_error;
    for (auto [mark, value] : {std::pair{"%s", noted}, std::pair{"%k", KeyPhrase()}, std::pair{"%f", first},
                               std::pair{"%o", other_->public_key().Hint()}}) {
      for (size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, 2, value);
    }
    EXPECT_EQ(checked.error().message, want);
  }
}

// A rebuilder's verification summary of the index, which --rebuilt-by
// requires: one that vouches for this release is enough; every other way
// one can fail to is reported when none does.
TEST_F(SignedStatements, HoldsARebuildersSummaryAgainstTheRelease) {
  // Unlike the statements above, summaries are assembled here as text, since they come from a
  // rebuilder and not from this tool's own statement makers.
  const std::string kSummary = "https://slsa.dev/verification_summary/v1";
  // Digests of provenance bundles, not of image manifests: a summary names the attestations it was
  // based on, and these are what its inputs are matched against.
  const Digest amd64_bundle = *ParseDigest("sha256:" + std::string(64, '3'));
  const Digest arm64_bundle = *ParseDigest("sha256:" + std::string(64, '4'));
  const std::vector<PlatformProvenanceBundles> provenances = {{"linux/amd64", {amd64_bundle}},
                                                              {"linux/arm64", {arm64_bundle}}};
  // A summary of `result` about `subject`, naming `resource` and the inputs.
  auto summary = [&](const std::string& result, const std::string& subject, const std::string& resource,
                     const std::vector<std::string>& inputs) {
    // The values are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    std::string predicate = R"({"verifier":{"id":"https://rebuilder.example.com"},"timeVerified":"2027-01-04T12:00:00Z",)"
                            R"("resourceUri":")" + resource + R"(","inputAttestations":[)";
    // Writes a comma before each entry but the first. Input 0 gets the uri "p0" and input 1 "p1",
    // while messages count from one, so the second is reported as input attestation 2 ("p1").
    for (size_t i = 0; i < inputs.size(); ++i) {
      predicate += std::string(i ? "," : "") + R"({"uri":"p)" + std::to_string(i) + R"(","digest":{"sha256":")" +
                   inputs[i] + R"("}})";
    }
    predicate += R"(],"verificationResult":")" + result + R"("})";
    // `subject` becomes the hash the statement is about and `resource` what the predicate claims
    // to be about. They are separate arguments because both are checked, and each has a case where
    // only it is wrong.
    return InTotoStatement{{{kRepository, subject.substr(7)}}, kSummary, predicate};
  };
  const std::string resource = std::string(kRepository) + "@" + kIndex;
  // Bare hex, as the "sha256" entries of the inputs need. One bundle per platform is the least
  // that vouches for the whole release.
  const std::vector<std::string> both = {amd64_bundle.hex, arm64_bundle.hex};
  std::string noted;
  struct Case {
    std::string name;
    std::function<void()> attach;
    std::string want_error;  // "": vouched for
  };
  // Two faults can meet in one case: with the inputs amd64 and an unknown digest, arm64 is also
  // left without a provenance, but the unknown input is reported first.
  const std::vector<Case> cases = {
      {"a summary of the release", [&] { Hold(summary("PASSED", kIndex, resource, both), kIndex); }, ""},
      {"one that fails beside one that holds",
       [&] {
         // The failed summary is attached first and does not spoil the result. This is the
         // opposite of the platform and index statements, where one wrong statement of the right
         // key fails the read.
         Hold(summary("FAILED", kIndex, resource, both), kIndex);
         Hold(summary("PASSED", kIndex, resource, both), kIndex);
       },
       ""},
      {"FAILED", [&] { noted = Hold(summary("FAILED", kIndex, resource, both), kIndex); },
       "referrer %s: verification summary result is \"FAILED\", not \"PASSED\""},
      {"about another index",
       [&] { noted = Hold(summary("PASSED", kArm64Manifest, resource, both), kIndex); },
       std::string("referrer %s: verification summary statement subject 1 (\"") + kRepository + "\") has sha256 " +
           kArm64Manifest.substr(7) + ", not the index's " + kIndex.substr(7)},
      {"naming another resource",
       [&] { noted = Hold(summary("PASSED", kIndex, std::string(kRepository) + "@" + kArm64Manifest, both), kIndex); },
       "referrer %s: verification summary is about \"" + std::string(kRepository) + "@" + kArm64Manifest +
           "\", not the index " + kIndex},
      {"an input that is no provenance of the release",
       [&] { noted = Hold(summary("PASSED", kIndex, resource, {amd64_bundle.hex, std::string(64, '5')}), kIndex); },
       "referrer %s: verification summary input attestation 2 (\"p1\") sha256:" + std::string(64, '5') +
           " is no provenance of this release"},
      {"no provenance of a platform",
       [&] { noted = Hold(summary("PASSED", kIndex, resource, {amd64_bundle.hex}), kIndex); },
       "referrer %s: verification summary names no provenance of linux/arm64"},
      {"signed by another key", [&] { Hold(summary("PASSED", kIndex, resource, both), kIndex, other_.get()); },
       "no verification summary signed by %k among its referrers, whose bundles are signed by the keys %o"},
      {"none", [] {}, "no verification summary signed by %k among its referrers, nor by any other key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRegistry();
    noted.clear();
    c.attach();
    auto client = Client();
    ASSERT_NE(client, nullptr);
    RegistrySource source(client, Ref());
    // Returns no value, only whether some summary vouches for the release, so a passing case has
    // nothing further to compare.
    Result<void> checked = CheckVerificationSummary(source, *ParseDigest(kIndex), provenances, *public_key_);
    if (c.want_error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    std::string want = c.want_error;
    // No %h here, as none of these messages names the registry's host.
    for (auto [mark, value] :
         {std::pair{"%s", noted}, std::pair{"%k", KeyPhrase()}, std::pair{"%o", other_->public_key().Hint()}}) {
      for (size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, 2, value);
    }
    EXPECT_EQ(checked.error().message, want);
  }
}

}  // namespace
}  // namespace image::testing
