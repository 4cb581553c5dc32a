/*
 * Sets the default OpenSSL property query to fips=yes for the object's lifetime; the destructor
 * replaces that query and clears the calling thread's error queue.
 */
#include "support/library_failure.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace nivalet::testing {

OpenSslWithoutAlgorithms::OpenSslWithoutAlgorithms() {
  if (EVP_set_default_properties(nullptr, "fips=yes") != 1) {
    throw std::runtime_error("cannot set OpenSSL's default properties");
  }
}

OpenSslWithoutAlgorithms::~OpenSslWithoutAlgorithms() {
  EVP_set_default_properties(nullptr, "");
  ERR_clear_error();
}

}  // namespace nivalet::testing
