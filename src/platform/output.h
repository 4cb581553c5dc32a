#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Standard output as the callers of the launcher read it: every line is
// written whole and passed on at once, never held back between lines.
namespace nivalet::platform {

// Writes text and "\n" to descriptor 1 at once. IoError when it cannot.
void WriteLine(std::string_view text);

// Writes the bytes to descriptor 1 as they are, without a line end.
void WriteRaw(std::span<const std::uint8_t> bytes);

}  // namespace nivalet::platform
