#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nivalet::platform {

// Renders bytes as lowercase hexadecimal digits.
std::string ToHex(std::span<const std::uint8_t> bytes);

// A SHA-256 digest held as its 32 bytes: comparisons are byte comparisons,
// and the 64 lowercase hexadecimal digits are made only where text is needed
// (file names, reports, messages).
class Sha256Digest {
 public:
  static constexpr std::size_t kSize = 32;

  Sha256Digest() = default;  // all zero bytes
  explicit Sha256Digest(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // The digest written as exactly 64 lowercase hexadecimal digits; nothing
  // for any other text.
  static std::optional<Sha256Digest> FromHex(std::string_view text);

  std::span<const std::uint8_t, kSize> Bytes() const { return bytes_; }
  // The bytes as text of their own, for byte-exact tables over text keys.
  std::string_view View() const { return {reinterpret_cast<const char*>(bytes_.data()), kSize}; }
  std::string Hex() const;

  bool operator==(const Sha256Digest& other) const = default;

  // The digest is uniformly distributed: its first bytes are a hash already.
  std::size_t GetHashCode() const {
    std::size_t hash;
    std::memcpy(&hash, bytes_.data(), sizeof hash);
    return hash;
  }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// Incremental SHA-256 over OpenSSL's EVP interface. The algorithm is looked
// up once, when the object is made: handed EVP_sha256(), each
// EVP_DigestInit_ex looks it up again in the provider tables, under a lock,
// which costs more than hashing a file of a few KiB.
class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  // The digest; ends the computation.
  Sha256Digest Finish();
  // Starts a new computation on the same context, so that a walk over many
  // files hashes them all without making a context for each.
  void Restart();
  // The digest as 64 lowercase hexadecimal digits; ends the computation.
  std::string FinishHex() { return Finish().Hex(); }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(EVP_MD* algorithm) const { EVP_MD_free(algorithm); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
  std::unique_ptr<EVP_MD, Free> algorithm_;
};

// SHA-256 of a whole byte sequence.
Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes);
// The same as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// A new random 128-bit identifier as 32 lowercase hexadecimal digits.
std::string RandomHex128();

}  // namespace nivalet::platform

template <>
struct std::hash<nivalet::platform::Sha256Digest> {
  std::size_t operator()(const nivalet::platform::Sha256Digest& digest) const {
    return digest.GetHashCode();
  }
};
