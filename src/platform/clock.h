#pragma once

#include <chrono>

// The time that the program's bounded waits measure: the time now, a pause,
// and how long one blocking wait on the system may last before the time is
// looked at again. The program runs on RealClock(); tests hand a clock of
// their own to the code that waits, so that a limit of 30 seconds can pass
// without 30 seconds of waiting.
namespace nivalet::platform {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Returns once `duration`, as this clock counts it, has passed.
  virtual void SleepFor(Duration duration) const = 0;
  // The longest real time that a blocking wait on the system (a poll, a
  // process wait) may last so that its caller looks at this clock again no
  // later than `deadline`: the time left, never below 0, for the real clock.
  virtual std::chrono::milliseconds RealWaitUntil(TimePoint deadline) const = 0;
};

// The system's steady clock; real pauses and waits.
const Clock& RealClock();

// A limit that runs from its making on one clock.
class Deadline {
 public:
  Deadline(const Clock& clock, Clock::Duration limit) : clock_(&clock), at_(clock.Now() + limit) {}

  bool Passed() const { return clock_->Now() >= at_; }
  // How long one blocking wait may last before Passed is asked again.
  std::chrono::milliseconds RealWait() const { return clock_->RealWaitUntil(at_); }

 private:
  const Clock* clock_;
  Clock::TimePoint at_;
};

}  // namespace nivalet::platform
