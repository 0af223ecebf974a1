// libcurl, loaded when the first transfer is set up rather than when the
// tool starts. Only publish-oci talks HTTP; linking libcurl directly would make
// every command pay for loading it and its thirty-odd dependencies at start-up,
// which dominates a quick `verify-static`. These definitions stand in for the
// few libcurl entry points the transport uses and forward to the library
// opened with dlopen. When the library cannot be loaded, initialisation fails
// and no handle is created, which the transport reports as a failed transfer.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <class F>
bool Bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

const CurlApi* Api() {
  static CurlApi api;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    loaded = Bind(lib, "curl_global_init", api.global_init) && Bind(lib, "curl_easy_init", api.easy_init) &&
             Bind(lib, "curl_easy_cleanup", api.easy_cleanup) && Bind(lib, "curl_easy_reset", api.easy_reset) &&
             Bind(lib, "curl_easy_perform", api.easy_perform) && Bind(lib, "curl_easy_setopt", api.easy_setopt) &&
             Bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
             Bind(lib, "curl_easy_strerror", api.easy_strerror) && Bind(lib, "curl_share_init", api.share_init) &&
             Bind(lib, "curl_share_setopt", api.share_setopt) &&
             Bind(lib, "curl_share_cleanup", api.share_cleanup) &&
             Bind(lib, "curl_slist_append", api.slist_append) &&
             Bind(lib, "curl_slist_free_all", api.slist_free_all);
  });
  return loaded ? &api : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlApi* api = Api();
  return api != nullptr ? api->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const CurlApi* api = Api();
  return api != nullptr ? api->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const CurlApi* api = Api(); api != nullptr) api->easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (const CurlApi* api = Api(); api != nullptr) api->easy_reset(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  const CurlApi* api = Api();
  return api != nullptr ? api->easy_perform(handle) : CURLE_FAILED_INIT;
}

// The option number's range says what type the one variadic argument has.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const CurlApi* api = Api();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api->easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = api->easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = api->easy_setopt(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api->easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = api->easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const CurlApi* api = Api();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = api->easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlApi* api = Api();
  return api != nullptr ? api->easy_strerror(code) : "libcurl could not be loaded";
}

CURLSH* curl_share_init() {
  const CurlApi* api = Api();
  return api != nullptr ? api->share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const CurlApi* api = Api();
  if (api == nullptr || share == nullptr) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = api->share_setopt(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = api->share_setopt(share, option, va_arg(ap, void (*)()));
      break;
    default:
      rc = api->share_setopt(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const CurlApi* api = Api();
  return api != nullptr && share != nullptr ? api->share_cleanup(share) : CURLSHE_INVALID;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const CurlApi* api = Api();
  return api != nullptr ? api->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const CurlApi* api = Api(); api != nullptr) api->slist_free_all(list);
}

}  // extern "C"
