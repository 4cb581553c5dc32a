#include "platform/aligned_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace nivalet::platform {
namespace {

// The kernel's copy into a buffer is only fast when the buffer starts on a
// page; growing must not give that up, and a large enough buffer is reused.
TEST(AlignedBuffer, StartsOnAPageAndGrowsOnlyWhenTooSmall) {
  AlignedBuffer buffer;
  EXPECT_EQ(buffer.size(), 0u);
  struct Step {
    std::size_t asked;
    std::size_t size;
    bool same_memory;
  };
  const Step steps[] = {
      {1, kPageBytes, false},
      {kPageBytes, kPageBytes, true},
      {(1 << 20) + 1, (1 << 20) + kPageBytes, false},
      {100, (1 << 20) + kPageBytes, true},
  };
  const std::uint8_t* before = buffer.data();
  for (const Step& step : steps) {
    buffer.Reserve(step.asked);
    EXPECT_EQ(buffer.size(), step.size) << step.asked;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % kPageBytes, 0u) << step.asked;
    EXPECT_EQ(buffer.data() == before, step.same_memory) << step.asked;
    before = buffer.data();
  }
  const AlignedBuffer exact(1 << 20);
  EXPECT_EQ(exact.size(), std::size_t{1} << 20);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(exact.data()) % kPageBytes, 0u);
}

}  // namespace
}  // namespace nivalet::platform
