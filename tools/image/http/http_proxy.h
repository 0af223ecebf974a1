// Choosing the proxy for a request from the environment: HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY (or their lower-case forms) by the conventional
// rules.
#pragma once

#include <string>

#include "http/http_url.h"

namespace image {

/// The proxy variables, each the upper-case form when set and non-empty,
/// else the lower-case form.
struct ProxyEnvironment {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
  static ProxyEnvironment FromProcess();
};

/// The proxy URL for a request to `url`, or "" for a direct connection:
/// HTTPS_PROXY for https, HTTP_PROXY for http (a value without a scheme is
/// taken as http://), unless NO_PROXY excludes the host ("*" excludes all;
/// entries are host names matching themselves and their subdomains, ".name"
/// matching subdomains only, IP addresses, CIDR ranges, each optionally with
/// ":port"). localhost and loopback addresses are never proxied.
std::string ProxyForUrl(const Url& url, const ProxyEnvironment& env);

}  // namespace image
