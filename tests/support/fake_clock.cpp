/*
 * Gives two clocks whose time is counted from a common zero origin. FastClock scales real elapsed
 * time up and real waits down by one factor, so it needs a factor above 0. ManualClock moves only
 * when a wait is made on it, and its mutex guards both the time and the list of pauses.
 */
#include "support/fake_clock.h"

#include <algorithm>
#include <thread>

namespace nivalet::testing {
namespace {

// Where the fake clocks count from.
constexpr platform::Clock::TimePoint kOrigin{};

}  // namespace

FastClock::FastClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}

platform::Clock::TimePoint FastClock::Now() const {
  return kOrigin + (std::chrono::steady_clock::now() - start_) * factor_;
}

void FastClock::SleepFor(Duration duration) const { std::this_thread::sleep_for(duration / factor_); }

std::chrono::milliseconds FastClock::RealWaitUntil(TimePoint deadline) const {
  // Rounds up so that a short rest does not become a zero wait: 30 ms left at factor 100 gives 1
  // ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>((deadline - Now()) / factor_);
  return std::max(left, std::chrono::milliseconds(0));
}

double FastClock::Seconds() const { return std::chrono::duration<double>(Now() - kOrigin).count(); }

platform::Clock::TimePoint ManualClock::Now() const {
  const std::lock_guard lock(mutex_);
  return kOrigin + elapsed_;
}

void ManualClock::SleepFor(Duration duration) const {
  const std::lock_guard lock(mutex_);
  elapsed_ += duration;
  sleeps_.push_back(duration);
}

std::chrono::milliseconds ManualClock::RealWaitUntil(TimePoint deadline) const {
  const std::lock_guard lock(mutex_);
  // A deadline already past must not turn the clock back.
  elapsed_ = std::max(elapsed_, deadline - kOrigin);
  return std::chrono::milliseconds(0);
}

platform::Clock::Duration ManualClock::Elapsed() const {
  const std::lock_guard lock(mutex_);
  return elapsed_;
}

std::vector<platform::Clock::Duration> ManualClock::Sleeps() const {
  const std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace nivalet::testing
