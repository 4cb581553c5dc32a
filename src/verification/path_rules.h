#pragma once

#include <cstddef>
#include <string_view>

// The rules that names and digits of signed data follow.
namespace nivalet::Package {

// True when a relative '/'-separated path may name a file of a distribution.
bool SafePath(std::string_view path);

// True when text has exactly `length` characters, each 0-9 or a-f.
bool Hex(std::string_view text, std::size_t length);

}  // namespace nivalet::Package
