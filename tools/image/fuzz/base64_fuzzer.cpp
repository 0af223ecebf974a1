// Standard Base64.
//
// Properties:
// - decoding inverts encoding, and an encoding has 4 characters for every 3
//   bytes or part of them;
// - the decoder is strict: a text it accepts is exactly the encoding of what
//   it decodes to (so no two texts decode to the same bytes);
// - a refusal names an input byte offset inside the text (or just past it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_support.h"

namespace image::fuzzing {
namespace {

void Run(std::string_view input) {
  const std::string encoded = Base64Encode(input);
  Check(encoded.size() == (input.size() + 2) / 3 * 4, "encoded length");
  const Result<std::string> decoded = Base64Decode(encoded);
  Check(decoded.has_value(), "an encoding decodes", encoded);
  Check(*decoded == input, "decoding inverts encoding", encoded);

  const Result<std::string> read = Base64Decode(input);
  if (read) {
    Check(Base64Encode(*read) == input, "an accepted text is the encoding of its bytes", input);
    return;
  }
  constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
  const std::string& message = read.error().message;
  Check(message.starts_with(kPrefix), "refusal message", message);
  const std::string offset = message.substr(kPrefix.size());
  Check(!offset.empty() && offset.size() <= 19 && offset.find_first_not_of("0123456789") == std::string::npos,
        "refusal names a decimal offset", message);
  Check(std::stoull(offset) <= input.size(), "refusal offset lies within the text", message);
}

}  // namespace
}  // namespace image::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image::fuzzing::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
