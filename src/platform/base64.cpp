/*
 * Decodes Base64 in one pass, driven by a 256-entry table built at compile time. The table turns
 * each input byte into its six-bit value or a negative marker, and TryDecodeBase64 packs four such
 * values into three bytes, then settles a padded last group after the loop. DecodeBase64 runs the
 * same decoder and turns an empty result into an exception.
 */
#include "platform/base64.h"

#include <array>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace nivalet::platform {
namespace {

// The markers are negative so that they cannot collide with the sextets 0 to 63.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kSkipped = -2;
constexpr std::int8_t kPadding = -3;

constexpr std::array<std::int8_t, 256> MakeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  for (char c : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(c)] = kSkipped;
  table['='] = kPadding;
  return table;
}

constexpr std::array<std::int8_t, 256> kTable = MakeTable();

}  // namespace

std::optional<std::vector<std::uint8_t>> TryDecodeBase64(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;   // sextets of the group being read, high first
  std::size_t in_group = 0;  // alphabet characters in it so far
  std::size_t padding = 0;   // "=" characters seen; only "=" may follow one
  for (char c : text) {
    const std::int8_t value = kTable[static_cast<unsigned char>(c)];
    if (value == kSkipped) continue;
    if (value == kInvalid) return std::nullopt;
    if (value == kPadding) {
      // "=" only completes a group that already holds two or three characters.
      if (in_group + padding < 2 || in_group + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    // Once an "=" has been seen the text may not go on, so two padded texts joined together are
    // refused.
    if (padding != 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++in_group == 4) {
      // "TWFu" gives 19, 22, 5, 46, which pack to 0x4D616E and come out as "Man"; each cast keeps
      // the low eight bits.
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      in_group = 0;
    }
  }
  if (in_group + padding != 0 && in_group + padding != 4) return std::nullopt;
  if (padding == 2) {
    // "Zg==" leaves 0x660: the low four bits are zero and the rest is 0x66, "f". "Zh==" leaves
    // 0x661 and is refused.
    if ((group & 0x0f) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (padding == 1) {
    if ((group & 0x03) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 10));
    bytes.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return bytes;
}

std::vector<std::uint8_t> DecodeBase64(std::string_view text) {
  std::optional<std::vector<std::uint8_t>> bytes = TryDecodeBase64(text);
  if (!bytes) throw FormatError(std::string(kInvalidBase64Message));
  return std::move(*bytes);
}

}  // namespace nivalet::platform
