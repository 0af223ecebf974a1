/*
 * Answers the index verification command with the failure "not implemented", whatever its
 * arguments.
 */
#include "cli.h"

namespace image {

Result<void> RunVerifyIndex(const RunContext&, Args, OutputStream&, InputStream&) {
  return Fail("not implemented");
}

}  // namespace image
