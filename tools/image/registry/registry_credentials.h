// Finding registry credentials the way Docker's client does: Docker's
// configuration file, else a containers auth file, and the credential-helper
// programs those files name. Nothing is ever written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/run_context.h"
#include "registry/registry_reference.h"

namespace image {

/// The key under which credentials for the default registry are stored.
inline constexpr std::string_view defaultRegistryAuthKey = "https://index.docker.io/v1/";

struct RegistryCredentials {
  std::string username;
  std::string password;
  std::string identityToken;  // refresh token for the token service
  std::string registryToken;  // ready bearer token
};

/// Looks up credentials for `ref`'s repository name, then for its registry.
/// nullopt means anonymous access. Runs credential helpers under `ctx`;
/// serialised by one process-wide lock. A failing helper's standard output
/// is part of the error text ("error getting credentials - err: %v, out:
/// `%s`"), whatever the helper printed there.
Result<std::optional<RegistryCredentials>> resolveRegistryCredentials(const RunContext& ctx,
                                                                      const ImageReference& ref);

/// The same with a context that is never cancelled.
Result<std::optional<RegistryCredentials>> resolveRegistryCredentials(const ImageReference& ref);

}  // namespace image
