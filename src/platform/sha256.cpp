#include "platform/sha256.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <bit>

#include "platform/errors.h"

namespace nivalet::platform {

namespace {

// OpenSSL fails these only when it cannot work at all (no memory, no
// provider for SHA-256, no source of randomness): a failure of the system
// library, not of the data or a file.
constexpr const char* kFetchFailure = "SHA-256 failed: OpenSSL EVP_MD_fetch";
constexpr const char* kContextFailure = "SHA-256 failed: OpenSSL EVP_MD_CTX_new";
constexpr const char* kInitFailure = "SHA-256 failed: OpenSSL EVP_DigestInit_ex";
constexpr const char* kUpdateFailure = "SHA-256 failed: OpenSSL EVP_DigestUpdate";
constexpr const char* kFinalFailure = "SHA-256 failed: OpenSSL EVP_DigestFinal_ex";
constexpr const char* kRandomFailure = "Random identifier unavailable: OpenSSL RAND_bytes";

// Leaves no error on OpenSSL's per-thread queue for a later, unrelated call
// (the TLS client's) to find.
[[noreturn]] void ThrowOpenSslFailure(const char* message) {
  ERR_clear_error();
  throw SystemError(message);
}

}  // namespace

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

std::optional<Sha256Digest> Sha256Digest::FromHex(std::string_view text) {
  if (text.size() != 2 * kSize) return std::nullopt;
  // Eight characters (four bytes) at a time and without early exits: a
  // manifest holds some 100,000 digests, whose mix of digits and letters
  // defeats branch prediction.
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x80 * kOnes;
  const auto from = [](std::uint64_t seven_bits, unsigned char first) {
    return seven_bits + (0x80 - first) * kOnes;  // high bit set where byte >= first
  };
  std::array<std::uint8_t, kSize> bytes{};
  std::uint64_t refused = 0;
  for (std::size_t i = 0; i < kSize / 4; ++i) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + 8 * i, sizeof word);
    const std::uint64_t seven_bits = word & ~kHigh;
    const std::uint64_t digit = from(seven_bits, '0') & ~from(seven_bits, '9' + 1);
    const std::uint64_t letter = from(seven_bits, 'a') & ~from(seven_bits, 'f' + 1);
    refused |= word | ~(digit | letter);
    // Each character's value in its byte: a digit's low four bits, or a
    // letter's ('a' is 0x61) plus nine.
    const std::uint64_t values = (word & 0x0F * kOnes) + ((letter & kHigh) >> 7) * 9;
    // The first character of each pair is the high half of its byte.
    std::uint64_t pairs = ((values & 0x000F000F000F000FULL) << 4) | ((values >> 8) & 0x000F000F000F000FULL);
    pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFULL;
    pairs = (pairs | (pairs >> 16)) & 0x00000000FFFFFFFFULL;
    const auto four = static_cast<std::uint32_t>(pairs);
    std::memcpy(bytes.data() + 4 * i, &four, sizeof four);
  }
  if ((refused & kHigh) != 0) return std::nullopt;
  return Sha256Digest(bytes);
}

std::string Sha256Digest::Hex() const { return ToHex(bytes_); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) ThrowOpenSslFailure(kContextFailure);
  algorithm_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!algorithm_) ThrowOpenSslFailure(kFetchFailure);
  Restart();
}

void Sha256::Restart() {
  if (EVP_DigestInit_ex(context_.get(), algorithm_.get(), nullptr) != 1) ThrowOpenSslFailure(kInitFailure);
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    ThrowOpenSslFailure(kUpdateFailure);
  }
}

Sha256Digest Sha256::Finish() {
  std::array<std::uint8_t, Sha256Digest::kSize> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
    ThrowOpenSslFailure(kFinalFailure);
  }
  return Sha256Digest(digest);
}

Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.Finish();
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) { return Sha256Of(bytes).Hex(); }

std::string RandomHex128() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ThrowOpenSslFailure(kRandomFailure);
  }
  return ToHex(bytes);
}

}  // namespace nivalet::platform
