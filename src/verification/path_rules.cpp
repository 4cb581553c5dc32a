#include "verification/path_rules.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nivalet::Package {
namespace {

// The bytes a path may hold: printable ASCII without the backslash (a
// separator elsewhere) and the characters that some file systems refuse.
// Every byte of a multi-byte UTF-8 sequence is refused with the rest.
constexpr std::array<bool, 256> kPathBytes = [] {
  std::array<bool, 256> allowed{};
  for (int c = 0x20; c <= 0x7E; ++c) allowed[c] = true;
  for (const char c : std::string_view("\\:*?\"<>|")) allowed[static_cast<unsigned char>(c)] = false;
  return allowed;
}();

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Device names that some file systems reserve in any directory, whatever
// extension follows them; a distribution must install on those too.
bool ReservedDeviceName(std::string_view segment) {
  const std::string_view name = segment.substr(0, segment.find('.'));
  char upper[4];
  if (name.size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) upper[i] = AsciiUpper(name[i]);
    const std::string_view three(upper, 3);
    return three == "CON" || three == "PRN" || three == "AUX" || three == "NUL";
  }
  if (name.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) upper[i] = AsciiUpper(name[i]);
    const std::string_view prefix(upper, 3);
    return (prefix == "COM" || prefix == "LPT") && upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

bool SafeSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  const char last = segment.back();
  if (last == '.' || last == ' ') return false;
  return !ReservedDeviceName(segment);
}

}  // namespace

bool SafePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool allowed = true;
  for (const char c : path) allowed &= kPathBytes[static_cast<unsigned char>(c)];
  if (!allowed) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!SafeSegment(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool Hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  // Eight characters at a time and without early exits: a manifest holds
  // some 100,000 digests, whose mix of digits and letters defeats branch
  // prediction.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x80 * kOnes;
  const auto from = [](std::uint64_t seven_bits, unsigned char first) {
    return seven_bits + (0x80 - first) * kOnes;  // high bit set where byte >= first
  };
  std::uint64_t refused = 0;
  for (std::size_t i = 0; i < text.size(); i += 8) {
    std::uint64_t word = 0;
    const std::size_t count = std::min<std::size_t>(8, text.size() - i);
    std::memcpy(&word, text.data() + i, count);
    if (count < 8) word |= ~std::uint64_t{0} << (8 * count) & ('0' * kOnes);  // pad with digits
    const std::uint64_t seven_bits = word & ~kHigh;
    const std::uint64_t digit = from(seven_bits, '0') & ~from(seven_bits, '9' + 1);
    const std::uint64_t letter = from(seven_bits, 'a') & ~from(seven_bits, 'f' + 1);
    refused |= word | ~(digit | letter);
  }
  return (refused & kHigh) == 0;
}

}  // namespace nivalet::Package
