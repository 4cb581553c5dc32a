/*
 * Both writers go straight to descriptor 1 through one loop that repeats write until no byte is
 * left, so there is no buffer to flush.
 */
#include "platform/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace nivalet::platform {
namespace {

void WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t count = ::write(STDOUT_FILENO, data, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("Could not write to standard output: ") + std::strerror(errno));
    }
    // write may accept only part of the data, so the loop goes on from the first byte not yet
    // taken.
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}

}  // namespace

void WriteLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteAll(line.data(), line.size());
}

void WriteRaw(std::span<const std::uint8_t> bytes) {
  WriteAll(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace nivalet::platform
