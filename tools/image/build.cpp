/*
 * RunBuildAll uses none of its arguments and returns a fixed error.
 */
#include "cli.h"

namespace image {

Result<void> RunBuildAll(const RunContext&, Args, OutputStream&, InputStream&) {
  return Fail("not implemented");
}

}  // namespace image
