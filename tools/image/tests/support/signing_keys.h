// Key files for the signing tests, made by the openssl command (and
// ssh-keygen) as a user would make them.
#pragma once

#include <string>
#include <vector>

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

}  // namespace image::testing
