#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.h"

// Clocks for tests of the program's bounded waits.
namespace nivalet::testing {

// Runs `factor` times as fast as the steady clock, from its making: 30
// seconds on it pass in 30/factor real seconds, and a real peer's delays
// (a server's pause) are seen factor times as long.
class FastClock final : public platform::Clock {
 public:
  explicit FastClock(int factor);

  TimePoint Now() const override;
  void SleepFor(Duration duration) const override;
  std::chrono::milliseconds RealWaitUntil(TimePoint deadline) const override;

  // Seconds on this clock since its making.
  double Seconds() const;

 private:
  int factor_;
  std::chrono::steady_clock::time_point start_;
};

// Stands still but for the waits made on it: a pause moves it on by the
// pause, which is recorded, and a wait for a deadline moves it to the
// deadline at once (no real time passes, RealWaitUntil gives 0).
class ManualClock final : public platform::Clock {
 public:
  TimePoint Now() const override;
  void SleepFor(Duration duration) const override;
  std::chrono::milliseconds RealWaitUntil(TimePoint deadline) const override;

  // Time on this clock since its making.
  Duration Elapsed() const;
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable Duration elapsed_{};
  mutable std::vector<Duration> sleeps_;
};

}  // namespace nivalet::testing
