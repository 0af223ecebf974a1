// The OCI image index check behind `verify-index`.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace image {

/// Checks that `manifest`, the bytes of an OCI image index (only its first
/// JSON value is read), declares schema version 2 and names both linux/amd64
/// and linux/arm64 among its top-level entries. Errors:
/// "image: decode OCI index: %w", "image: OCI schemaVersion is %d, want 2",
/// "image: OCI index requires linux/amd64 and linux/arm64 (amd64=%t arm64=%t)".
Result<void> VerifyOCIIndex(std::string_view manifest);

}  // namespace image
