#include "platform/signals.h"

#include <pthread.h>

namespace nivalet::platform {

namespace signals_detail {
volatile std::sig_atomic_t received = 0;
int deferred = 0;

void RaiseInterrupted() { throw Interrupted(static_cast<int>(received)); }
}  // namespace signals_detail

namespace {

constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct StartupState {
  bool recorded = false;
  sigset_t mask;
  sigset_t to_default;
};

StartupState startup;

extern "C" void RecordInterruption(int signal) { signals_detail::received = signal; }

bool IgnoredNow(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void RecordStartup() {
  pthread_sigmask(SIG_SETMASK, nullptr, &startup.mask);
  sigemptyset(&startup.to_default);
  startup.recorded = true;
}

void SetDisposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
  sigaction(signal, &action, nullptr);
}

}  // namespace

void TakeOverSignals() {
  RecordStartup();
  if (!IgnoredNow(SIGPIPE)) sigaddset(&startup.to_default, SIGPIPE);
  SetDisposition(SIGPIPE, SIG_IGN);
  // Children get SIGCHLD at its default too, also when it was ignored at
  // start: a child cannot be started with "ignore" without this process
  // ignoring it for a moment, and a game ending in that moment would be
  // reaped unasked, its exit code lost.
  SetDisposition(SIGCHLD, SIG_DFL);
  for (const int signal : kInterruptingSignals) {
    if (!IgnoredNow(signal)) SetDisposition(signal, RecordInterruption);
  }
}

int PendingInterruption() { return static_cast<int>(signals_detail::received); }

void ForgetInterruption() { signals_detail::received = 0; }

void EndBySignal(int signal) {
  SetDisposition(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

const sigset_t& StartupSignalMask() {
  if (!startup.recorded) RecordStartup();
  return startup.mask;
}

const sigset_t& SignalsToDefaultInChildren() {
  if (!startup.recorded) RecordStartup();
  return startup.to_default;
}

}  // namespace nivalet::platform
