/*
 * Provides the real clock on std::chrono::steady_clock, as one stateless instance shared by all
 * callers.
 */
#include "platform/clock.h"

#include <algorithm>
#include <thread>

namespace nivalet::platform {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void SleepFor(Duration duration) const override { std::this_thread::sleep_for(duration); }
  std::chrono::milliseconds RealWaitUntil(TimePoint deadline) const override {
    // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 before the deadline has
    // passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now());
    return std::max(left, std::chrono::milliseconds(0));
  }
};

}  // namespace

const Clock& RealClock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace nivalet::platform
