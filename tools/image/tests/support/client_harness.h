// Registry client options for tests: fixed credentials, no proxies, and a
// clock that records the waits between sends or runs instead of sleeping;
// the options of a test's own requests; references parsed for a test.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <string>

#include "registry/registry_client.h"
#include "registry/registry_credentials.h"
#include "registry/registry_reference.h"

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

// Client options of a test's own requests: no credentials, no proxies and
// no delay before the plain-HTTP attempt.
inline RegistryClientOptions QuietOptions() {
  RegistryClientOptions options;
  options.credentials = [](const ImageReference&) -> Result<std::optional<RegistryCredentials>> {
    return std::optional<RegistryCredentials>();
  };
  options.proxies = ProxyEnvironment{};
  options.http_race_delay = std::chrono::milliseconds(0);
  return options;
}

// `text` parsed as a reference; a test failure when it is not one.
inline ImageReference ParsedReference(const std::string& text) {
  auto ref = parseImageReference(text);
  EXPECT_TRUE(ref.has_value()) << text;
  return ref.value_or(ImageReference{});
}

}  // namespace image::testing
