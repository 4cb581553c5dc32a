#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Base64 decoding in the standard alphabet of RFC 4648 with "=" padding.
namespace nivalet::platform {

inline constexpr std::string_view kInvalidBase64Message = "Invalid Base64 text";

// The decoded bytes, or none when the text is not Base64. Space, tab, CR and
// LF are skipped wherever they stand. The text is refused for any other
// character outside the alphabet, an "=" anywhere but in the last one or two
// places, a count of characters (white space aside) that is not a multiple of
// four, or a last group whose unused low bits are not zero, so that every
// byte sequence has exactly one accepted spelling (white space aside).
std::optional<std::vector<std::uint8_t>> TryDecodeBase64(std::string_view text);

// As TryDecodeBase64, but raises FormatError (kInvalidBase64Message) for text
// that is not Base64.
std::vector<std::uint8_t> DecodeBase64(std::string_view text);

}  // namespace nivalet::platform
