#include "http/curl_api.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace image {
namespace {

template <class F>
bool Bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

Error LoadError(std::string_view soname) {
  const char* reason = dlerror();
  return MakeError("cannot load " + std::string(soname) + " (install the Debian package libcurl4): " +
                   (reason != nullptr ? reason : "unknown error"));
}

// The TLS library that libcurl is built with (the Debian package libcurl4).
constexpr const char* kTlsLibrary = "libssl.so.3";

// Initialises the libssl opened as `ssl` the way curl_global_init does (the
// system's OpenSSL configuration and the built-in engines), then makes and
// frees one client context, which fills OpenSSL's caches of the algorithms
// every later context uses. libcurl's own initialisation then finds all of
// this done. Any entry point missing leaves the work to libcurl.
void PrepareTls(void* ssl) {
  using InitSsl = int (*)(uint64_t, const void*);
  using ClientMethod = const void* (*)();
  using NewContext = ssl_ctx_st* (*)(const void*);
  using FreeContext = void (*)(ssl_ctx_st*);
  InitSsl init = nullptr;
  ClientMethod method = nullptr;
  NewContext new_context = nullptr;
  FreeContext free_context = nullptr;
  if (!Bind(ssl, "OPENSSL_init_ssl", init) || !Bind(ssl, "TLS_client_method", method) ||
      !Bind(ssl, "SSL_CTX_new", new_context) || !Bind(ssl, "SSL_CTX_free", free_context)) {
    dlerror();
    return;
  }
  if (init(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ENGINE_ALL_BUILTIN, nullptr) != 1) return;
  if (ssl_ctx_st* context = new_context(method())) free_context(context);
}

// Opens libcurl with its TLS library prepared. Loading libcurl's thirty-odd
// libraries and OpenSSL's initialisation each take a few milliseconds of a
// short push, so they run side by side: libssl (with libcrypto) is opened
// first, then one thread opens libcurl and the rest of its libraries while
// this one prepares OpenSSL. Without libssl or a thread, libcurl is simply
// opened here.
Result<CurlApi> LoadCurlBesidePreparedTls() {
  void* ssl = dlopen(kTlsLibrary, RTLD_NOW | RTLD_LOCAL);
  if (ssl == nullptr) {
    dlerror();
    return LoadCurlLibrary(kCurlLibrary);
  }
  std::optional<Result<CurlApi>> api;
  std::thread loader;
  try {
    loader = std::thread([&api] { api.emplace(LoadCurlLibrary(kCurlLibrary)); });
  } catch (const std::system_error&) {
    return LoadCurlLibrary(kCurlLibrary);
  }
  PrepareTls(ssl);
  loader.join();
  return std::move(*api);
}

}  // namespace

Result<CurlApi> LoadCurlLibrary(std::string_view soname) {
  void* library = dlopen(std::string(soname).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(LoadError(soname));
  CurlApi api{};
  bool bound = Bind(library, "curl_global_init", api.global_init) &&
               Bind(library, "curl_easy_init", api.easy_init) &&
               Bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
               Bind(library, "curl_easy_reset", api.easy_reset) &&
               Bind(library, "curl_easy_perform", api.easy_perform) &&
               Bind(library, "curl_easy_setopt", api.easy_setopt) &&
               Bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
               Bind(library, "curl_easy_strerror", api.easy_strerror) &&
               Bind(library, "curl_share_init", api.share_init) &&
               Bind(library, "curl_share_setopt", api.share_setopt) &&
               Bind(library, "curl_share_cleanup", api.share_cleanup) &&
               Bind(library, "curl_share_strerror", api.share_strerror) &&
               Bind(library, "curl_slist_append", api.slist_append) &&
               Bind(library, "curl_slist_free_all", api.slist_free_all) &&
               Bind(library, "curl_multi_init", api.multi_init) &&
               Bind(library, "curl_multi_cleanup", api.multi_cleanup) &&
               Bind(library, "curl_multi_setopt", api.multi_setopt) &&
               Bind(library, "curl_multi_add_handle", api.multi_add_handle) &&
               Bind(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
               Bind(library, "curl_multi_perform", api.multi_perform) &&
               Bind(library, "curl_multi_poll", api.multi_poll) &&
               Bind(library, "curl_multi_wakeup", api.multi_wakeup) &&
               Bind(library, "curl_multi_info_read", api.multi_info_read) &&
               Bind(library, "curl_multi_strerror", api.multi_strerror);
  if (!bound) {
    Error error = LoadError(soname);
    dlclose(library);
    return Fail(std::move(error));
  }
  // dlsym on libcurl's handle searches libcurl and its dependencies only, so
  // these are the functions of the libssl and libcrypto that libcurl uses.
  TlsLibraryApi tls{};
  if (Bind(library, "SSL_CTX_set_cert_verify_callback", tls.ssl_ctx_set_cert_verify_callback) &&
      Bind(library, "X509_STORE_CTX_get0_store", tls.x509_store_ctx_get0_store) &&
      Bind(library, "X509_STORE_load_file", tls.x509_store_load_file) &&
      Bind(library, "X509_verify_cert", tls.x509_verify_cert)) {
    api.tls = tls;
  }
  dlerror();  // a missing TLS entry point is no error
  return api;
}

Result<const CurlApi*> LoadCurl() {
  static const Result<CurlApi> loaded = []() -> Result<CurlApi> {
    Result<CurlApi> api = LoadCurlBesidePreparedTls();
    if (!api) return api;
    if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return Fail("initialise libcurl: " + std::string(api->easy_strerror(rc)));
    }
    return api;
  }();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

Result<CurlEasy> CurlEasy::Create(const CurlApi& api) {
  CURL* handle = api.easy_init();
  if (handle == nullptr) return Fail("cannot create a transfer");
  return CurlEasy(&api, handle);
}

Result<void> CurlEasy::Check(CurlOption option, CURLcode code) const {
  if (code == CURLE_OK) return Ok();
  return Fail("set " + std::string(option.name) + ": " + api().easy_strerror(code));
}

Result<CurlShare> CurlShare::Create(const CurlApi& api) {
  CURLSH* handle = api.share_init();
  if (handle == nullptr) return Fail("cannot create a share handle");
  return CurlShare(&api, handle);
}

Result<void> CurlShare::Check(CurlShareOption option, CURLSHcode code) const {
  if (code == CURLSHE_OK) return Ok();
  return Fail("set " + std::string(option.name) + ": " + api().share_strerror(code));
}

Result<CurlMulti> CurlMulti::Create(const CurlApi& api) {
  CURLM* handle = api.multi_init();
  if (handle == nullptr) return Fail("cannot create a multi handle");
  return CurlMulti(&api, handle);
}

Result<void> CurlMulti::Set(CurlMultiOption option, long value) const {
  CURLMcode code = api().multi_setopt(get(), option.id, value);
  if (code == CURLM_OK) return Ok();
  return Fail("set " + std::string(option.name) + ": " + api().multi_strerror(code));
}

Result<void> CurlHeaderList::Append(const std::string& line) {
  curl_slist* head = api().slist_append(get(), line.c_str());
  if (head == nullptr) return Fail("cannot add a header line");
  Adopt(head);
  return Ok();
}

}  // namespace image
