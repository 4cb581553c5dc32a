#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nivalet::platform {

// Reads a signed 32-bit decimal integer written as optional white space
// (space, tab, line feed, vertical tab, form feed, carriage return), one
// optional '+' or '-', one or more ASCII digits and optional white space,
// with nothing else. Returns nothing for any other text and for a value
// outside -2,147,483,648 .. 2,147,483,647.
std::optional<std::int32_t> ParseInt32(std::string_view text);

}  // namespace nivalet::platform
