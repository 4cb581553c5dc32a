#include "platform/input.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/signals.h"

namespace nivalet::platform {
namespace {

// After a "\r": takes the "\n" of a "\r\n" when it already waits in the
// stream, and nothing else. Never blocks and never takes another byte, for
// the stream goes on to the game, which must see it from just after the
// line. Each kind of stream is looked at in the one way it allows without
// consuming.
void TakeWaitingLineFeed(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return;
  char c = 0;
  if (S_ISFIFO(status.st_mode)) {
    // A pipe cannot be peeked by reading it: tee copies what waits into a
    // pipe of our own and leaves it in place; splice then moves exactly that
    // byte out. With SPLICE_F_NONBLOCK both return at once when nothing
    // waits, so a writer that keeps the pipe open after "\r" cannot hold us.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const Fd peek_read(ends[0]);
    const Fd peek_write(ends[1]);
    if (tee(fd, peek_write.get(), 1, SPLICE_F_NONBLOCK) != 1) return;
    if (read(peek_read.get(), &c, 1) != 1 || c != '\n') return;
    splice(fd, nullptr, peek_write.get(), nullptr, 1, SPLICE_F_NONBLOCK);
  } else if (S_ISSOCK(status.st_mode)) {
    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 1 || c != '\n') return;
    recv(fd, &c, 1, MSG_DONTWAIT);
  } else if (S_ISREG(status.st_mode)) {
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset < 0 || pread(fd, &c, 1, offset) != 1 || c != '\n') return;
    lseek(fd, offset + 1, SEEK_SET);
  }
  // A terminal or another device allows no look without taking: its "\n",
  // if any, stays (a terminal turns the Return key into "\n" alone anyway).
}

}  // namespace

std::optional<std::string> ReadLine(int fd, std::size_t max_length) {
  std::string line;
  for (;;) {
    ThrowIfInterrupted();
    std::uint8_t byte = 0;
    const ssize_t count = ReadUpTo(fd, std::span(&byte, 1));
    if (count < 0) {
      if (errno == EBADF && line.empty()) return std::nullopt;
      throw IoError(std::string("Could not read input: ") + std::strerror(errno));
    }
    if (count == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    const char c = static_cast<char>(byte);
    if (c == '\r') TakeWaitingLineFeed(fd);
    if (c == '\n' || c == '\r') return line;
    line += c;
    if (line.size() > max_length) return line;
  }
}

}  // namespace nivalet::platform
