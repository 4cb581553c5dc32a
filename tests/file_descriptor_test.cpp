#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace nivalet::platform {
namespace {

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ReadUpTo, FillsTheBufferAcrossShortReadsAndFallsShortOnlyAtTheEnd) {
  // A sequenced-packet socket hands out one message per read call, so each
  // message is a short read that the helper must go on past.
  struct Case {
    std::vector<std::string> messages;
    std::size_t buffer;
    std::string read;
    std::string left;
  };
  const Case cases[] = {
      {{"ab", "cd", "e"}, 5, "abcde", ""},
      {{"ab", "cd", "e"}, 8, "abcde", ""},
      {{"ab", "cd", "e"}, 4, "abcd", "e"},
      {{"ab"}, 0, "", "ab"},
      {{}, 4, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read + " from a buffer of " + std::to_string(c.buffer));
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    for (const std::string& message : c.messages) {
      ASSERT_EQ(send(writer.get(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }
    writer.Reset();
    std::vector<std::uint8_t> buffer(c.buffer);
    const ssize_t count = ReadUpTo(reader.get(), buffer);
    ASSERT_EQ(count, static_cast<ssize_t>(c.read.size()));
    EXPECT_EQ(Text(std::span(buffer).first(c.read.size())), c.read);
    std::vector<std::uint8_t> rest(16);
    const ssize_t left = ReadUpTo(reader.get(), rest);
    ASSERT_GE(left, 0);
    EXPECT_EQ(Text(std::span(rest).first(static_cast<std::size_t>(left))), c.left);
  }
}

TEST(ReadUpTo, FromAnOffsetLeavesTheDescriptorsOwnOffset) {
  const testing::TempDir temp;
  const std::string path = temp / "file";
  testing::WriteFile(path, "0123456789");
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(lseek(file.get(), 1, SEEK_SET), 1);
  struct Case {
    std::uint64_t offset;
    std::string read;
  };
  for (const Case& c : {Case{3, "3456"}, Case{8, "89"}, Case{10, ""}, Case{40, ""}}) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> buffer(4);
    const ssize_t count = ReadUpTo(file.get(), buffer, c.offset);
    ASSERT_EQ(count, static_cast<ssize_t>(c.read.size()));
    EXPECT_EQ(Text(std::span(buffer).first(c.read.size())), c.read);
    EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR), 1);
  }
}

TEST(DescriptorIo, AFailedCallReportsItsErrorAndCloseGivesTheDescriptorUp) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]);
  const Fd writer(ends[1]);
  std::vector<std::uint8_t> buffer(4);
  errno = 0;
  EXPECT_EQ(ReadUpTo(writer.get(), buffer), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(ReadUpTo(reader.get(), buffer, 0), -1);
  EXPECT_EQ(errno, ESPIPE);
  errno = 0;
  EXPECT_FALSE(WriteAll(reader.get(), Bytes("x")));
  EXPECT_EQ(errno, EBADF);

  EXPECT_EQ(reader.Close(), 0);
  EXPECT_FALSE(reader.valid());
  EXPECT_EQ(reader.Close(), 0);  // nothing held, nothing closed
  EXPECT_EQ(fcntl(ends[0], F_GETFD), -1);
  // A number that no longer names an open descriptor: the close error comes
  // back, and the holder lets go all the same.
  Fd stale(ends[0]);
  EXPECT_EQ(stale.Close(), EBADF);
  EXPECT_FALSE(stale.valid());
}

// Sends SIGTERM to this process every millisecond until destroyed, so that
// a call blocked at any moment is cut short, however late it starts.
class RepeatedTermination {
 public:
  RepeatedTermination() {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGTERM;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) throw std::runtime_error("timer_create");
    const itimerspec every{{0, 1'000'000}, {0, 1'000'000}};
    timer_settime(timer_, 0, &every, nullptr);
  }
  ~RepeatedTermination() { timer_delete(timer_); }
  RepeatedTermination(const RepeatedTermination&) = delete;
  RepeatedTermination& operator=(const RepeatedTermination&) = delete;

 private:
  timer_t timer_{};
};

TEST(DescriptorIo, ACallThatAnInterruptionCutsShortRaisesInterrupted) {
  // Each row blocks for good unless the interruption ends it: a read of a
  // pipe whose writer stays silent, a write into a pipe that nobody drains.
  const std::vector<std::pair<std::string, std::function<void(int, int)>>> cases = {
      {"read", [](int read_end, int) {
         std::vector<std::uint8_t> buffer(4);
         ReadUpTo(read_end, buffer);
       }},
      {"write", [](int, int write_end) {
         const std::string block(1 << 20, 'x');
         WriteAll(write_end, Bytes(block));
       }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    const std::string outcome = testing::RunInChild([&call = call] {
      TakeOverSignals();
      // A helper that resumed without the check would block here for good:
      // the alarm ends the child instead, and the outcome names the crash.
      alarm(20);
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      const Fd read_end(ends[0]);
      const Fd write_end(ends[1]);
      const RepeatedTermination signals;
      try {
        call(read_end.get(), write_end.get());
      } catch (const Interrupted& interrupted) {
        if (interrupted.signal() != SIGTERM) throw std::runtime_error("wrong signal");
        return;
      }
      throw std::runtime_error("returned");
    });
    EXPECT_EQ(outcome, "ok");
  }
}

}  // namespace
}  // namespace nivalet::platform
