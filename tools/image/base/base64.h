// Standard Base64 (RFC 4648, alphabet with "+" and "/", padded form).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace image {

/// Encodes `data` in the padded standard form.
std::string Base64Encode(std::string_view data);

/// Decodes the padded standard form strictly: only the alphabet, the length a
/// multiple of four, "=" only as final padding, unused bits zero, no line
/// breaks. Error: "illegal base64 data at input byte %d".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace image
