#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace nivalet::platform {

// Renders bytes as lowercase hexadecimal digits.
std::string ToHex(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  // The digest as 64 lowercase hexadecimal digits; ends the computation.
  std::string FinishHex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// SHA-256 of a whole byte sequence as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// A new random 128-bit identifier as 32 lowercase hexadecimal digits.
std::string RandomHex128();

}  // namespace nivalet::platform
