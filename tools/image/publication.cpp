/*
 * RunPublishOci fails every call with "not implemented", touching neither arguments nor streams.
 */
#include "cli.h"

namespace image {

Result<void> RunPublishOci(const RunContext&, Args, OutputStream&, InputStream&) {
  return Fail("not implemented");
}

}  // namespace image
