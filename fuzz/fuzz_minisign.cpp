// Feeds arbitrary key text, message and signature file to Minisign::Verify,
// which must answer without raising or crashing.
//
// Input layout: byte 0 chooses the key (even: the build's trusted key, so
// that mutations of a real signature file reach the signature checks; odd:
// key text taken from the input, its length in byte 1); then two bytes of
// message length (little-endian); then the message; the rest is the
// signature file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "verification/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  const bool own_key = (input[0] & 1) != 0;
  input = input.subspan(1);

  std::string_view key_text = NIVALET_TRUSTED_PUBLIC_KEY;
  if (own_key) {
    if (input.empty()) return 0;
    const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
    key_text = std::string_view(reinterpret_cast<const char*>(input.data() + 1), length);
    input = input.subspan(1 + length);
  }

  if (input.size() < 2) return 0;
  const std::size_t message_length =
      std::min<std::size_t>(input[0] | (static_cast<std::size_t>(input[1]) << 8), input.size() - 2);
  const std::span<const std::uint8_t> message = input.subspan(2, message_length);
  const std::span<const std::uint8_t> signature_file = input.subspan(2 + message_length);

  try {
    (void)nivalet::Minisign::Verify(key_text, message, signature_file);
  } catch (...) {
    std::abort();
  }
  return 0;
}
