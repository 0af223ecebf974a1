/*
 * Turns PEM key files into checked key objects that sign and verify messages through OpenSSL. A
 * load runs from file bytes to the first PEM block, then to a decoder chosen by the block's label,
 * then through a check of type and curve, and last to a DER encoding of the public half that the
 * key object keeps. A private key must also sign a probe that its own public half verifies before
 * it is handed out. Secrets are held by guard objects whose destructors cleanse them, so early
 * error returns need no cleanup of their own. OpenSSL's error queue is state shared by these
 * functions, so they empty it around their calls to keep an old failure from being read as a new
 * one.
 */
#include "attest/signing_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <span>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "sys/file_system.h"

namespace image {

namespace attest_internal {
// Defined here because the header only forward-declares evp_pkey_st and does not include OpenSSL.
void KeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }
}  // namespace attest_internal

using attest_internal::KeyHandle;

namespace {

// Starts with a colon because it is appended to the end of a refusal that already names the
// unsupported key.
constexpr std::string_view kUseSupported = ": use ECDSA P-256 or Ed25519";

// Bytes of a secret, cleansed when the buffer goes.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t size) : bytes_(size) {}
  // OPENSSL_cleanse rather than memset: a compiler may drop a plain write to memory that is about
  // to be freed.
  ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  std::span<char> span() { return bytes_; }

 private:
  // Sized once by the constructor and never grown, since a reallocation would leave an uncleansed
  // copy of the secret in freed memory.
  std::vector<char> bytes_;
};

// Cleanses and resets a passphrase when it goes out of scope.
class PassphraseCleanser {
 public:
  // Keeps a reference, not a copy, so the caller's own string is the one wiped; the optional must
  // outlive this object.
  explicit PassphraseCleanser(std::optional<std::string>& passphrase) : passphrase_(passphrase) {}
  ~PassphraseCleanser() {
    // Already empty when an inner call consumed the passphrase: LoadSigningKey and ParseSigningKey
    // each guard the same optional, and the inner guard runs first.
    if (!passphrase_) return;
    // The bytes must be overwritten before reset(), which frees the string's storage without
    // clearing it.
    OPENSSL_cleanse(passphrase_->data(), passphrase_->size());
    passphrase_.reset();
  }
  PassphraseCleanser(const PassphraseCleanser&) = delete;
  PassphraseCleanser& operator=(const PassphraseCleanser&) = delete;

 private:
  std::optional<std::string>& passphrase_;
};

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct Pkcs8Deleter {
  // The structure's free clears the key octets it holds.
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct X509SigDeleter {
  void operator()(X509_SIG* sig) const { X509_SIG_free(sig); }
};

// OpenSSL's reason for the latest failure, as " (reason)" or "", and an
// emptied error queue. OpenSSL's reasons name what failed, never key bytes.
std::string TakeOpenSslReason() {
  // Peeks at the newest entry, so the code is read before the queue is cleared; the text may still
  // be null for a code that OpenSSL has no string for.
  const unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    if (text != nullptr) reason = std::string(" (") + text + ")";
  }
  ERR_clear_error();
  return reason;
}

// The first PEM block of a text, its decoded bytes on OpenSSL's secure heap
// (cleansed when freed).
class PemBlock {
 public:
  PemBlock() = default;
  ~PemBlock() {
    // The secure free functions match PEM_FLAG_SECURE in ReadFirst, which makes OpenSSL allocate
    // all three buffers with its secure allocator. Only the decoded data also needs its size, so
    // that it can be cleared.
    OPENSSL_secure_free(name_);
    OPENSSL_secure_free(header_);
    if (data_ != nullptr) OPENSSL_secure_clear_free(data_, static_cast<size_t>(size_));
  }
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;

  // The view points into name_, so it must not be used after the block is destroyed.
  std::string_view label() const { return name_ == nullptr ? std::string_view() : std::string_view(name_); }
  const unsigned char* data() const { return data_; }
  long size() const { return size_; }

  // kNoPem means that no BEGIN line was found or that the text is too long to hand to OpenSSL;
  // kDamaged covers every other failure, so callers can tell a wrong kind of file from a broken
  // one.
  enum class Read { kBlock, kNoPem, kDamaged };
  // Reads the first block of `text` into this (empty) object.
  Read ReadFirst(std::string_view text) {
    // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure a
    // NUL-terminated string, so the cast below needs this bound.
    if (text.size() > static_cast<size_t>(INT_MAX)) return Read::kNoPem;
    // The BIO reads the caller's text in place, without copying it, so freeing the BIO leaves that
    // text untouched.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return Read::kDamaged;
    // Without this, an error left by an earlier call could be mistaken below for the reason this
    // read failed.
    ERR_clear_error();
    if (PEM_read_bio_ex(bio.get(), &name_, &header_, &data_, &size_, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1) {
      return Read::kBlock;
    }
    const bool no_start = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return no_start ? Read::kNoPem : Read::kDamaged;
  }

 private:
  char* name_ = nullptr;
  char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  long size_ = 0;
};

// The type of a parsed key, or the refusal of any other.
Result<KeyType> SupportedType(EVP_PKEY* key) {
  // Ed25519 has a single parameter set, so its id settles the matter; an EC key still needs its
  // curve checked.
  const int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_ED25519) return KeyType::kEd25519;
  if (id == EVP_PKEY_EC) {
    char curve[80];
    size_t length = 0;
    // A key that spells out its curve parameters has no group name, so it is refused here even if
    // the numbers equal those of P-256.
    if (EVP_PKEY_get_group_name(key, curve, sizeof curve, &length) != 1) {
      ERR_clear_error();
      return Fail("ECDSA keys with explicit curve parameters are not supported" + std::string(kUseSupported));
    }
    const std::string name(curve, length);
    if (name == "prime256v1") return KeyType::kEcdsaP256;
    std::string message = "ECDSA curve " + name;
    // Null for a curve without a NIST name: secp384r1 is reported with "(P-384)" after it,
    // secp256k1 with its own name alone.
    const char* nist = EC_curve_nid2nist(OBJ_sn2nid(name.c_str()));
    if (nist != nullptr) message += std::string(" (") + nist + ")";
    return Fail(message + " is not supported" + std::string(kUseSupported));
  }
  const char* type_name = EVP_PKEY_get0_type_name(key);
  return Fail("key type " + std::string(type_name != nullptr ? type_name : "unknown") + " is not supported" +
              std::string(kUseSupported));
}

// The DER of the SubjectPublicKeyInfo of `key` (private or public).
Result<std::string> EncodeSpki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return Fail("encode the public key: OpenSSL failed" + TakeOpenSslReason());
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

// A PublicKey of the DER SubjectPublicKeyInfo `spki` of a supported key.
Result<KeyHandle> DecodeSpki(std::string_view spki) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  KeyHandle key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  // d2i_PUBKEY moves p past what it consumed, so p must land exactly on the end; a valid key
  // followed by extra bytes is refused.
  const bool whole = key && p == reinterpret_cast<const unsigned char*>(spki.data()) + spki.size();
  ERR_clear_error();
  if (!whole) return Fail("the \"PUBLIC KEY\" block does not hold a valid SubjectPublicKeyInfo");
  return key;
}

// The key of a PKCS#8 PrivateKeyInfo (freed here).
Result<KeyHandle> KeyOfPkcs8(std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info, std::string_view label) {
  // The new key holds its own copy of the material, so info can be freed when this function
  // returns.
  KeyHandle key(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  if (!key) return Fail("the \"" + std::string(label) + "\" block does not hold a valid PKCS#8 key");
  return key;
}

// Parses the block as an unencrypted PrivateKeyInfo and requires the structure to fill the block,
// refusing trailing bytes, before KeyOfPkcs8 builds the key.
Result<KeyHandle> DecodePlainPkcs8(const PemBlock& block) {
  const unsigned char* p = block.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.size()));
  ERR_clear_error();
  if (!info || p != block.data() + block.size()) {
    return Fail("the \"PRIVATE KEY\" block does not hold a valid PKCS#8 key");
  }
  return KeyOfPkcs8(std::move(info), block.label());
}

// Checks the outer structure first, then that a passphrase was given, and only then decrypts, so a
// malformed block is reported as such and not blamed on the passphrase.
Result<KeyHandle> DecodeEncryptedPkcs8(const PemBlock& block, const std::optional<std::string>& passphrase) {
  const unsigned char* p = block.data();
  std::unique_ptr<X509_SIG, X509SigDeleter> sealed(d2i_X509_SIG(nullptr, &p, block.size()));
  ERR_clear_error();
  if (!sealed || p != block.data() + block.size()) {
    return Fail("the \"ENCRYPTED PRIVATE KEY\" block does not hold a valid PKCS#8 key");
  }
  // Only an absent passphrase stops here; one that is present but empty goes on to the decryption
  // attempt.
  if (!passphrase) {
    return Fail("the key is encrypted: set " + std::string(kSigningKeyPasswordVariable) + " to its passphrase");
  }
  // PKCS8_decrypt takes the length as an int, so a longer passphrase is refused before the cast
  // could change its value.
  if (passphrase->size() > static_cast<size_t>(INT_MAX)) {
    return Fail("the passphrase in " + std::string(kSigningKeyPasswordVariable) + " does not decrypt the key");
  }
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info(
      PKCS8_decrypt(sealed.get(), passphrase->data(), static_cast<int>(passphrase->size())));
  ERR_clear_error();
  if (!info) {
    return Fail("the passphrase in " + std::string(kSigningKeyPasswordVariable) + " does not decrypt the key");
  }
  return KeyOfPkcs8(std::move(info), block.label());
}

// The refusal of a PEM block that is no PKCS#8 private key.
Error RefuseSigningKeyBlock(std::string_view label, std::string_view name) {
  // Forms with a known way forward get their own advice. Any other label falls through to the
  // general message, for example "CERTIFICATE", or the "EC PARAMETERS" block that can precede an
  // EC key, since only the first block is looked at.
  const std::string quoted = "\"" + std::string(label) + "\"";
  if (label == "EC PRIVATE KEY") {
    return MakeError(quoted + " is the SEC1 form, not PKCS#8: convert it with openssl pkcs8 -topk8 -in " +
                     std::string(name) + " -out <new file>");
  }
  if (label == "RSA PRIVATE KEY") {
    return MakeError(quoted + " is the PKCS#1 form, not PKCS#8, and key type RSA is not supported" +
                     std::string(kUseSupported));
  }
  if (label == "OPENSSH PRIVATE KEY") {
    return MakeError(quoted + " is the OpenSSH form, not PKCS#8: convert a copy with ssh-keygen -p -m PKCS8 -f <copy>");
  }
  return MakeError("a " + quoted +
                   " PEM block is not a PKCS#8 private key (want \"PRIVATE KEY\" or \"ENCRYPTED PRIVATE KEY\")");
}

// The permission bits of `mode` as four octal digits ("0644").
std::string OctalMode(mode_t mode) {
  std::string out(4, '0');
  unsigned bits = static_cast<unsigned>(mode) & 07777u;
  // Fills from the right, three bits a digit: mode 0100644 is masked to 0644, then gives 4, 4, 6
  // and 0, which reads "0644". The mask drops the file type bits.
  for (size_t i = 4; i-- > 0; bits >>= 3) out[i] = static_cast<char>('0' + (bits & 7u));
  return out;
}

}  // namespace

std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kEcdsaP256: return "ECDSA P-256";
    case KeyType::kEd25519: return "Ed25519";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

// Hashes the DER that EncodeSpki wrote, not the PEM text, so line breaks or text around the block
// in the key file do not change the hint.
std::string PublicKey::Hint() const { return Sha256Hex(spki_der_); }

Result<bool> PublicKey::Verify(std::string_view message, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally and OpenSSL requires a null digest for it; ECDSA gets SHA-256 named
  // explicitly. Sign makes the same choice, and the two must stay in step or signatures stop
  // verifying.
  const EVP_MD* digest = type_ == KeyType::kEcdsaP256 ? EVP_sha256() : nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key_.get()) != 1) {
    return Fail("verify: OpenSSL failed" + TakeOpenSslReason());
  }
  const int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                        signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size());
  ERR_clear_error();
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for a malformed
  // signature; comparing with 1 makes both false, where a plain conversion to bool would accept
  // the negative one.
  return verified == 1;
}

Result<std::string> SigningKey::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx(EVP_MD_CTX_new());
  const EVP_MD* digest = type() == KeyType::kEcdsaP256 ? EVP_sha256() : nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, key_.get()) != 1) {
    return Fail("sign: OpenSSL failed" + TakeOpenSslReason());
  }
  // This size is an upper bound. A P-256 signature holds two integers of at most 35 encoded bytes
  // each plus a 2-byte header, so 72 bytes at most and often fewer; the resize below cuts the
  // string to what was written.
  std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key_.get())), '\0');
  size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Fail("sign: OpenSSL failed" + TakeOpenSslReason());
  }
  signature.resize(size);
  return signature;
}

Result<SigningKey> ParseSigningKey(std::string_view pem, std::string_view name,
                                   std::optional<std::string>&& passphrase) {
  // Declared first so that each return below, including those for unreadable PEM, leaves the
  // caller's passphrase wiped and reset.
  PassphraseCleanser cleanser(passphrase);
  PemBlock block;
  switch (block.ReadFirst(pem)) {
    case PemBlock::Read::kNoPem:
      return Fail("not a PEM file (want a PKCS#8 \"PRIVATE KEY\" or \"ENCRYPTED PRIVATE KEY\" block)");
    case PemBlock::Read::kDamaged: return Fail("the PEM block cannot be decoded");
    case PemBlock::Read::kBlock: break;
  }
  // The label alone picks the decoder; the contents are never tried as another format. A
  // passphrase given for a plain "PRIVATE KEY" goes unused but is still cleansed.
  Result<KeyHandle> key = block.label() == "PRIVATE KEY"             ? DecodePlainPkcs8(block)
                          : block.label() == "ENCRYPTED PRIVATE KEY" ? DecodeEncryptedPkcs8(block, passphrase)
                                                                     : Fail(RefuseSigningKeyBlock(block.label(), name));
  if (!key) return Fail(key.error());
  Result<KeyType> type = SupportedType(key->get());
  if (!type) return Fail(type.error());
  Result<std::string> spki = EncodeSpki(key->get());
  if (!spki) return Fail(spki.error());
  // Decoding the public DER again gives the PublicKey a handle of its own that holds no private
  // part, so it does not share the signing handle.
  Result<KeyHandle> public_key = DecodeSpki(*spki);
  if (!public_key) return Fail(public_key.error());
  SigningKey signing_key(std::move(*key), PublicKey(std::move(*public_key), *type, std::move(*spki)));
  // A PKCS#8 key may carry its public key beside the private one, and OpenSSL
  // takes both as they are: a key whose halves disagree would sign what its
  // own public key refuses.
  constexpr std::string_view kProbe = "signing key pairwise check";
  Result<std::string> probe = signing_key.Sign(kProbe);
  if (!probe) return Fail(probe.error());
  Result<bool> verified = signing_key.public_key().Verify(kProbe, *probe);
  if (!verified) return Fail(verified.error());
  // A false result means the two halves disagree, while the error return above means the check
  // itself could not be set up. Either way signing_key is destroyed here and its private key
  // freed.
  if (!*verified) return Fail("the key is damaged: its public key does not match its private key");
  return signing_key;
}

Result<SigningKey> LoadSigningKey(const std::string& path, std::optional<std::string>&& passphrase) {
  // Needed besides the guard in ParseSigningKey, because the file checks below can return before
  // that function is called.
  PassphraseCleanser cleanser(passphrase);
  Result<File> file = File::Open(path);
  if (!file) return Fail(Wrap("read signing key: ", file.error()));
  Result<FileInfo> info = file->Stat();
  if (!info) return Fail(Wrap("read signing key: ", info.error()));
  // Comes before the mode check, since a directory with the common mode 0755 would otherwise get
  // the advice to run chmod 600 on it.
  if (info->IsDir()) return Fail(Wrap("read signing key: ", FsError("read", path, EISDIR)));
  // Tests the bits of group and others only: 0640 leaves 040 and is refused, while 0600 and 0400
  // leave 0 and pass.
  if ((info->mode & 077) != 0) {
    return Fail("signing key " + path + " has mode " + OctalMode(info->mode) +
                ": it must not be accessible by group or others (chmod 600 " + path + ")");
  }
  // The one extra byte tells a file of exactly the limit from a larger one: 65536 bytes read is
  // accepted, 65537 is refused.
  SecretBuffer buffer(kMaxKeyFileSize + 1);
  Result<size_t> size = file->Read(buffer.span());
  if (!size) return Fail(Wrap("read signing key: ", size.error()));
  if (*size > kMaxKeyFileSize) {
    return Fail(Wrap("read signing key: ",
                     SystemError(ErrorKind::kFileSystem, "read", path, EFBIG,
                                 "file larger than " + std::to_string(kMaxKeyFileSize) + " bytes")));
  }
  Result<SigningKey> key = ParseSigningKey(std::string_view(buffer.span().data(), *size), path, std::move(passphrase));
  if (!key) return Fail(Wrap("signing key " + path + ": ", key.error()));
  return key;
}

std::string EncodePem(std::string_view label, std::string_view der) {
  const std::string text = Base64Encode(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // append stops at the end of the text, so the last line may be short: 91 bytes of DER become 124
  // characters, written as lines of 64 and 60. Empty DER gives no line between BEGIN and END.
  for (size_t at = 0; at < text.size(); at += 64) pem.append(text, at, 64).append("\n");
  return pem + "-----END " + std::string(label) + "-----\n";
}

Result<PublicKey> ParsePublicKey(std::string_view pem) {
  PemBlock block;
  switch (block.ReadFirst(pem)) {
    case PemBlock::Read::kNoPem: return Fail("not a PEM file (want a \"PUBLIC KEY\" block)");
    case PemBlock::Read::kDamaged: return Fail("the PEM block cannot be decoded");
    case PemBlock::Read::kBlock: break;
  }
  const std::string quoted = "\"" + std::string(block.label()) + "\"";
  // Tested before the general label check so that someone who passes the private key file by
  // mistake is told how to get the public one; the suffix also matches labels such as "EC PRIVATE
  // KEY".
  if (block.label().ends_with("PRIVATE KEY")) {
    return Fail("a " + quoted + " PEM block holds a private key: give the public key (openssl pkey -pubout)");
  }
  if (block.label() != "PUBLIC KEY") {
    return Fail("a " + quoted + " PEM block is not a public key (want \"PUBLIC KEY\")");
  }
  const std::string_view der(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(block.size()));
  Result<KeyHandle> key = DecodeSpki(der);
  if (!key) return Fail(key.error());
  Result<KeyType> type = SupportedType(key->get());
  if (!type) return Fail(type.error());
  // Stores OpenSSL's own encoding of the parsed key rather than the bytes of the file, as
  // ParseSigningKey does, so Hint() hashes the output of the same encoder for both.
  Result<std::string> spki = EncodeSpki(key->get());
  if (!spki) return Fail(spki.error());
  return PublicKey(std::move(*key), *type, std::move(*spki));
}

Result<PublicKey> LoadPublicKey(const std::string& path) {
  // A public key is no secret, so unlike LoadSigningKey this accepts a pipe, checks no permission
  // bits and reads into an ordinary string.
  Result<std::string> pem = ReadFile(path, {.max_size = kMaxKeyFileSize, .accept_pipe = true});
  if (!pem) return Fail(Wrap("read public key: ", pem.error()));
  Result<PublicKey> key = ParsePublicKey(*pem);
  if (!key) return Fail(Wrap("public key " + path + ": ", key.error()));
  return key;
}

}  // namespace image
