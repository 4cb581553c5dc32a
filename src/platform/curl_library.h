#pragma once

#include <curl/curl.h>

#include <string_view>

#include "platform/shared_library.h"

// libcurl, loaded at run time (the self-updating build only). Linked, it and
// the two dozen libraries it needs (TLS, Kerberos, LDAP, PKCS #11, ...)
// would be loaded, relocated and initialised on every launch, although only
// the self-update check makes HTTPS requests.
namespace nivalet::platform {

// libcurl's run-time name: the soname of the OpenSSL flavour that the build
// compiles against.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Message of the HttpError raised when libcurl cannot be loaded; the
// loader's reason follows it.
inline constexpr std::string_view kCurlLibraryMessage = "The HTTPS client could not load libcurl";

// The libcurl functions the HTTPS client calls, each typed after libcurl's
// own prototype.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_global_cleanup) global_cleanup = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
};

// The loaded library and its function table, every entry set. The library
// stays loaded while the object lives.
class CurlLibrary {
 public:
  // Loads the library (tests name another file) and looks up every
  // function. Raises HttpError (kCurlLibraryMessage, then the loader's
  // reason) when it cannot be loaded or lacks one of them.
  explicit CurlLibrary(const char* file_name = kCurlLibraryName);
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  const Curl& functions() const { return curl_; }

 private:
  SharedLibrary library_;
  Curl curl_;
};

}  // namespace nivalet::platform
