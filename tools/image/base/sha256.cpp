#include "base/sha256.h"

// The SHA256_* functions hash without the provider set-up of the EVP
// interface, which costs more than hashing a typical binary; start-up time
// is most of a quick verification.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "base/text.h"

namespace image {

static_assert(SHA256_DIGEST_LENGTH == kSha256Size);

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

}  // namespace image
