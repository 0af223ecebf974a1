/*
 * Each function ignores its unnamed parameters and returns a failed Result with the same message,
 * so callers get an error, never a receipt, and nothing is read or written.
 */
#include "verification.h"

#include "cli.h"

namespace image {

Result<BinaryReceipt> VerifyStatic(const std::string&, std::string_view) {
  return Fail("not implemented");
}

Result<void> VerifyArtifact(const std::string&, const std::string&, std::string_view,
                            std::string_view) {
  return Fail("not implemented");
}

Result<void> RunVerifyStatic(const RunContext&, Args, OutputStream&, InputStream&) {
  return Fail("not implemented");
}

Result<void> RunVerifyArtifact(const RunContext&, Args, OutputStream&, InputStream&) {
  return Fail("not implemented");
}

}  // namespace image
