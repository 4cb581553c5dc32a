/*
 * Checks where ReadLine stops by looking at both sides of each call: the line it returns and the
 * bytes the descriptor still yields afterwards. Input is written into a pipe, socket or temporary
 * file before the call, then whatever was left is read back and compared. Whether a write end
 * stays open decides what the test can show: closed, the leftovers can be read to the end of
 * input; open, any attempt to read more than is there would block.
 */
#include "platform/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
  // With the write end closed, a reader gets the content and then the end of input, which Rest
  // needs in order to return.
  if (!keep_open) result.write_end.Reset();
  return result;
}

// Reads until read returns zero or an error. On a pipe it blocks as long as a write end is open,
// so callers close that end first.
std::string Rest(int fd) {
  std::string rest;
  char buffer[256];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(count));
  return rest;
}

// The limit here is 10 bytes. A line of 10 digits is returned and its "\n" consumed, but with 11
// bytes before the "\n" all 11 come back and the "\n" stays unread. A result longer than the limit
// therefore marks a line that was too long.
TEST(ReadLine, EndsAtEachLineEndAndLeavesTheRestUnread) {
  struct Case {
    std::string input;
    // An empty line gives "", while input that ends before the first byte gives nullopt; the two
    // must stay distinct.
    std::optional<std::string> line;
    std::string rest;
  };
  const Case cases[] = {
      {"token\nafter", "token", "after"},
      {"token\r\nafter", "token", "after"},
      {"token\r\n\nafter", "token", "\nafter"},
      {"token\r\rafter", "token", "\rafter"},
      {"token\rafter", "token", "after"},
      {"\nafter", "", "after"},
      {"\r\n", "", ""},
      {" token \n", " token ", ""},
      {"no end", "no end", ""},
      {"", std::nullopt, ""},
      {"0123456789\n", "0123456789", ""},
      {"0123456789A\n", "0123456789A", "\n"},
      {"0123456789AB\n", "0123456789A", "B\n"},
  };
  for (const Case& c : cases) {
    Pipe pipe = PipeWith(c.input);
    EXPECT_EQ(ReadLine(pipe.read_end.get(), 10), c.line) << c.input;
    EXPECT_EQ(Rest(pipe.read_end.get()), c.rest) << c.input;
  }
}

TEST(ReadLine, ReturnsAtALoneCarriageReturnWithoutWaitingForMore) {
  // The writer keeps the pipe open: a reader that waited past the "\r" for a
  // "\n" would block here for ever.
  Pipe pipe = PipeWith("token\r", /*keep_open=*/true);
  EXPECT_EQ(ReadLine(pipe.read_end.get(), 40), "token");
  // What comes later is the next reader's, the "\n" too.
  ASSERT_EQ(write(pipe.write_end.get(), "\nX", 2), 2);
  pipe.write_end.Reset();
  EXPECT_EQ(Rest(pipe.read_end.get()), "\nX");

  // Here the byte after the "\r" is already waiting and is no "\n", so it has to remain in the
  // pipe for the next reader.
  Pipe held = PipeWith("token\rX", /*keep_open=*/true);
  EXPECT_EQ(ReadLine(held.read_end.get(), 40), "token");
  held.write_end.Reset();
  EXPECT_EQ(Rest(held.read_end.get()), "X");
}

TEST(ReadLine, TakesTheLineFeedAfterACarriageReturnFromEveryKindOfStream) {
  // Whatever the stream, the next reader starts just after the line end.
  struct Stream {
    const char* kind;
    std::function<Fd(const std::string&)> make;
  };
  char file_template[] = "/tmp/nivalet-input-XXXXXX";
  const Fd file(mkstemp(file_template));
  ASSERT_TRUE(file.valid());
  // The name goes at once, but the open descriptor keeps the file itself alive, so nothing is left
  // behind in /tmp.
  unlink(file_template);
  std::vector<Fd> kept;  // write ends held open while the line is read
  const Stream streams[] = {
      {"pipe",
       [&](const std::string& content) {
         Pipe pipe = PipeWith(content, /*keep_open=*/true);
         kept.push_back(std::move(pipe.write_end));
         // A member of a local object is not moved implicitly on return, so the move is spelled
         // out.
         return std::move(pipe.read_end);
       }},
      {"socket",
       [&](const std::string& content) {
         int ends[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
         EXPECT_EQ(write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
         kept.emplace_back(ends[1]);
         return Fd(ends[0]);
       }},
      {"file",
       [&](const std::string& content) {
         // Without the truncation a longer earlier text would show through: "token\nafter" written
         // over the 13 bytes of "token\r\r\nafter" would end in "afterer".
         EXPECT_EQ(ftruncate(file.get(), 0), 0);
         EXPECT_EQ(pwrite(file.get(), content.data(), content.size(), 0),
                   static_cast<ssize_t>(content.size()));
         // Opening through /proc gives a new file description with its own offset at 0; the pwrite
         // above leaves the offset of the original alone.
         Fd reader(open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDONLY | O_CLOEXEC));
         EXPECT_TRUE(reader.valid());
         return reader;
       }},
  };
  const std::pair<std::string, std::string> cases[] = {
      {"token\r\nafter", "after"},
      {"token\rafter", "after"},
      {"token\r\r\nafter", "\r\nafter"},
      {"token\nafter", "after"},
  };
  for (const Stream& stream : streams) {
    for (const auto& [input, rest] : cases) {
      Fd fd = stream.make(input);
      EXPECT_EQ(ReadLine(fd.get(), 40), "token") << stream.kind;
      char buffer[64];
      // One read rather than Rest, because the write end is still open and a second read would
      // block.
      const ssize_t count = read(fd.get(), buffer, sizeof buffer);
      // A failed read returns -1, which would become a huge length when cast; it is taken as no
      // bytes instead.
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(count, 0))), rest)
          << stream.kind << " " << input;
      kept.clear();
    }
  }
}

TEST(ReadLine, TreatsAClosedDescriptorAsTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  close(fds[1]);
  // The number no longer names an open descriptor, so reading it fails; the result is the same
  // nullopt as for empty input.
  EXPECT_EQ(ReadLine(fds[0], 40), std::nullopt);
}

}  // namespace
}  // namespace nivalet::platform
