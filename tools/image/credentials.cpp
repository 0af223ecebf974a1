/*
 * Answers each credential lookup with success and an empty optional; the overload without a run
 * context forwards to the other with a default one.
 */
#include "credentials.h"

namespace image {

Result<std::optional<RegistryCredentials>> resolveRegistryCredentials(const RunContext&,
                                                                      const ImageReference&) {
  return std::optional<RegistryCredentials>();
}

Result<std::optional<RegistryCredentials>> resolveRegistryCredentials(const ImageReference& ref) {
  return resolveRegistryCredentials(RunContext(), ref);
}

}  // namespace image
