// The attestations as verifiers other than this tool see them: every bundle
// through @sigstore/verify with the signer's public key, every SBOM through
// the strict CycloneDX 1.5 schema validator of @cyclonedx/cyclonedx-library.
// Both run under node from tests/verifiers, whose packages scripts/setup.sh
// installs from the lock file there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attest/cyclonedx_sbom.h"
#include "attest/module_purl.h"
#include "attest/release_statements.h"
#include "attest/sigstore_bundle.h"
#include "attest/slsa_provenance.h"
#include "attest_fixtures.h"
#include "elf/go_build_info.h"
#include "go_fixtures.h"
#include "test_support.h"

namespace image::testing {
namespace {

const std::string kManifestDigest = "sha256:" + std::string(64, 'c');

class AttestVerifiers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(VerifiersInstalled()); }

  // What @sigstore/verify says of `bundle` under the public key file `key`.
  RunResult VerifyBundle(const SigstoreBundle& bundle, const std::string& key) {
    const std::string path = work_.Sub("bundle-" + std::to_string(files_++) + ".json");
    WriteFileOrDie(path, EncodeSigstoreBundle(bundle));
    return VerifyBundleFile(path, key);
  }

  // What the strict schema validator says of `sbom`.
  RunResult ValidateSbom(const std::string& sbom) {
    const std::string path = work_.Sub("sbom-" + std::to_string(files_++) + ".json");
    WriteFileOrDie(path, sbom);
    return ValidateSbomFile(path);
  }

  TempDir work_;
  int files_ = 0;
};

// The three statements a release signs for one platform image and its index.
std::vector<InTotoStatement> ReleaseStatements() {
  const BuildInformation info = SampleBuildInformation();
  const PlatformSubjects subjects{"registry.example.com/team/plinthcove", kManifestDigest, "plinthcove-linux-amd64",
                                  std::string(64, 'b')};
  Result<std::string> provenance = EncodeSlsaProvenance(
      info, {"https://github.com/example/plinthcove", "refs/tags/v1.4.0", kSampleRevision, "v1.4.0", "linux/amd64",
             std::string(kLocalBuilderId), false, "https://github.com/example/plinthcove/actions/runs/1/attempts/1"});
  Result<std::string> sbom = EncodeCycloneDxSbom(
      info, {"v1.4.0", "plinthcove-linux-amd64", subjects.binary_sha256, kManifestDigest, kSampleCommitTime, "image",
             "1.3.0"});
  EXPECT_TRUE(provenance && sbom);
  const ReleaseIndexPredicate index{"registry.example.com/team/plinthcove",
                                    {"v1.4.0", "https://github.com/example/plinthcove", "refs/tags/v1.4.0",
                                     kSampleRevision, false, std::string(kLocalBuilderId)},
                                    {{"linux/amd64", kManifestDigest}, {"linux/arm64", "sha256:" + std::string(64, 'd')}}};
  std::vector<InTotoStatement> out;
  for (Result<InTotoStatement> statement :
       {PlatformProvenanceStatement(subjects, provenance.value_or("{}")), PlatformSbomStatement(subjects, sbom.value_or("{}")),
        ReleaseIndexStatement("sha256:" + std::string(64, 'e'), index)}) {
    EXPECT_TRUE(statement);
    out.push_back(statement.value_or(InTotoStatement{}));
  }
  return out;
}

// Every bundle the tool signs verifies, for both key types; a changed payload
// or payload type, a signature of the bare payload and another key do not.
TEST_F(AttestVerifiers, SigstoreVerifiesEveryBundle) {
  for (TestKeyKind kind : {TestKeyKind::kP256, TestKeyKind::kEd25519}) {
    SCOPED_TRACE(kind == TestKeyKind::kP256 ? "P-256" : "Ed25519");
    const std::string private_key = work_.Sub("key-" + std::to_string(files_++) + ".pem");
    const std::string public_key = private_key + ".pub";
    const std::string other_private = work_.Sub("other-" + std::to_string(files_++) + ".pem");
    const std::string other_public = other_private + ".pub";
    ASSERT_TRUE(GeneratePrivateKey(private_key, kind) && WritePublicKey(private_key, public_key));
    ASSERT_TRUE(GeneratePrivateKey(other_private, kind) && WritePublicKey(other_private, other_public));
    Result<SigningKey> key = LoadSigningKey(private_key, std::nullopt);
    ASSERT_TRUE(key) << key.error().message;

    for (const InTotoStatement& statement : ReleaseStatements()) {
      SCOPED_TRACE(statement.predicateType);
      Result<SigstoreBundle> bundle = SignStatementBundle(statement, *key);
      ASSERT_TRUE(bundle) << bundle.error().message;
      RunResult r = VerifyBundle(*bundle, public_key);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "verified\n") << r.err;

      SigstoreBundle tampered = *bundle;
      tampered.dsseEnvelope.payload.back() = ' ';
      r = VerifyBundle(tampered, public_key);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "rejected: signature verification failed\n") << r.err;

      SigstoreBundle retyped = *bundle;
      retyped.dsseEnvelope.payloadType = "application/json";
      r = VerifyBundle(retyped, public_key);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "rejected: signature verification failed\n") << r.err;

      SigstoreBundle bare = *bundle;
      Result<std::string> bare_signature = key->Sign(bundle->dsseEnvelope.payload);
      ASSERT_TRUE(bare_signature);
      bare.dsseEnvelope.signatures[0].sig = *bare_signature;
      r = VerifyBundle(bare, public_key);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "rejected: signature verification failed\n") << r.err;

      r = VerifyBundle(*bundle, other_public);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "rejected: no key for hint \"" + key->public_key().Hint() + "\"\n") << r.err;
    }
  }
}

// A Go program that requires a module replaced by a local directory, built
// with -trimpath and build tags; returns the binary's path.
std::string BuildWithLocalReplacement(const TempDir& dir) {
  std::filesystem::create_directories(dir.Sub("app"));
  std::filesystem::create_directories(dir.Sub("vendored/greet"));
  WriteFileOrDie(dir.Sub("app/go.mod"),
                 "module example.com/plinthcove\n\ngo 1.19\n\nrequire example.com/Vendored v0.3.0\n\n"
                 "replace example.com/Vendored => ../vendored\n");
  WriteFileOrDie(dir.Sub("app/main.go"),
                 "package main\n\nimport \"example.com/Vendored/greet\"\n\nfunc main() { greet.Hello() }\n");
  WriteFileOrDie(dir.Sub("vendored/go.mod"), "module example.com/Vendored\n\ngo 1.19\n");
  WriteFileOrDie(dir.Sub("vendored/greet/greet.go"), "package greet\n\nfunc Hello() { println(\"hello\") }\n");
  const RunResult r = RunProgram(
      {"go", "build", "-trimpath", "-tags", "netgo,osusergo", "-o", dir.Sub("plinthcove-linux-amd64"), "."},
      {.dir = dir.Sub("app"),
       .env = EnvWith({"CGO_ENABLED=0", "GOOS=linux", "GOARCH=amd64", "GOPROXY=off", "GOWORK=off", "GOFLAGS="}),
       .stdin_data = std::nullopt,
       .timeout_seconds = 240});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 ? dir.Sub("plinthcove-linux-amd64") : "";
}

// The SBOM of a real binary, as the release makes it: the commit time from
// its vcs.time setting, if any.
Result<std::string> SbomOfBinary(const std::string& path) {
  Result<BuildInformation> info = readBuildInformation(path);
  if (!info) return Fail(info.error());
  return EncodeCycloneDxSbom(*info, {"v1.4.0", "plinthcove-linux-amd64", Sha256SumOf(path), kManifestDigest,
                                     BuildSetting(*info, "vcs.time").value_or("")});
}

// Every SBOM the tool writes is valid CycloneDX 1.5: with dependencies of
// every kind, without any, and those of real Go binaries (one built in a
// Git checkout, one with a local replacement).
TEST_F(AttestVerifiers, CycloneDxAcceptsEverySbom) {
  IMAGE_FIXTURE(git_binary, Fixture::kStaticAmd64Git);
  const TempDir build;
  const std::string replaced_binary = BuildWithLocalReplacement(build);
  ASSERT_FALSE(replaced_binary.empty());
  Result<BuildInformation> replaced_info = readBuildInformation(replaced_binary);
  ASSERT_TRUE(replaced_info) << replaced_info.error().message;
  ASSERT_EQ(replaced_info->dependencies.size(), 1u);
  ASSERT_NE(replaced_info->dependencies[0].replacement, nullptr);
  EXPECT_EQ(replaced_info->dependencies[0].replacement->path, "../vendored");
  EXPECT_EQ(replaced_info->dependencies[0].replacement->version, "(devel)");
  EXPECT_TRUE(ResolveModule(replaced_info->dependencies[0]).local);

  BuildInformation bare;
  bare.goVersion = "go1.19.8";
  bare.mainModule = {"example.com/plinthcove", "(devel)", "", nullptr};
  struct Case {
    std::string name;
    Result<std::string> sbom;
  };
  const std::vector<Case> cases = {
      {"every kind of dependency",
       EncodeCycloneDxSbom(SampleBuildInformation(), {"v1.4.0", "plinthcove-linux-amd64", std::string(64, 'b'),
                                                      kManifestDigest, kSampleCommitTime})},
      {"no dependencies, no time",
       EncodeCycloneDxSbom(bare, {"v1.4.0-3-g0123456", "plinthcove-linux-arm64", std::string(64, 'b'), kManifestDigest,
                                  ""})},
      {"a binary built in a Git checkout", SbomOfBinary(git_binary)},
      {"a binary with a local replacement", SbomOfBinary(replaced_binary)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.sbom) << c.sbom.error().message;
    const RunResult r = ValidateSbom(*c.sbom);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "valid\n") << r.err;
  }
  EXPECT_NE(cases[2].sbom->find(R"("timestamp":")"), std::string::npos) << "the Git build records vcs.time";

  // The validator is strict: a Go module sum is no hash of the schema.
  std::string with_sum_hash = *cases[0].sbom;
  const std::string library_start = R"({"type":"library",)";
  with_sum_hash.replace(with_sum_hash.find(library_start), library_start.size(),
                        library_start + R"("hashes":[{"alg":"SHA-256","content":"h1:Od9JTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8Y="}],)");
  const RunResult r = ValidateSbom(with_sum_hash);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("invalid: ")) << r.out;
}

}  // namespace
}  // namespace image::testing
