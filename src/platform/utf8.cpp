#include "platform/utf8.h"

namespace nivalet::platform {
namespace {

// Length of the well-formed sequence that a lead byte opens (0: the byte can
// open none) and the range its second byte must fall in; every later byte
// must be a plain continuation byte 80..BF. Over-long forms, surrogates and
// values above U+10FFFF are excluded by the narrowed second-byte ranges.
struct Lead {
  std::size_t length;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

constexpr Lead ClassifyLead(std::uint8_t byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte < 0xC2) return {0, 0, 0};
  if (byte < 0xE0) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte < 0xF0) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte < 0xF4) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string RepairUtf8(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const Lead form = ClassifyLead(lead);
    std::size_t taken = 1;
    if (form.length != 0) {
      while (taken < form.length && i + taken < bytes.size()) {
        const std::uint8_t next = bytes[i + taken];
        const std::uint8_t low = taken == 1 ? form.second_low : 0x80;
        const std::uint8_t high = taken == 1 ? form.second_high : 0xBF;
        if (next < low || next > high) break;
        ++taken;
      }
    }
    if (form.length != 0 && taken == form.length) {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
    } else {
      text.append(kReplacementCharacter);
    }
    i += taken;
  }
  return text;
}

std::size_t Utf16Length(std::string_view text) {
  std::size_t length = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Every byte but a continuation byte opens a character; a four-byte
    // one needs a surrogate pair.
    if ((byte & 0xC0) != 0x80) ++length;
    if (byte >= 0xF0) ++length;
  }
  return length;
}

}  // namespace nivalet::platform
