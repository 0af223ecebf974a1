// Keys that sign and verify the release's attestations: ECDSA on the curve
// P-256 (prime256v1) with SHA-256, signatures in ASN.1 DER, and Ed25519
// (pure, over the message itself).
//
// A private key is read only from a PKCS#8 PEM file ("PRIVATE KEY", or
// "ENCRYPTED PRIVATE KEY" with its passphrase) that its owner alone may
// access. Its bytes stay in buffers that are cleansed once they are parsed,
// the parsed key lives in the SigningKey until it is destroyed, and no
// message ever holds any part of a key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

// OpenSSL's key type (openssl/types.h), kept out of this header.
struct evp_pkey_st;

namespace image {

/// The environment variable that holds the passphrase of an encrypted
/// signing key; the caller reads it and hands it to LoadSigningKey.
inline constexpr std::string_view kSigningKeyPasswordVariable = "IMAGE_SIGNING_KEY_PASSWORD";

/// The largest key file read, in bytes.
inline constexpr uint64_t kMaxKeyFileSize = 65536;

enum class KeyType {
  kEcdsaP256,  // ECDSA on P-256 with SHA-256, DER signatures
  kEd25519,
};

/// "ECDSA P-256" or "Ed25519".
std::string_view KeyTypeName(KeyType type);

namespace attest_internal {
/// Frees an OpenSSL key (EVP_PKEY_free clears its private parts).
struct KeyDeleter {
  void operator()(evp_pkey_st* key) const;
};
using KeyHandle = std::unique_ptr<evp_pkey_st, KeyDeleter>;
}  // namespace attest_internal

class SigningKey;

/// A public key of one of the two types, as a verifier holds it.
class PublicKey {
 public:
  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  ~PublicKey() = default;

  KeyType type() const { return type_; }
  /// The DER of its SubjectPublicKeyInfo.
  const std::string& spki_der() const { return spki_der_; }
  /// The key's hint as Sigstore bundles name it: the 64 lower-case hex
  /// digits of the SHA-256 of spki_der().
  std::string Hint() const;

  /// Whether `signature` is this key's signature of `message`: for ECDSA a
  /// DER-encoded signature over the SHA-256 of `message` (the raw r‖s form
  /// is no signature), for Ed25519 the 64-byte signature of `message`.
  /// false for any signature that does not verify, malformed ones included;
  /// an error ("verify: ...") only when OpenSSL cannot set up the check.
  Result<bool> Verify(std::string_view message, std::string_view signature) const;

 private:
  friend Result<SigningKey> ParseSigningKey(std::string_view, std::string_view, std::optional<std::string>&&);
  friend Result<PublicKey> ParsePublicKey(std::string_view pem);
  PublicKey(attest_internal::KeyHandle key, KeyType type, std::string spki_der)
      : key_(std::move(key)), type_(type), spki_der_(std::move(spki_der)) {}

  attest_internal::KeyHandle key_;
  KeyType type_;
  std::string spki_der_;
};

/// A private key of one of the two types. It is freed (and its secret
/// cleared by OpenSSL) when the SigningKey is destroyed.
class SigningKey {
 public:
  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() = default;

  KeyType type() const { return public_key_.type(); }
  /// The public half, a key of its own.
  const PublicKey& public_key() const { return public_key_; }

  /// The signature of `message`: ECDSA P-256 over its SHA-256, ASN.1 DER
  /// (a new random nonce each time, so two signatures differ); Ed25519 over
  /// `message` itself (64 bytes, always the same). Error: "sign: OpenSSL
  /// failed" and OpenSSL's reason, which never holds key bytes.
  Result<std::string> Sign(std::string_view message) const;

 private:
  friend Result<SigningKey> ParseSigningKey(std::string_view, std::string_view, std::optional<std::string>&&);
  SigningKey(attest_internal::KeyHandle key, PublicKey public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  attest_internal::KeyHandle key_;
  PublicKey public_key_;
};

/// Parses a private key from the PEM text `pem`: the first PEM block must be
/// PKCS#8, either "PRIVATE KEY" or "ENCRYPTED PRIVATE KEY" (decrypted with
/// `passphrase`; a passphrase is ignored for a key that is not encrypted),
/// and hold an ECDSA P-256 or an Ed25519 key. `name` is the file the text
/// came from, for the advice in messages. Consumes `passphrase`: its bytes
/// are cleansed and it is reset before the function returns. Text before the
/// block is passed over, as OpenSSL does. Errors:
///   "not a PEM file (want a PKCS#8 \"PRIVATE KEY\" or \"ENCRYPTED PRIVATE KEY\" block)"
///   "the PEM block cannot be decoded"
///   "\"EC PRIVATE KEY\" is the SEC1 form, not PKCS#8: convert it with
///     openssl pkcs8 -topk8 -in <name> -out <new file>"
///   "\"RSA PRIVATE KEY\" is the PKCS#1 form, not PKCS#8, and key type RSA is
///     not supported: use ECDSA P-256 or Ed25519"
///   "\"OPENSSH PRIVATE KEY\" is the OpenSSH form, not PKCS#8: convert a copy
///     with ssh-keygen -p -m PKCS8 -f <copy>"
///   "a \"<label>\" PEM block is not a PKCS#8 private key (want \"PRIVATE KEY\"
///     or \"ENCRYPTED PRIVATE KEY\")"
///   "the \"<label>\" block does not hold a valid PKCS#8 key"
///   "the key is encrypted: set IMAGE_SIGNING_KEY_PASSWORD to its passphrase"
///   "the passphrase in IMAGE_SIGNING_KEY_PASSWORD does not decrypt the key"
///   "key type <OpenSSL's name: RSA, RSA-PSS, ED448, ...> is not supported:
///     use ECDSA P-256 or Ed25519"
///   "ECDSA curve <name>[ (<NIST name>)] is not supported: use ECDSA P-256 or
///     Ed25519" (for example "ECDSA curve secp384r1 (P-384) ...")
///   "the key is damaged: its public key does not match its private key" (a
///     signature made on loading does not verify under the key's public half).
/// (the long lines above are one line each in the messages).
Result<SigningKey> ParseSigningKey(std::string_view pem, std::string_view name,
                                   std::optional<std::string>&& passphrase);

/// Reads the private key file at `path` and parses it with ParseSigningKey.
/// The file is opened once (a named pipe is refused at open) and checked on
/// the open descriptor before a byte of it is read: a directory fails with
/// "read <path>: is a directory"; a file that group or others may access in
/// any way is refused with "signing key <path> has mode 0644: it must not be
/// accessible by group or others (chmod 600 <path>)" (its permission bits in
/// octal). The content is read into a buffer that is cleansed once parsed.
/// Errors: "read signing key: <cause>" for the file system ("open <path>:
/// ...", "read <path>: file larger than 65536 bytes") and "signing key
/// <path>: <ParseSigningKey's message>". Consumes `passphrase` as
/// ParseSigningKey does, also when it fails before parsing.
Result<SigningKey> LoadSigningKey(const std::string& path, std::optional<std::string>&& passphrase);

/// Parses a public key from the PEM text `pem`: the first PEM block must be
/// a "PUBLIC KEY" (SubjectPublicKeyInfo) of an ECDSA P-256 or an Ed25519
/// key. Errors: "not a PEM file (want a \"PUBLIC KEY\" block)", "the PEM
/// block cannot be decoded", "a \"<label>\" PEM block holds a private key:
/// give the public key (openssl pkey -pubout)" (for any label ending in
/// "PRIVATE KEY"), "a \"<label>\" PEM block is not a public key (want
/// \"PUBLIC KEY\")", "the \"PUBLIC KEY\" block does not hold a valid
/// SubjectPublicKeyInfo", and the type and curve refusals of
/// ParseSigningKey.
Result<PublicKey> ParsePublicKey(std::string_view pem);

/// The PEM text of `der` under `label` ("PUBLIC KEY"): the BEGIN line, the
/// base64 of `der` in lines of 64 characters, the END line, each line ended
/// by "\n", as OpenSSL writes it.
std::string EncodePem(std::string_view label, std::string_view der);

/// Reads the public key file at `path` (kMaxKeyFileSize bytes at most; a
/// named pipe is read to its end) and parses it with ParsePublicKey. Errors:
/// "read public key: <cause>" (the file system's: "open <path>: ...", "read
/// <path>: file larger than 65536 bytes") and "public key <path>:
/// <ParsePublicKey's message>".
Result<PublicKey> LoadPublicKey(const std::string& path);

}  // namespace image
