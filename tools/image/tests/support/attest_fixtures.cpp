/*
 * Supplies the attestation tests with key files, external verifiers and one sample of Go build
 * information. Keys are made by the openssl program, and the verifiers are Node scripts run from
 * the tests' own directory. The key helpers return false on failure so that a test can stop before
 * it uses a missing file, while the verifier runs hand back the raw result for the test to judge.
 */
#include "attest_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "test_support.h"

namespace image::testing {

// A non-zero exit is recorded as a test failure here, with openssl's error text, and also
// returned. The arguments must hold at least the subcommand, because the message reads args[0].
bool RunOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = RunProgram(argv);
  EXPECT_EQ(r.exit_code, 0) << "openssl " << args[0] << ": " << r.err;
  return r.exit_code == 0;
}

// Each kind maps to the genpkey options for its algorithm, and for EC keys also the curve. The
// file mode is set to 0600 only after openssl has succeeded; a failed chmod shows only in the
// return value.
bool GeneratePrivateKey(const std::string& path, TestKeyKind kind) {
  std::vector<std::string> args = {"genpkey"};
  switch (kind) {
    case TestKeyKind::kP256: args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}); break;
    case TestKeyKind::kP384: args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}); break;
    case TestKeyKind::kSecp256k1:
      args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"});
      break;
    case TestKeyKind::kEd25519: args.insert(args.end(), {"-algorithm", "ED25519"}); break;
    case TestKeyKind::kEd448: args.insert(args.end(), {"-algorithm", "ED448"}); break;
    case TestKeyKind::kX25519: args.insert(args.end(), {"-algorithm", "X25519"}); break;
    case TestKeyKind::kRsa: args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}); break;
  }
  args.insert(args.end(), {"-out", path});
  return RunOpenssl(args) && ::chmod(path.c_str(), 0600) == 0;
}

bool WritePublicKey(const std::string& private_path, const std::string& path) {
  return RunOpenssl({"pkey", "-in", private_path, "-pubout", "-out", path});
}

// Rewrites the key as PKCS#8 encrypted with AES-256-CBC. The "pass:" prefix tells openssl that the
// passphrase itself follows, not the name of a file or variable.
bool WriteEncryptedKey(const std::string& private_path, const std::string& passphrase, const std::string& path) {
  return RunOpenssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", private_path, "-passout", "pass:" + passphrase,
                     "-out", path}) &&
         ::chmod(path.c_str(), 0600) == 0;
}

std::string VerifiersDir() { return std::string(IMAGE_SOURCE_DIR) + "/tests/verifiers"; }

// Missing tools are reported as test failures, not as skips, so a machine without them cannot pass
// unnoticed. The packages are looked for by their package.json; their versions are not compared.
bool VerifiersInstalled() {
  if (RunProgram({"node", "--version"}).exit_code != 0) {
    ADD_FAILURE() << "node is not on PATH: run scripts/setup.sh tests";
    return false;
  }
  if (!std::filesystem::exists(VerifiersDir() + "/node_modules/@sigstore/verify/package.json") ||
      !std::filesystem::exists(VerifiersDir() + "/node_modules/@cyclonedx/cyclonedx-library/package.json")) {
    ADD_FAILURE() << "the verifiers' packages are not installed: run scripts/setup.sh tests";
    return false;
  }
  return true;
}

namespace {

// Runs a verifier script of the verifiers' directory with `args`.
RunResult Node(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node", VerifiersDir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  // Runs in the verifiers' directory with a limit of 60 seconds, so a script that hangs cannot
  // block the test run.
  return RunProgram(argv, {.dir = VerifiersDir(), .env = std::nullopt, .stdin_data = std::nullopt, .timeout_seconds = 60});
}

}  // namespace

RunResult VerifyBundleFile(const std::string& bundle, const std::string& key) {
  return Node("verify_bundle.js", {bundle, key});
}

RunResult ValidateSbomFile(const std::string& sbom) { return Node("validate_sbom.js", {sbom}); }

BuildInformation SampleBuildInformation() {
  BuildInformation info;
  info.goVersion = "go1.22.3";
  info.mainPath = "example.com/plinthcove/cmd/plinthcove";
  info.mainModule = {"example.com/plinthcove", "(devel)", "", nullptr};
  // Builds the record a module is replaced by. Its own replacement is null, so the sample has
  // chains of one step only.
  const auto replaced_by = [](std::string path, std::string version, std::string sum) {
    return std::make_shared<const ModuleRecord>(ModuleRecord{std::move(path), std::move(version), std::move(sum), nullptr});
  };
  // Each entry stands for a different form: two plain modules, one replaced by another module, one
  // with a "+" in its version, and one replaced by a local directory. A replaced entry has no
  // checksum of its own; the replacement carries it, and the local directory has none at all.
  info.dependencies = {
      {"golang.org/x/sys", "v0.20.0", "h1:Od9JTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8Y=", nullptr},
      {"github.com/BurntSushi/toml", "v1.3.2", "h1:o7IhLm0Msx3BaB+n3Ag7L8EVlByGnpq14C4YWiu/gL8=", nullptr},
      {"github.com/old/mod", "v1.0.0", "",
       replaced_by("github.com/new/mod", "v1.1.0", "h1:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ=")},
      {"github.com/legacy/lib", "v2.0.0+incompatible", "h1:ZZZZJTbYCk261bKm4M/mw7AklTlFYIa0bIp9BgSm1S8=", nullptr},
      {"example.com/vendored", "v0.3.0", "", replaced_by("../vendored", "(devel)", "")},
  };
  // Mixes build flags, which start with a dash, with environment and vcs entries, so that code
  // choosing among them has something to leave out.
  info.settings = {
      {"-buildmode", "exe"},
      {"-compiler", "gc"},
      {"-tags", "netgo,osusergo"},
      {"-trimpath", "true"},
      {"CGO_ENABLED", "0"},
      {"GOARCH", "amd64"},
      {"GOOS", "linux"},
      {"GOAMD64", "v1"},
      {"vcs", "git"},
      {"vcs.revision", kSampleRevision},
      {"vcs.time", kSampleCommitTime},
      {"vcs.modified", "false"},
  };
  return info;
}

}  // namespace image::testing
