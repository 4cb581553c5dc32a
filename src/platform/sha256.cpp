/*
 * Hashes bytes with OpenSSL and renders digests and random identifiers as hexadecimal text. A
 * Sha256 object is ready once constructed, takes its input through Update in one or more pieces
 * and is ended by FinishHex; Sha256Hex runs that sequence for a single buffer.
 */
#include "platform/sha256.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "platform/errors.h"

namespace nivalet::platform {

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high four bits come first, so 0xa3 becomes "a3".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // The null test comes first, so a failed allocation never reaches EVP_DigestInit_ex.
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::FinishHex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) throw std::bad_alloc();
  return ToHex(digest);
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.FinishHex();
}

std::string RandomHex128() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw IoError("Random identifier unavailable");
  }
  return ToHex(bytes);
}

}  // namespace nivalet::platform
