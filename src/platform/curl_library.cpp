/*
 * Loads the library through SharedLibrary, then fills the function table name by name in the
 * constructor, so that an object which exists has a complete table.
 */
#include "platform/curl_library.h"

#include <string>

#include "platform/errors.h"

namespace nivalet::platform {

CurlLibrary::CurlLibrary(const char* file_name) : library_(file_name) {
  // The && chain stops at the first name not found, so Failure() is asked before another lookup
  // can run.
  const bool found = library_.Find("curl_global_init", curl_.global_init) &&
                     library_.Find("curl_global_cleanup", curl_.global_cleanup) &&
                     library_.Find("curl_easy_init", curl_.easy_init) &&
                     library_.Find("curl_easy_cleanup", curl_.easy_cleanup) &&
                     library_.Find("curl_easy_reset", curl_.easy_reset) &&
                     library_.Find("curl_easy_setopt", curl_.easy_setopt) &&
                     library_.Find("curl_easy_getinfo", curl_.easy_getinfo) &&
                     library_.Find("curl_easy_perform", curl_.easy_perform) &&
                     library_.Find("curl_easy_strerror", curl_.easy_strerror);
  if (!found) throw HttpError(std::string(kCurlLibraryMessage) + ": " + library_.Failure());
}

}  // namespace nivalet::platform
