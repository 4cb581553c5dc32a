#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Detached minisign signatures: the four-line signature file, tested against
// a minisign public key line. Answers true or false and raises nothing for
// malformed input; the caller turns false into its own failure. Only a
// failure of OpenSSL itself raises SystemError.
namespace nivalet::Minisign {

// True only when every test of the signature file passes under the key:
// legacy ("Ed") or prehashed BLAKE2b-512 ("ED") record, then the global
// signature over the record's signature and the trusted comment.
bool Verify(std::string_view public_key_text, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature_file);

// One pure Ed25519 (RFC 8032) verification; a signature that is not 64
// bytes gives false.
bool VerifyEd25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> signature);

}  // namespace nivalet::Minisign
