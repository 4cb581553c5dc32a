#pragma once

#include <signal.h>

#include <csignal>
#include <exception>

// The process's signal dispositions: what it was started with, what it
// changes for itself, and the interruption of a long job by SIGINT, SIGTERM
// or SIGHUP.
//
// An interruption is recorded by a handler and acted on at the jobs' own
// check points (a block written or hashed, a chunk, a directory entry, a
// wait that the signal cut short), where Interrupted is raised and unwinds
// through the same clean-up as a failure. Program::Main then ends the
// process as the signal would have.
namespace nivalet::platform {

// Raised at a check point after an interrupting signal arrived. Deliberately
// no Error: it is no failure of the job, is never reported as one, and must
// pass through every handler that catches a failure kind.
class Interrupted : public std::exception {
 public:
  explicit Interrupted(int signal) : signal_(signal) {}
  int signal() const { return signal_; }
  const char* what() const noexcept override { return "Interrupted by a signal"; }

 private:
  int signal_;
};

namespace signals_detail {
// The last interrupting signal received, 0 for none. Written only by the
// handler and by ForgetInterruption.
extern volatile std::sig_atomic_t received;
// Deferral depth; the check points raise nothing while it is above 0.
extern int deferred;
[[noreturn]] void RaiseInterrupted();
}  // namespace signals_detail

// Records the dispositions and the signal mask this process was started
// with (to be called once, before anything else), then sets up the
// process's own: SIGPIPE ignored (a write to a closed pipe fails instead of
// killing the process in the middle of a job), SIGCHLD at its default (an
// inherited "ignore" makes the system reap children unasked, and waiting for
// them fails), and the recording handler for each of SIGINT, SIGTERM and
// SIGHUP that was not ignored at start (an ignored one stays ignored, as
// under nohup). The handlers do not restart interrupted system calls, so a
// blocking wait returns and can look at the interruption.
void TakeOverSignals();

// The check point of a long job: raises Interrupted when an interrupting
// signal arrived and no DeferInterruption is alive. One load while nothing
// arrived.
inline void ThrowIfInterrupted() {
  if (signals_detail::received != 0 && signals_detail::deferred == 0) {
    signals_detail::RaiseInterrupted();
  }
}

// The recorded interrupting signal, 0 for none (deferred or not).
int PendingInterruption();

// Drops a recorded interruption: a signal that reached the whole process
// group while a game ran was the game's to act on.
void ForgetInterruption();

// While alive, check points raise nothing: for a step that must complete
// once begun (a directory swap). A signal received meanwhile stays recorded
// for the next check point after it, or for the end of the program.
class DeferInterruption {
 public:
  DeferInterruption() { ++signals_detail::deferred; }
  ~DeferInterruption() { --signals_detail::deferred; }
  DeferInterruption(const DeferInterruption&) = delete;
  DeferInterruption& operator=(const DeferInterruption&) = delete;
};

// Ends the process as `signal` would: its default disposition back, the
// signal unblocked and raised. Returns only if the signal did not end the
// process (it is not one that terminates by default).
void EndBySignal(int signal);

// For starting children with the state this process was started with: the
// start-up signal mask, and the signals that this process ignores though
// they were not ignored at start (to be set back to their default in the
// child; handled signals return to it on exec by themselves). Recorded on
// first use when TakeOverSignals has not run.
const sigset_t& StartupSignalMask();
const sigset_t& SignalsToDefaultInChildren();

}  // namespace nivalet::platform
