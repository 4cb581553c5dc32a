#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nivalet::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

// A wait is never cut below the time left (rounded up to whole
// milliseconds, so that a wait that ends just short of its deadline does
// not come back for a wait of 0 over and over), and a passed deadline
// asks for none.
TEST(RealClock, RealWaitUntilRoundsTheTimeLeftUpAndNeverBelowZero) {
  const Clock& clock = RealClock();
  struct Row {
    const char* label;
    Clock::Duration from_now;
    milliseconds at_least, at_most;
  };
  const Row rows[] = {
      {"passed long ago", -std::chrono::hours(1), milliseconds(0), milliseconds(0)},
      {"passed just now", -microseconds(1), milliseconds(0), milliseconds(0)},
      {"a fraction of a millisecond away", microseconds(500), milliseconds(0), milliseconds(1)},
      {"thirty seconds away", std::chrono::seconds(30), milliseconds(29'000), milliseconds(30'000)},
  };
  for (const Row& row : rows) {
    const milliseconds wait = clock.RealWaitUntil(clock.Now() + row.from_now);
    EXPECT_GE(wait, row.at_least) << row.label;
    EXPECT_LE(wait, row.at_most) << row.label;
  }
  // A deadline more than a millisecond away is never rounded down to 0.
  EXPECT_GE(clock.RealWaitUntil(clock.Now() + milliseconds(5)), milliseconds(4));
}

TEST(RealClock, SleepForAndADeadlinePassInRealTime) {
  const Clock& clock = RealClock();
  const Deadline deadline(clock, milliseconds(20));
  EXPECT_FALSE(deadline.Passed());
  const Clock::TimePoint before = clock.Now();
  clock.SleepFor(milliseconds(30));
  EXPECT_GE(clock.Now() - before, milliseconds(30));
  EXPECT_TRUE(deadline.Passed());
  EXPECT_EQ(deadline.RealWait(), milliseconds(0));
}

}  // namespace
}  // namespace nivalet::platform
