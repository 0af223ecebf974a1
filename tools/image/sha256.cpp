#include "sha256.h"

// The SHA256_* functions hash without the provider set-up of the EVP
// interface, which costs more than hashing a typical binary; start-up time
// is most of a quick verification.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <span>

#include "file_system.h"
#include "text.h"

namespace image {
namespace {

// Small enough to stay in the CPU's cache between the read and the digest,
// large enough to keep the system-call count low.
constexpr size_t kFileChunkSize = 256 * 1024;

static_assert(SHA256_DIGEST_LENGTH == kSha256Size);

}  // namespace

struct Sha256Hasher::State {
  SHA256_CTX ctx;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) { SHA256_Update(&state_->ctx, data.data(), data.size()); }

Sha256Sum Sha256Hasher::Finish() {
  Sha256Sum sum;
  SHA256_Final(sum.data(), &state_->ctx);
  return sum;
}

// Not OpenSSL's one-shot SHA256(), which in OpenSSL 3 goes through the EVP
// interface (configuration file and provider set-up).
Sha256Sum Sha256(std::string_view data) {
  Sha256Hasher hasher;
  hasher.Update(data);
  return hasher.Finish();
}

std::string Sha256Hex(std::string_view data) { return LowerHex(Sha256(data)); }

Result<std::string> Sha256File(const File& file) {
  Sha256Hasher hasher;
  // Left uninitialised: every byte hashed was read first.
  std::unique_ptr<char[]> buffer(new char[kFileChunkSize]);
  for (uint64_t offset = 0;;) {
    auto n = file.ReadAt(offset, std::span<char>(buffer.get(), kFileChunkSize));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    hasher.Update(std::string_view(buffer.get(), *n));
    offset += *n;
  }
  return LowerHex(hasher.Finish());
}

Result<std::string> Sha256File(const std::string& path) {
  auto file = File::Open(path);
  if (!file) return Fail(file.error());
  auto digest = Sha256File(*file);
  if (!digest) return Fail(digest.error());
  auto closed = file->Close();
  if (!closed) return Fail(closed.error());
  return digest;
}

}  // namespace image
