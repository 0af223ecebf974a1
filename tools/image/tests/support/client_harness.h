// Registry client options for tests: fixed credentials, no proxies, and a
// clock that records the waits between sends or runs instead of sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "registry/registry_client.h"
#include "registry/registry_credentials.h"

namespace image::testing {

struct Harness {
  std::optional<RegistryCredentials> creds;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
      std::make_shared<std::vector<std::chrono::milliseconds>>();

  RegistryClientOptions Options() const {
    RegistryClientOptions o;
    o.credentials = [c = creds](const ImageReference&) -> Result<std::optional<RegistryCredentials>> { return c; };
    o.proxies = ProxyEnvironment{};
    auto w = waits;
    auto mu = std::make_shared<std::mutex>();
    o.clock.sleep = [w, mu](std::chrono::milliseconds d) {
      std::lock_guard lock(*mu);
      w->push_back(d);
    };
    o.clock.random_fraction = [] { return 0.5; };
    return o;
  }
};

}  // namespace image::testing
