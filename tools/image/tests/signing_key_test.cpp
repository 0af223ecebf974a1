#include "attest/signing_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "attest_fixtures.h"
#include "base/base64.h"
#include "test_support.h"

namespace image::testing {
namespace {

// `text` with every "{path}" replaced by `path`.
std::string WithPath(std::string text, const std::string& path) {
  for (size_t at = text.find("{path}"); at != std::string::npos; at = text.find("{path}", at + path.size())) {
    text.replace(at, 6, path);
  }
  return text;
}

// "true" or "false", or the error of a check that could not be made.
std::string Verdict(const Result<bool>& verified) {
  if (!verified) return "error: " + verified.error().message;
  return *verified ? "true" : "false";
}

// Whether openssl accepts `signature` of the file `message` under the public
// key file `public_key`.
bool OpensslVerifies(KeyType type, const std::string& public_key, const std::string& message,
                     const std::string& signature) {
  const std::vector<std::string> argv =
      type == KeyType::kEcdsaP256
          ? std::vector<std::string>{"openssl", "dgst", "-sha256", "-verify", public_key, "-signature", signature,
                                     message}
          : std::vector<std::string>{"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public_key,
                                     "-rawin", "-in", message, "-sigfile", signature};
  return RunProgram(argv).exit_code == 0;
}

// The signature openssl makes of the file `message` with the private key file
// `private_key`, written to `out`.
bool OpensslSigns(KeyType type, const std::string& private_key, const std::string& message, const std::string& out) {
  return type == KeyType::kEcdsaP256
             ? RunOpenssl({"dgst", "-sha256", "-sign", private_key, "-out", out, message})
             : RunOpenssl({"pkeyutl", "-sign", "-inkey", private_key, "-rawin", "-in", message, "-out", out});
}

// Keys of both types, plain and encrypted, load and sign what openssl
// verifies; their public keys verify what openssl signs; the hint is the
// SHA-256 of the public key's DER as openssl writes it.
TEST(SigningKey, SignsAndVerifiesWithEitherType) {
  struct Case {
    std::string name;
    TestKeyKind kind;
    KeyType want_type;
    // How the key file is made from the generated PKCS#8 key `plain`: the
    // arguments of an openssl command that writes it to OUT ({} for
    // `plain` itself), and the passphrase it is encrypted with.
    std::vector<std::string> convert;
    std::optional<std::string> passphrase;
    std::string before_block;  // text written in front of the PEM block
  };
  const std::string kPass = "pass:correct horse battery";
  const std::vector<Case> cases = {
      {"P-256", TestKeyKind::kP256, KeyType::kEcdsaP256, {}, std::nullopt, ""},
      {"Ed25519", TestKeyKind::kEd25519, KeyType::kEd25519, {}, std::nullopt, ""},
      {"P-256 encrypted", TestKeyKind::kP256, KeyType::kEcdsaP256,
       {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", "PLAIN", "-passout", kPass, "-out", "OUT"},
       "correct horse battery", ""},
      {"Ed25519 encrypted", TestKeyKind::kEd25519, KeyType::kEd25519,
       {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", "PLAIN", "-passout", kPass, "-out", "OUT"},
       "correct horse battery", ""},
      {"Ed25519 through pkcs8 -topk8 -nocrypt", TestKeyKind::kEd25519, KeyType::kEd25519,
       {"pkcs8", "-topk8", "-nocrypt", "-in", "PLAIN", "-out", "OUT"}, std::nullopt, ""},
      // The conversion the refusal of a SEC1 key advises, with its default
      // encryption.
      {"SEC1 converted with pkcs8 -topk8", TestKeyKind::kP256, KeyType::kEcdsaP256,
       {"pkcs8", "-topk8", "-in", "SEC1", "-passout", kPass, "-out", "OUT"}, "correct horse battery", ""},
      {"SEC1 converted with pkcs8 -topk8 -nocrypt", TestKeyKind::kP256, KeyType::kEcdsaP256,
       {"pkcs8", "-topk8", "-nocrypt", "-in", "SEC1", "-out", "OUT"}, std::nullopt, ""},
      {"P-256 after other text", TestKeyKind::kP256, KeyType::kEcdsaP256, {}, std::nullopt,
       "Bag Attributes\n  note: x\n"},
  };
  const std::string message = "DSSEv1 28 application/vnd.in-toto+json 2 {}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string plain = dir.Sub("plain.pem");
    const std::string pub = dir.Sub("key.pub");
    ASSERT_TRUE(GeneratePrivateKey(plain, c.kind));
    ASSERT_TRUE(WritePublicKey(plain, pub));
    std::string path = plain;
    if (!c.convert.empty()) {
      path = dir.Sub("converted.pem");
      std::vector<std::string> args = c.convert;
      for (std::string& arg : args) {
        if (arg == "PLAIN") arg = plain;
        if (arg == "OUT") arg = path;
        if (arg == "SEC1") {
          arg = dir.Sub("sec1.pem");
          ASSERT_TRUE(RunOpenssl({"ec", "-in", plain, "-out", arg}));
        }
      }
      ASSERT_TRUE(RunOpenssl(args));
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      EXPECT_TRUE(ReadFileOrDie(path).starts_with(c.passphrase ? "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
                                                               : "-----BEGIN PRIVATE KEY-----\n"));
    }
    if (!c.before_block.empty()) WriteFileOrDie(path, c.before_block + ReadFileOrDie(path), 0600);
    std::optional<std::string> passphrase = c.passphrase;

    Result<SigningKey> key = LoadSigningKey(path, std::move(passphrase));
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->type(), c.want_type);
    Result<PublicKey> public_key = LoadPublicKey(pub);
    ASSERT_TRUE(public_key) << public_key.error().message;
    EXPECT_EQ(public_key->type(), c.want_type);
    ASSERT_TRUE(RunOpenssl({"pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", dir.Sub("key.der")}));
    EXPECT_EQ(public_key->Hint(), Sha256SumOf(dir.Sub("key.der")));
    EXPECT_EQ(key->public_key().Hint(), public_key->Hint());
    EXPECT_EQ(key->public_key().spki_der(), ReadFileOrDie(dir.Sub("key.der")));

    Result<std::string> signature = key->Sign(message);
    ASSERT_TRUE(signature) << signature.error().message;
    WriteFileOrDie(dir.Sub("message"), message);
    WriteFileOrDie(dir.Sub("signature"), *signature);
    EXPECT_TRUE(OpensslVerifies(c.want_type, pub, dir.Sub("message"), dir.Sub("signature")));
    EXPECT_EQ(Verdict(public_key->Verify(message, *signature)), "true");
    EXPECT_EQ(Verdict(public_key->Verify(message + " ", *signature)), "false");
    std::string flipped = *signature;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
    EXPECT_EQ(Verdict(public_key->Verify(message, flipped)), "false");
    EXPECT_EQ(Verdict(public_key->Verify(message, "")), "false");
    EXPECT_EQ(Verdict(public_key->Verify(message, "not a signature at all")), "false");
    // ECDSA draws a new nonce for every signature; Ed25519 is deterministic.
    Result<std::string> again = key->Sign(message);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again == *signature, c.want_type == KeyType::kEd25519);

    ASSERT_TRUE(OpensslSigns(c.want_type, plain, dir.Sub("message"), dir.Sub("openssl.sig")));
    EXPECT_EQ(Verdict(public_key->Verify(message, ReadFileOrDie(dir.Sub("openssl.sig")))), "true");
  }
}

// A signature verifies only under the key that made it.
TEST(SigningKey, AnotherKeyDoesNotVerify) {
  TempDir dir;
  for (TestKeyKind kind : {TestKeyKind::kP256, TestKeyKind::kEd25519}) {
    ASSERT_TRUE(GeneratePrivateKey(dir.Sub("a.pem"), kind));
    ASSERT_TRUE(GeneratePrivateKey(dir.Sub("b.pem"), kind));
    Result<SigningKey> a = LoadSigningKey(dir.Sub("a.pem"), std::nullopt);
    Result<SigningKey> b = LoadSigningKey(dir.Sub("b.pem"), std::nullopt);
    ASSERT_TRUE(a && b);
    Result<std::string> signature = a->Sign("payload");
    ASSERT_TRUE(signature);
    EXPECT_EQ(Verdict(a->public_key().Verify("payload", *signature)), "true");
    EXPECT_EQ(Verdict(b->public_key().Verify("payload", *signature)), "false");
    EXPECT_NE(a->public_key().Hint(), b->public_key().Hint());
  }
}

// Every key file the signer cannot or must not use is refused with a message
// that names the fault and the way out; none holds key bytes.
TEST(SigningKey, RefusesKeysItCannotUse) {
  TempDir dir;
  const std::string p256 = dir.Sub("p256.pem");
  ASSERT_TRUE(GeneratePrivateKey(p256, TestKeyKind::kP256));
  const std::string rsa = dir.Sub("rsa.pem");
  ASSERT_TRUE(GeneratePrivateKey(rsa, TestKeyKind::kRsa));
  const std::string encrypted = dir.Sub("encrypted.pem");
  ASSERT_TRUE(WriteEncryptedKey(p256, "the passphrase", encrypted));

  struct Case {
    std::string name;
    // Makes the file at `path` (or leaves it absent).
    std::function<void(const std::string& path)> make;
    std::optional<std::string> passphrase;
    std::string want;  // "{path}" stands for the file's path
  };
  const auto generated = [](TestKeyKind kind) {
    return [kind](const std::string& path) { ASSERT_TRUE(GeneratePrivateKey(path, kind)); };
  };
  const auto written = [](std::string text, int mode = 0600) {
    return [text, mode](const std::string& path) {
      WriteFileOrDie(path, text, mode);
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    };
  };
  const auto copied = [](const std::string& from, int mode) {
    return [from, mode](const std::string& path) {
      WriteFileOrDie(path, ReadFileOrDie(from));
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    };
  };
  const std::string kUse = ": use ECDSA P-256 or Ed25519";
  const std::vector<Case> cases = {
      {"RSA", generated(TestKeyKind::kRsa), std::nullopt,
       "signing key {path}: key type RSA is not supported" + kUse},
      {"P-384", generated(TestKeyKind::kP384), std::nullopt,
       "signing key {path}: ECDSA curve secp384r1 (P-384) is not supported" + kUse},
      {"secp256k1", generated(TestKeyKind::kSecp256k1), std::nullopt,
       "signing key {path}: ECDSA curve secp256k1 is not supported" + kUse},
      {"Ed448", generated(TestKeyKind::kEd448), std::nullopt,
       "signing key {path}: key type ED448 is not supported" + kUse},
      {"X25519", generated(TestKeyKind::kX25519), std::nullopt,
       "signing key {path}: key type X25519 is not supported" + kUse},
      {"SEC1",
       [&](const std::string& path) {
         ASSERT_TRUE(RunOpenssl({"ec", "-in", p256, "-out", path}));
         ASSERT_TRUE(ReadFileOrDie(path).starts_with("-----BEGIN EC PRIVATE KEY-----"));
         ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
       },
       std::nullopt,
       "signing key {path}: \"EC PRIVATE KEY\" is the SEC1 form, not PKCS#8: convert it with openssl pkcs8 -topk8 "
       "-in {path} -out <new file>"},
      {"PKCS#1",
       [&](const std::string& path) {
         ASSERT_TRUE(RunOpenssl({"rsa", "-in", rsa, "-traditional", "-out", path}));
         ASSERT_TRUE(ReadFileOrDie(path).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
         ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
       },
       std::nullopt,
       "signing key {path}: \"RSA PRIVATE KEY\" is the PKCS#1 form, not PKCS#8, and key type RSA is not supported" +
           kUse},
      {"OpenSSH",
       [](const std::string& path) {
         const RunResult r = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path});
         ASSERT_EQ(r.exit_code, 0) << r.err;
       },
       std::nullopt,
       "signing key {path}: \"OPENSSH PRIVATE KEY\" is the OpenSSH form, not PKCS#8: convert a copy with ssh-keygen "
       "-p -m PKCS8 -f <copy>"},
      {"encrypted without passphrase", copied(encrypted, 0600), std::nullopt,
       "signing key {path}: the key is encrypted: set IMAGE_SIGNING_KEY_PASSWORD to its passphrase"},
      {"encrypted with the wrong passphrase", copied(encrypted, 0600), "not the passphrase",
       "signing key {path}: the passphrase in IMAGE_SIGNING_KEY_PASSWORD does not decrypt the key"},
      {"encrypted with an empty passphrase", copied(encrypted, 0600), "",
       "signing key {path}: the passphrase in IMAGE_SIGNING_KEY_PASSWORD does not decrypt the key"},
      {"readable by everyone", copied(p256, 0644), std::nullopt,
       "signing key {path} has mode 0644: it must not be accessible by group or others (chmod 600 {path})"},
      {"readable by the group", copied(p256, 0640), std::nullopt,
       "signing key {path} has mode 0640: it must not be accessible by group or others (chmod 600 {path})"},
      {"writable by others", copied(p256, 0602), std::nullopt,
       "signing key {path} has mode 0602: it must not be accessible by group or others (chmod 600 {path})"},
      {"executable by the group", copied(p256, 0610), std::nullopt,
       "signing key {path} has mode 0610: it must not be accessible by group or others (chmod 600 {path})"},
      {"mode checked before the content", written(std::string(kMaxKeyFileSize + 10, 'x'), 0604), std::nullopt,
       "signing key {path} has mode 0604: it must not be accessible by group or others (chmod 600 {path})"},
      {"not PEM", written("just some text\n"), std::nullopt,
       "signing key {path}: not a PEM file (want a PKCS#8 \"PRIVATE KEY\" or \"ENCRYPTED PRIVATE KEY\" block)"},
      {"empty", written(""), std::nullopt,
       "signing key {path}: not a PEM file (want a PKCS#8 \"PRIVATE KEY\" or \"ENCRYPTED PRIVATE KEY\" block)"},
      {"a public key",
       [&](const std::string& path) {
         ASSERT_TRUE(WritePublicKey(p256, path));
         ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
       },
       std::nullopt,
       "signing key {path}: a \"PUBLIC KEY\" PEM block is not a PKCS#8 private key (want \"PRIVATE KEY\" or "
       "\"ENCRYPTED PRIVATE KEY\")"},
      {"damaged base64", written("-----BEGIN PRIVATE KEY-----\nMIG*HAgEA\n-----END PRIVATE KEY-----\n"),
       std::nullopt, "signing key {path}: the PEM block cannot be decoded"},
      {"no end line", written("-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n"), std::nullopt,
       "signing key {path}: the PEM block cannot be decoded"},
      {"not PKCS#8 inside", written("-----BEGIN PRIVATE KEY-----\naGVsbG8gd29ybGQ=\n-----END PRIVATE KEY-----\n"),
       std::nullopt, "signing key {path}: the \"PRIVATE KEY\" block does not hold a valid PKCS#8 key"},
      {"not encrypted PKCS#8 inside",
       written("-----BEGIN ENCRYPTED PRIVATE KEY-----\naGVsbG8gd29ybGQ=\n-----END ENCRYPTED PRIVATE KEY-----\n"),
       "x", "signing key {path}: the \"ENCRYPTED PRIVATE KEY\" block does not hold a valid PKCS#8 key"},
      {"private half changed",
       [&](const std::string& path) {
         // The P-256 PKCS#8 DER as openssl writes it holds the private
         // scalar at bytes 36..67 and the public point after it.
         std::string body;
         std::istringstream lines(ReadFileOrDie(p256));
         for (std::string line; std::getline(lines, line);) {
           if (!line.starts_with("-----")) body += line;
         }
         Result<std::string> decoded = Base64Decode(body);
         ASSERT_TRUE(decoded);
         std::string der = *decoded;
         ASSERT_EQ(der.size(), 138u);
         der[40] = static_cast<char>(der[40] ^ 0x10);
         WriteFileOrDie(path, "-----BEGIN PRIVATE KEY-----\n" + Base64Encode(der) + "\n-----END PRIVATE KEY-----\n", 0600);
       },
       std::nullopt, "signing key {path}: the key is damaged: its public key does not match its private key"},
      {"too large", written(std::string(kMaxKeyFileSize + 1, '\n')), std::nullopt,
       "read signing key: read {path}: file larger than 65536 bytes"},
      {"missing", [](const std::string&) {}, std::nullopt,
       "read signing key: open {path}: no such file or directory"},
      {"a directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, std::nullopt,
       "read signing key: read {path}: is a directory"},
      {"a named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::nullopt,
       "read signing key: open {path}: is a named pipe"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub("case-" + std::to_string(i) + ".pem");
    c.make(path);
    if (::testing::Test::HasFatalFailure()) return;
    std::optional<std::string> passphrase = c.passphrase;
    Result<SigningKey> key = LoadSigningKey(path, std::move(passphrase));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, WithPath(c.want, path));
    EXPECT_EQ(passphrase, std::nullopt);
  }
}

// The passphrase is consumed: emptied when the key has loaded, when it
// failed to decrypt and when the file was refused before it was read.
TEST(SigningKey, ConsumesThePassphrase) {
  TempDir dir;
  ASSERT_TRUE(GeneratePrivateKey(dir.Sub("plain.pem"), TestKeyKind::kEd25519));
  ASSERT_TRUE(WriteEncryptedKey(dir.Sub("plain.pem"), "secret words", dir.Sub("key.pem")));
  WriteFileOrDie(dir.Sub("open.pem"), ReadFileOrDie(dir.Sub("key.pem")), 0644);
  struct Case {
    std::string name, path, passphrase;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"loaded", dir.Sub("key.pem"), "secret words", true},
      {"wrong passphrase", dir.Sub("key.pem"), "other words", false},
      {"refused before reading", dir.Sub("open.pem"), "secret words", false},
      {"missing", dir.Sub("missing.pem"), "secret words", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> passphrase = c.passphrase;
    EXPECT_EQ(LoadSigningKey(c.path, std::move(passphrase)).has_value(), c.loads);
    EXPECT_EQ(passphrase, std::nullopt);
    passphrase = c.passphrase;
    EXPECT_EQ(ParseSigningKey(ReadFileOrDie(dir.Sub("key.pem")), "key.pem", std::move(passphrase)).has_value(),
              c.passphrase == "secret words");
    EXPECT_EQ(passphrase, std::nullopt);
  }
}

// The PEM encoder writes what OpenSSL writes: a public key of either type
// comes out as `openssl pkey -pubout` wrote it, and reads back as itself;
// the base64 breaks after every 64 characters, the last line shorter.
TEST(EncodePem, WritesWhatOpensslWrites) {
  TempDir dir;
  for (TestKeyKind kind : {TestKeyKind::kP256, TestKeyKind::kEd25519}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string private_path = dir.Sub("key-" + std::to_string(static_cast<int>(kind)) + ".pem");
    const std::string public_path = private_path + ".pub";
    ASSERT_TRUE(GeneratePrivateKey(private_path, kind));
    ASSERT_TRUE(WritePublicKey(private_path, public_path));
    Result<PublicKey> key = LoadPublicKey(public_path);
    ASSERT_TRUE(key) << key.error().message;
    const std::string pem = EncodePem("PUBLIC KEY", key->spki_der());
    EXPECT_EQ(pem, ReadFileOrDie(public_path));
    Result<PublicKey> again = ParsePublicKey(pem);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->Hint(), key->Hint());
  }
  const std::string der(49, 'x');  // 68 base64 characters
  const std::string text = Base64Encode(der);
  EXPECT_EQ(EncodePem("TEST DATA", der),
            "-----BEGIN TEST DATA-----\n" + text.substr(0, 64) + "\n" + text.substr(64) + "\n-----END TEST DATA-----\n");
  EXPECT_EQ(EncodePem("TEST DATA", std::string(48, 'x')),
            "-----BEGIN TEST DATA-----\n" + Base64Encode(std::string(48, 'x')) + "\n-----END TEST DATA-----\n");
}

TEST(PublicKey, RefusesKeysItCannotUse) {
  TempDir dir;
  const std::string p256 = dir.Sub("p256.pem");
  ASSERT_TRUE(GeneratePrivateKey(p256, TestKeyKind::kP256));
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string want;
  };
  const auto public_of = [](TestKeyKind kind) {
    return [kind](const std::string& path) {
      ASSERT_TRUE(GeneratePrivateKey(path + ".private", kind));
      ASSERT_TRUE(WritePublicKey(path + ".private", path));
    };
  };
  const auto written = [](std::string text) {
    return [text](const std::string& path) { WriteFileOrDie(path, text); };
  };
  const std::string kUse = ": use ECDSA P-256 or Ed25519";
  const std::vector<Case> cases = {
      {"RSA", public_of(TestKeyKind::kRsa), "public key {path}: key type RSA is not supported" + kUse},
      {"P-384", public_of(TestKeyKind::kP384),
       "public key {path}: ECDSA curve secp384r1 (P-384) is not supported" + kUse},
      {"X25519", public_of(TestKeyKind::kX25519), "public key {path}: key type X25519 is not supported" + kUse},
      {"a private key", [&](const std::string& path) { WriteFileOrDie(path, ReadFileOrDie(p256)); },
       "public key {path}: a \"PRIVATE KEY\" PEM block holds a private key: give the public key (openssl pkey "
       "-pubout)"},
      {"a certificate",
       [&](const std::string& path) {
         ASSERT_TRUE(RunOpenssl({"req", "-x509", "-new", "-key", p256, "-subj", "/CN=signer", "-days", "1", "-out",
                                 path}));
       },
       "public key {path}: a \"CERTIFICATE\" PEM block is not a public key (want \"PUBLIC KEY\")"},
      {"not PEM", written("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"),
       "public key {path}: not a PEM file (want a \"PUBLIC KEY\" block)"},
      {"not a key inside", written("-----BEGIN PUBLIC KEY-----\naGVsbG8gd29ybGQ=\n-----END PUBLIC KEY-----\n"),
       "public key {path}: the \"PUBLIC KEY\" block does not hold a valid SubjectPublicKeyInfo"},
      {"too large", written(std::string(kMaxKeyFileSize + 1, '\n')),
       "read public key: read {path}: file larger than 65536 bytes"},
      {"missing", [](const std::string&) {}, "read public key: open {path}: no such file or directory"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub("case-" + std::to_string(i) + ".pub");
    c.make(path);
    if (::testing::Test::HasFatalFailure()) return;
    Result<PublicKey> key = LoadPublicKey(path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, WithPath(c.want, path));
  }
}

}  // namespace
}  // namespace image::testing
