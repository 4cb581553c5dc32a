/*
 * Loads libcrypto at run time through SharedLibrary and checks both outcomes: a symbol that is
 * found can be called, and a missing library or symbol is named in Failure() while the caller's
 * pointer stays null.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>

namespace nivalet::platform {
namespace {

TEST(SharedLibrary, FindsAFunctionThatCanBeCalled) {
  SharedLibrary crypto("libcrypto.so.3");
  ASSERT_TRUE(crypto.IsLoaded()) << crypto.Failure();
  // Taking the type from the declared function gives the looked-up pointer the matching signature,
  // so both calls below can be compared.
  decltype(&OpenSSL_version_num) version = nullptr;
  ASSERT_TRUE(crypto.Find("OpenSSL_version_num", version)) << crypto.Failure();
  EXPECT_EQ(version(), OpenSSL_version_num());
}

TEST(SharedLibrary, ALibraryOrSymbolThatIsNotThereIsReportedByName) {
  SharedLibrary absent("libnivalet-absent.so.1");
  EXPECT_FALSE(absent.IsLoaded());
  EXPECT_NE(absent.Failure().find("libnivalet-absent.so.1"), std::string::npos) << absent.Failure();
  decltype(&OpenSSL_version_num) version = nullptr;
  EXPECT_FALSE(absent.Find("OpenSSL_version_num", version));
  EXPECT_EQ(version, nullptr);

  SharedLibrary crypto("libcrypto.so.3");
  ASSERT_TRUE(crypto.IsLoaded()) << crypto.Failure();
  EXPECT_FALSE(crypto.Find("nivalet_absent_symbol", version));
  EXPECT_EQ(version, nullptr);
  EXPECT_NE(crypto.Failure().find("nivalet_absent_symbol"), std::string::npos) << crypto.Failure();
}

}  // namespace
}  // namespace nivalet::platform
