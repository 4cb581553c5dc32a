#pragma once

// A way to make OpenSSL fail without root, so that the tests see which
// failure a broken system library becomes.
namespace nivalet::testing {

// While it lives, OpenSSL's default library context asks for algorithms of a
// FIPS provider that is not loaded, so that every implicit fetch (a digest
// set up, an Ed25519 key made) fails inside OpenSSL as it does on a system
// without a usable provider.
class OpenSslWithoutAlgorithms {
 public:
  OpenSslWithoutAlgorithms();
  ~OpenSslWithoutAlgorithms();
  OpenSslWithoutAlgorithms(const OpenSslWithoutAlgorithms&) = delete;
  OpenSslWithoutAlgorithms& operator=(const OpenSslWithoutAlgorithms&) = delete;
};

}  // namespace nivalet::testing
