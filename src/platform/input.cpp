#include "platform/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/signals.h"

namespace nivalet::platform {

std::optional<std::string> ReadLine(int fd, std::size_t max_length) {
  std::string line;
  for (;;) {
    ThrowIfInterrupted();
    char c = 0;
    const ssize_t count = read(fd, &c, 1);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF && line.empty()) return std::nullopt;
      throw IoError(std::string("Could not read input: ") + std::strerror(errno));
    }
    if (count == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n' || c == '\r') return line;
    line += c;
    if (line.size() > max_length) return line;
  }
}

}  // namespace nivalet::platform
