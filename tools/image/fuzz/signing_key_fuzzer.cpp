// The key readers on OpenSSL's PEM and DER decoders.
//
// Input: an optional first line "pass:<passphrase>", then the PEM text.
// Properties:
// - no crash and no leak, whatever the text (the sanitizers watch OpenSSL's
//   allocations too);
// - a refusal has a message, the passphrase is consumed either way;
// - a private key that loads signs, and its public key verifies that
//   signature but not one of another message; its hint is 64 hex digits;
// - a public key that loads has a hint of 64 hex digits, and the PEM of its
//   DER loads again as a key of the same type and hint.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "attest/in_toto_statement.h"
#include "attest/signing_key.h"
#include "fuzz_support.h"

namespace image::fuzzing {
namespace {

constexpr std::string_view kMessage = "DSSEv1 28 application/vnd.in-toto+json 2 {}";

void CheckPublicKey(const PublicKey& key) {
  Check(IsSha256Hex(key.Hint()), "the hint is 64 hex digits", key.Hint());
  Result<PublicKey> again = ParsePublicKey(EncodePem("PUBLIC KEY", key.spki_der()));
  Check(again.has_value(), "the PEM of the key's DER loads", again ? "" : again.error().message);
  Check(again->type() == key.type() && again->Hint() == key.Hint(), "the key loads as itself");
}

void Run(std::string_view input) {
  std::optional<std::string> passphrase;
  if (input.starts_with("pass:")) {
    const size_t end = input.find('\n');
    passphrase = std::string(input.substr(5, end == std::string_view::npos ? end : end - 5));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  Result<SigningKey> key = ParseSigningKey(input, "fuzz.pem", std::move(passphrase));
  Check(!passphrase.has_value(), "the passphrase is consumed");
  if (key) {
    Result<std::string> signature = key->Sign(kMessage);
    Check(signature.has_value(), "a loaded key signs", signature ? "" : signature.error().message);
    Result<bool> verified = key->public_key().Verify(kMessage, *signature);
    Check(verified.has_value() && *verified, "its public key verifies its signature");
    Result<bool> other = key->public_key().Verify(std::string(kMessage) + "!", *signature);
    Check(other.has_value() && !*other, "its signature is of that message only");
    CheckPublicKey(key->public_key());
  } else {
    Check(!key.error().message.empty(), "a refusal has a message");
  }
  Result<PublicKey> public_key = ParsePublicKey(input);
  if (public_key) {
    CheckPublicKey(*public_key);
  } else {
    Check(!public_key.error().message.empty(), "a refusal has a message");
  }
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
