#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/signals.h"

namespace nivalet::platform {

// Sole owner of one open file descriptor; closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and end up empty.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes without looking at the outcome: for descriptors only read from,
  // or given up after a failure.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and returns 0, or the errno value of the failed close, which
  // is where some file systems report a write-back that failed. The
  // descriptor is gone either way (Linux releases it even then); nothing
  // happens, and 0 is returned, when none is held.
  int Close() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

namespace detail {

// The loop of both ReadUpTo forms; `read_some(at, count, filled)` is one
// read or pread call.
template <typename ReadSome>
inline ssize_t FillBuffer(std::span<std::uint8_t> buffer, ReadSome read_some) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t count = read_some(buffer.data() + filled, buffer.size() - filled, filled);
    if (count > 0) {
      filled += static_cast<std::size_t>(count);
    } else if (count == 0) {
      break;
    } else if (errno == EINTR) {
      ThrowIfInterrupted();
    } else {
      return -1;
    }
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace detail

// Reads until `buffer` is full or the stream ends, resuming after short
// reads: returns the count read, less than the buffer only at the end of the
// stream, or -1 with errno set when a read fails (what it read until then is
// not counted). A read cut short by a signal before it brought anything is a
// check point of interruption (platform/signals.h), then resumed. Inline:
// the verification of a launch reads through it, and it must cost no more
// than the read calls themselves.
inline ssize_t ReadUpTo(int fd, std::span<std::uint8_t> buffer) {
  return detail::FillBuffer(buffer, [fd](std::uint8_t* at, std::size_t count, std::size_t) {
    return ::read(fd, at, count);
  });
}

// The same from `offset` of the file (pread), leaving the descriptor's own
// offset where it is.
inline ssize_t ReadUpTo(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  return detail::FillBuffer(buffer, [fd, offset](std::uint8_t* at, std::size_t count, std::size_t filled) {
    return ::pread(fd, at, count, static_cast<off_t>(offset + filled));
  });
}

// Writes all the bytes, resuming after short writes: true, or false with
// errno set when a write fails. A write cut short by a signal before it
// took anything is a check point of interruption, then resumed.
inline bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(count));
    } else if (errno == EINTR) {
      ThrowIfInterrupted();
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace nivalet::platform
