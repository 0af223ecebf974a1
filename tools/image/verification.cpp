#include "cli.h"

namespace image {

Result<void> RunVerifyStatic(const RunContext&, Args, OutputStream&, InputStream&) {
  return Fail("not implemented");
}

Result<void> RunVerifyArtifact(const RunContext&, Args, OutputStream&, InputStream&) {
  return Fail("not implemented");
}

}  // namespace image
