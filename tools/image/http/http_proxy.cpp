/*
 * Turns the proxy variables and one URL into a proxy URL, or an empty string for a direct
 * connection. The scheme picks the variable, then loopback hosts and NO_PROXY matches drop out;
 * the list is walked entry by entry and the first match ends the walk. Host and entries are both
 * lower-cased beforehand, and addresses are compared as bytes, so two spellings of one address
 * match.
 */
#include "http/http_proxy.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "http/host_port.h"
#include "sys/file_system.h"

namespace image {
namespace {

// A NO_PROXY entry: a host, an IPv6 address in brackets or, when it holds a
// single ":", a host and a port; a bare IPv6 address is all host.
constexpr HostPortRules kNoProxyEntryRules = {.lenient_brackets = true, .single_colon_only = true};

// Setting the upper-case variable to an empty value does not switch off the lower-case one.
std::string EnvAny(const char* upper, const char* lower) {
  std::optional<std::string> v = Getenv(upper);
  if (v && !v->empty()) return *v;
  v = Getenv(lower);
  return v ? *v : std::string();
}

// An address literal (brackets allowed) as 4 or 16 bytes; empty if none.
std::vector<unsigned char> ParseIp(std::string_view text) {
  std::string s(text);
  // inet_pton accepts no brackets.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    // An IPv4-mapped address compares as IPv4.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return {buf + 12, buf + 16};
    return {buf, buf + 16};
  }
  return {};
}

// Goes by the text alone, with no name lookup.
bool IsLoopback(std::string_view host) {
  if (LowerAscii(host) == "localhost") return true;
  std::vector<unsigned char> ip = ParseIp(host);
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip.data(), kOne, 16) == 0;
  }
  return false;
}

// `cidr` must contain a "/", which EntryExcludes checks before calling.
bool InCidr(const std::vector<unsigned char>& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::vector<unsigned char> net = ParseIp(cidr.substr(0, slash));
  if (net.empty() || net.size() != ip.size()) return false;
  std::string_view bits_text = cidr.substr(slash + 1);
  // At most three digits reach std::stoul, so it cannot overflow or throw.
  if (bits_text.empty() || bits_text.size() > 3 || !IsDigits(bits_text)) return false;
  size_t bits = std::stoul(std::string(bits_text));
  if (bits > net.size() * 8) return false;
  for (size_t i = 0; i < bits; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((ip[i / 8] & mask) != (net[i / 8] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry (trimmed and lower-cased, not empty) excludes
// `host` (lower-cased, address `ip` when it is one) on `port`.
bool EntryExcludes(std::string_view entry, const std::vector<unsigned char>& ip, const std::string& host,
                   std::string_view port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return !ip.empty() && InCidr(ip, entry);
  // These rules accept every text.
  HostPort split = SplitHostPort(entry, kNoProxyEntryRules).value_or(HostPort{entry, {}, false});
  // An entry without a port applies to all ports.
  if (!split.port.empty() && split.port != port) return false;
  std::string entry_host(split.host);
  std::vector<unsigned char> entry_ip = ParseIp(entry_host);
  // `ip` is empty when the host is a name, so an address entry cannot match it.
  if (!entry_ip.empty()) return entry_ip == ip;
  // "*.example.com" becomes ".example.com", which matches "a.example.com" but not "example.com".
  if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
  if (entry_host.starts_with(".")) return host.ends_with(entry_host);
  // The added dot keeps "example.com" from matching "notexample.com".
  return host == entry_host || host.ends_with("." + entry_host);
}

// Whether the comma-separated NO_PROXY list excludes host:port.
bool ExcludedByNoProxy(std::string_view no_proxy, const std::string& host, std::string_view port) {
  std::vector<unsigned char> ip = ParseIp(host);
  for (size_t start = 0;;) {
    size_t comma = no_proxy.find(',', start);
    // After the last comma the length exceeds what is left, and substr stops at the end.
    std::string entry = LowerAscii(TrimBlanks(no_proxy.substr(start, comma - start)));
    if (!entry.empty() && EntryExcludes(entry, ip, host, port)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return ProxyEnvironment{EnvAny("HTTPS_PROXY", "https_proxy"), EnvAny("HTTP_PROXY", "http_proxy"),
                          EnvAny("NO_PROXY", "no_proxy")};
}

std::string ProxyForUrl(const Url& url, const ProxyEnvironment& env) {
  // The std::string() branch makes the whole conditional a temporary, which the reference keeps
  // alive until the return.
  const std::string& proxy = url.scheme == "https" ? env.https_proxy
                             : url.scheme == "http" ? env.http_proxy
                                                    : std::string();
  if (proxy.empty()) return "";
  std::string host = LowerAscii(url.host);
  if (IsLoopback(host)) return "";
  // Filling in the scheme's default port lets an entry that names that port match a URL that
  // leaves it out.
  std::string_view port = url.port.empty() ? DefaultPort(url.scheme) : std::string_view(url.port);
  if (ExcludedByNoProxy(env.no_proxy, host, port)) return "";
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace image
