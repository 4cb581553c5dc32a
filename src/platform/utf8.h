#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nivalet::platform {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The bytes as well-formed UTF-8: each maximal subpart of an ill-formed
// sequence (the longest prefix of a well-formed sequence that stands there,
// or else one byte) becomes one U+FFFD. So "F0 9F 98" before "A" gives one
// replacement, "C0 80" two and the encoded surrogate "ED A0 80" three.
// Well-formed input comes back unchanged, a leading byte-order mark included.
std::string RepairUtf8(std::span<const std::uint8_t> bytes);

// The length of well-formed UTF-8 text in UTF-16 code units: one for each
// character, two for one beyond U+FFFF. Text that may be ill-formed goes
// through RepairUtf8 first.
std::size_t Utf16Length(std::string_view text);

}  // namespace nivalet::platform
