#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace nivalet::platform {

inline constexpr std::size_t kPageBytes = 4096;

// A byte buffer that starts on a page boundary, made once and reused for
// every read and write of a run. The kernel copies between the page cache
// and user memory several times slower into a destination that starts a
// few bytes into a page, which is where malloc puts large blocks; a buffer
// made per file or per chunk also pays for fresh pages every time.
//
// Move-only. The content is never initialised and never kept across Reserve.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  // Room for `bytes` bytes (none for 0). Raises std::bad_alloc.
  explicit AlignedBuffer(std::size_t bytes) { Reserve(bytes); }

  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() const { return {bytes_.get(), size_}; }
  // The first `count` bytes; count must not exceed size().
  std::span<std::uint8_t> first(std::size_t count) const { return span().first(count); }

  // Makes room for at least `bytes` bytes. A buffer that is large enough
  // stays as it is; a smaller one is replaced, keeping nothing of its
  // content, by one whose size is `bytes` rounded up to whole pages.
  void Reserve(std::size_t bytes) {
    if (bytes <= size_) return;
    const std::size_t rounded = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
    if (rounded < bytes) throw std::bad_alloc();
    bytes_.reset();
    size_ = 0;
    bytes_.reset(static_cast<std::uint8_t*>(::operator new(rounded, std::align_val_t{kPageBytes})));
    size_ = rounded;
  }

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const { ::operator delete(bytes, std::align_val_t{kPageBytes}); }
  };
  std::unique_ptr<std::uint8_t[], Free> bytes_;
  std::size_t size_ = 0;
};

}  // namespace nivalet::platform
