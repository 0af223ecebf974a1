// libcurl, opened with dlopen on first use rather than linked: only
// publish-oci talks HTTP, and linking libcurl would make every command pay for
// loading it and its thirty-odd dependencies at start-up, which dominates a
// quick `verify-static`. The entry points the transport uses are reached
// through one table of function pointers, and every handle is owned by a
// move-only type (one CurlOwner template) that releases it. Only this wrapper and the transport
// include <curl/curl.h>.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/errors.h"

// OpenSSL's types, only ever handled through TlsLibraryApi.
struct ssl_ctx_st;
struct x509_store_st;
struct x509_store_ctx_st;

namespace image {

/// The OpenSSL entry points the transport uses on libcurl's own TLS objects,
/// bound in the libssl and libcrypto that libcurl loaded. Never mix them
/// with the tool's own (static) libcrypto: an object of one copy must not
/// meet a function of the other. All null when libcurl's TLS library is not
/// OpenSSL 3.
struct TlsLibraryApi {
  void (*ssl_ctx_set_cert_verify_callback)(ssl_ctx_st* ctx, int (*callback)(x509_store_ctx_st*, void*), void* arg);
  x509_store_st* (*x509_store_ctx_get0_store)(const x509_store_ctx_st* chain);
  int (*x509_store_load_file)(x509_store_st* store, const char* path);
  int (*x509_verify_cert)(x509_store_ctx_st* chain);

  bool Available() const {
    return ssl_ctx_set_cert_verify_callback != nullptr && x509_store_ctx_get0_store != nullptr &&
           x509_store_load_file != nullptr && x509_verify_cert != nullptr;
  }
};

/// The libcurl entry points the transport uses.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);
  CURLSHcode (*share_cleanup)(CURLSH* share);
  const char* (*share_strerror)(CURLSHcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  const char* (*multi_strerror)(CURLMcode code);
  /// Looked up among libcurl's dependencies; may be unavailable.
  TlsLibraryApi tls;
};

/// The library that LoadCurl opens.
inline constexpr std::string_view kCurlLibrary = "libcurl.so.4";

/// Opens the library `soname` and binds every entry point of CurlApi (those
/// of `tls` when libcurl's dependencies provide them); the library stays
/// loaded for the life of the process. Error: "cannot load %s
/// (install the Debian package libcurl4): %s" (the name, then the dynamic
/// loader's text, which names a missing entry point when one is missing).
Result<CurlApi> LoadCurlLibrary(std::string_view soname);

/// libcurl.so.4, loaded and initialised on the first call; later calls give
/// the same table or the same error. OpenSSL (libssl.so.3) is opened and
/// initialised beside the loading, as libcurl would initialise it. Thread-safe.
/// Errors: LoadCurlLibrary's, "initialise libcurl: %s".
Result<const CurlApi*> LoadCurl();

/// An option together with its name, for messages.
struct CurlOption {
  CURLoption id;
  std::string_view name;
};
struct CurlShareOption {
  CURLSHoption id;
  std::string_view name;
};
struct CurlMultiOption {
  CURLMoption id;
  std::string_view name;
};
#define IMAGE_CURL_OPTION(id) (::image::CurlOption{id, #id})
#define IMAGE_CURL_SHARE_OPTION(id) (::image::CurlShareOption{id, #id})
#define IMAGE_CURL_MULTI_OPTION(id) (::image::CurlMultiOption{id, #id})

/// Owns one libcurl object and releases it with `Release`, the CurlApi entry
/// point that frees such objects (&CurlApi::easy_cleanup, say), when
/// destroyed or assigned over. Move-only; a moved-from owner holds nothing.
template <class Object, auto Release>
class CurlOwner {
 public:
  CurlOwner(CurlOwner&& other) noexcept : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  CurlOwner& operator=(CurlOwner&& other) noexcept {
    if (this != &other) {
      Free();
      api_ = other.api_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  CurlOwner(const CurlOwner&) = delete;
  CurlOwner& operator=(const CurlOwner&) = delete;
  ~CurlOwner() { Free(); }

  Object* get() const { return handle_; }
  const CurlApi& api() const { return *api_; }

 protected:
  CurlOwner(const CurlApi* api, Object* handle) : api_(api), handle_(handle) {}
  /// Holds `handle` in place of the current one without releasing that:
  /// for an entry point that returns a new handle taking the old one over
  /// (curl_slist_append's new head of the list).
  void Adopt(Object* handle) { handle_ = handle; }

 private:
  void Free() {
    if (handle_ != nullptr) (api_->*Release)(handle_);
  }

  const CurlApi* api_ = nullptr;
  Object* handle_ = nullptr;
};

/// An owned easy handle: the settings of one transfer at a time and the
/// connections it keeps.
class CurlEasy : public CurlOwner<CURL, &CurlApi::easy_cleanup> {
 public:
  /// A new handle. Error: "cannot create a transfer".
  static Result<CurlEasy> Create(const CurlApi& api);

  /// Sets `option` to `value` (a long, a curl_off_t or a pointer, as the
  /// option takes). Error: "set %s: %s" (the option's name, libcurl's text).
  template <class T>
  Result<void> Set(CurlOption option, T value) const {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                  "libcurl options take a long, a curl_off_t or a pointer");
    return Check(option, api().easy_setopt(get(), option.id, value));
  }

  /// Back to the settings of a new handle; connections and caches stay.
  void Reset() const { api().easy_reset(get()); }

 private:
  using CurlOwner::CurlOwner;
  Result<void> Check(CurlOption option, CURLcode code) const;
};

/// An owned share handle: caches that several easy handles use together.
class CurlShare : public CurlOwner<CURLSH, &CurlApi::share_cleanup> {
 public:
  /// A new handle. Error: "cannot create a share handle".
  static Result<CurlShare> Create(const CurlApi& api);

  /// Sets `option` to `value` (an int or a pointer, as the option takes).
  /// Error: "set %s: %s" (the option's name, libcurl's text).
  template <class T>
  Result<void> Set(CurlShareOption option, T value) const {
    static_assert(std::is_same_v<T, int> || std::is_pointer_v<T>, "share options take an int or a pointer");
    return Check(option, api().share_setopt(get(), option.id, value));
  }

 private:
  using CurlOwner::CurlOwner;
  Result<void> Check(CurlShareOption option, CURLSHcode code) const;
};

/// An owned multi handle: drives the transfers added to it and keeps their
/// connections. curl_multi_wakeup on it may be called from any thread.
class CurlMulti : public CurlOwner<CURLM, &CurlApi::multi_cleanup> {
 public:
  /// A new handle. Error: "cannot create a multi handle".
  static Result<CurlMulti> Create(const CurlApi& api);

  /// Sets `option` to `value` (a long). Error: "set %s: %s" (the option's
  /// name, libcurl's text).
  Result<void> Set(CurlMultiOption option, long value) const;

 private:
  using CurlOwner::CurlOwner;
};

/// An owned list of header lines for CURLOPT_HTTPHEADER, empty at first.
class CurlHeaderList : public CurlOwner<curl_slist, &CurlApi::slist_free_all> {
 public:
  explicit CurlHeaderList(const CurlApi& api) : CurlOwner(&api, nullptr) {}

  /// Appends one line. Error: "cannot add a header line" (the line itself
  /// may hold credentials and is not shown).
  Result<void> Append(const std::string& line);
};

}  // namespace image
