// What the attestation tests share: key files made by the openssl command
// as a user would make them, the independent verifiers under node, and the
// build information of a release binary with dependencies of every kind.
#pragma once

#include <string>
#include <vector>

#include "elf/go_build_info.h"
#include "test_support.h"

namespace image::testing {

/// Runs `openssl` with `args`; fails the current test (and returns false)
/// when it does not succeed.
bool RunOpenssl(const std::vector<std::string>& args);

/// The genpkey arguments of each kind of key the tests make.
enum class TestKeyKind { kP256, kEd25519, kP384, kSecp256k1, kRsa, kEd448, kX25519 };

/// Generates a PKCS#8 "PRIVATE KEY" of `kind` at `path` with mode 0600.
/// Returns false (the test failed) when openssl does not succeed.
bool GeneratePrivateKey(const std::string& path, TestKeyKind kind);

/// Writes the "PUBLIC KEY" PEM of the private key at `private_path` to `path`.
bool WritePublicKey(const std::string& private_path, const std::string& path);

/// Writes the private key at `private_path` encrypted with PBES2 and
/// AES-256-CBC under `passphrase` ("ENCRYPTED PRIVATE KEY") to `path`, mode
/// 0600.
bool WriteEncryptedKey(const std::string& private_path, const std::string& passphrase, const std::string& path);

/// The directory of the independent verifiers: tests/verifiers, whose npm
/// packages scripts/setup.sh installs from the lock file there.
std::string VerifiersDir();

/// Fails the current test (and returns false) unless node is on PATH and
/// the verifiers' packages are installed.
bool VerifiersInstalled();

/// What @sigstore/verify says of the bundle file `bundle` with the public key
/// file `key`: "verified\n" and exit status 0, or "rejected: <reason>\n" and 1.
RunResult VerifyBundleFile(const std::string& bundle, const std::string& key);

/// What the strict CycloneDX 1.5 schema validator says of the SBOM file
/// `sbom`: "valid\n" and exit status 0, or "invalid: <reason>\n" and 1.
RunResult ValidateSbomFile(const std::string& sbom);

/// The build information of a linux/amd64 release binary of
/// example.com/plinthcove built by go1.22.3 from a Git checkout, with
/// dependencies of every kind the attestations name: plain ones with sums,
/// a module path in mixed case, a "+incompatible" version, one replaced by
/// another module and one replaced by a local directory; its build settings
/// include flags, the target, cgo off and the VCS settings.
BuildInformation SampleBuildInformation();

/// The vcs.revision and vcs.time of SampleBuildInformation.
inline constexpr char kSampleRevision[] = "0123456789abcdef0123456789abcdef01234567";
inline constexpr char kSampleCommitTime[] = "2024-05-01T12:34:56Z";

}  // namespace image::testing
