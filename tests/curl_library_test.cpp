/*
 * Loads the curl library at run time and checks both outcomes: a table of working functions, or an
 * HttpError that says what could not be found. No request is sent.
 */
#include "platform/curl_library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"

namespace nivalet::platform {
namespace {

TEST(CurlLibrary, LoadsEveryFunctionOfTheInstalledLibrary) {
  const CurlLibrary library;
  const Curl& curl = library.functions();
  ASSERT_EQ(curl.global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* const handle = curl.easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"), CURLE_OK);
  long status = -1;
  EXPECT_EQ(curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  // No transfer has taken place, so there is no response code yet; -1 would mean that the call
  // wrote nothing.
  EXPECT_EQ(status, 0);
  curl.easy_reset(handle);
  EXPECT_EQ(std::string(curl.easy_strerror(CURLE_OK)), "No error");
  EXPECT_NE(curl.easy_perform, nullptr);
  // The handle goes before global_cleanup, which must be the last curl call.
  curl.easy_cleanup(handle);
  curl.global_cleanup();
}

TEST(CurlLibrary, ALibraryThatCannotServeIsAnHttpErrorNamingWhatIsMissing) {
  struct Case {
    const char* file_name;
    const char* named;  // what the reason must name
  };
  // The first file does not exist, so loading fails. The second loads but holds no curl functions,
  // so the lookup of curl_global_init fails.
  for (const Case& row : {Case{"libnivalet-absent.so.1", "libnivalet-absent.so.1"},
                          Case{"libcrypto.so.3", "curl_global_init"}}) {
    SCOPED_TRACE(row.file_name);
    try {
      const CurlLibrary library(row.file_name);
      ADD_FAILURE() << "loaded";
    } catch (const HttpError& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with(std::string(kCurlLibraryMessage) + ": ")) << message;
      EXPECT_NE(message.find(row.named), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace nivalet::platform
