/*
 * Checks how ReadLine takes one line from a descriptor: where it stops, what it returns and what
 * it leaves for the next reader. PipeWith fills a pipe with known bytes, ReadLine reads from the
 * other end, and Rest collects the remainder. An empty input gives no line, whereas a bare line
 * end gives an empty one.
 */
#include "platform/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/file_descriptor.h"

namespace nivalet::platform {
namespace {

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// A pipe that already holds `content`, its write end closed unless kept.
Pipe PipeWith(const std::string& content, bool keep_open = false) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Pipe result{Fd(fds[0]), Fd(fds[1])};
  EXPECT_EQ(write(result.write_end.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  // Closing the write end lets a reader reach the end of input; otherwise Rest would wait for more
  // bytes.
  if (!keep_open) result.write_end.Reset();
  return result;
}

std::string Rest(int fd) {
  std::string rest;
  char buffer[256];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(count));
  return rest;
}

TEST(ReadLine, EndsAtEachLineEndAndLeavesTheRestUnread) {
  struct Case {
    std::string input;
    std::optional<std::string> line;
    std::string rest;
  };
  const Case cases[] = {
      {"token\nafter", "token", "after"},
      {"token\r\nafter", "token", "\nafter"},
      {"token\rafter", "token", "after"},
      {"\nafter", "", "after"},
      {"\r\n", "", "\n"},
      {" token \n", " token ", ""},
      {"no end", "no end", ""},
      {"", std::nullopt, ""},
      {"0123456789\n", "0123456789", ""},
      {"0123456789A\n", "0123456789A", "\n"},
      {"0123456789AB\n", "0123456789A", "B\n"},
  };
  for (const Case& c : cases) {
    Pipe pipe = PipeWith(c.input);
    // The limit is 10, yet an overlong line returns 11 characters, which tells it apart from one
    // that just fits. Whatever follows them stays unread.
    EXPECT_EQ(ReadLine(pipe.read_end.get(), 10), c.line) << c.input;
    EXPECT_EQ(Rest(pipe.read_end.get()), c.rest) << c.input;
  }
}

TEST(ReadLine, ReturnsAtALoneCarriageReturnWithoutWaitingForMore) {
  // The writer keeps the pipe open: a reader that looked past the "\r" for a
  // "\n" would block here for ever.
  Pipe pipe = PipeWith("token\r", /*keep_open=*/true);
  EXPECT_EQ(ReadLine(pipe.read_end.get(), 40), "token");
}

TEST(ReadLine, TreatsAClosedDescriptorAsTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(ReadLine(fds[0], 40), std::nullopt);
}

}  // namespace
}  // namespace nivalet::platform
