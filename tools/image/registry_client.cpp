/*
 * Defines the registry client and the free functions around it. The client carries a scheme and a
 * registry host, which RegistryBaseUrl joins into the start of a URL.
 */
#include "registry_client.h"

namespace image {

// The scheme is "https" unless it is set otherwise, and the registry is empty until it is filled
// in.
class RegistryClient {
 public:
  std::string scheme = "https";
  std::string registry;
};

RequestBody StringBody(std::string) { return {}; }
RequestBody FileBody(std::string, uint64_t size) { return {size, {}}; }

std::optional<std::string> HttpResponse::Header(std::string_view) const { return std::nullopt; }
std::vector<std::string> HttpResponse::HeaderValues(std::string_view) const { return {}; }

Result<std::shared_ptr<RegistryClient>> openRegistryClient(const ImageReference& ref) {
  // Passing default options keeps a single path for opening a client.
  return openRegistryClient(ref, RegistryClientOptions{});
}
Result<std::shared_ptr<RegistryClient>> openRegistryClient(const ImageReference&, const RegistryClientOptions&) {
  return Fail("not implemented");
}
// Returns a reference into the client, so it must not outlive the client and shows later changes
// of the scheme.
const std::string& RegistryScheme(const RegistryClient& client) { return client.scheme; }
std::string RegistryBaseUrl(const RegistryClient& client) { return client.scheme + "://" + client.registry; }
Result<HttpResponse> Send(RegistryClient&, HttpRequest) { return Fail("not implemented"); }
Result<void> CheckResponse(const HttpResponse&, std::span<const int>) { return Fail("not implemented"); }
bool IsRetriable(const Error&) { return false; }
Result<void> RetryOperation(RegistryClient&, const std::function<Result<void>()>& operation) { return operation(); }
Result<std::string> ResolveUrl(std::string_view, std::string_view ref) { return std::string(ref); }
std::string AddQueryParameter(std::string_view url, std::string_view, std::string_view) { return std::string(url); }
std::string RedactUrl(std::string_view url) { return std::string(url); }

}  // namespace image
