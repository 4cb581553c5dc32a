#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"

// Child processes and the running process, over posix_spawn and waitpid.
// Programs are started directly by their path: no shell, no search path.
namespace nivalet::platform {

inline constexpr std::string_view kNoProcessMessage = "No process to wait for";

struct SpawnRequest {
  // The file to run, used as it stands. A relative path counts from this
  // process's working directory, also when `working_directory` is set.
  std::string program;
  // The whole argument vector, the program name (argv[0]) included; empty
  // gives `program` alone.
  std::vector<std::string> arguments;
  // "NAME=value" entries; none inherits this process's environment.
  std::optional<std::vector<std::string>> environment;
  // The child's working directory; none inherits this process's.
  std::optional<std::string> working_directory;
};

// Sole owner of a started child process. The standard streams, and nothing
// else, are shared with the child (every other descriptor is close-on-exec).
// Dropping the handle neither waits for the child nor stops it: a child that
// has already ended is reaped, one that still runs keeps running.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Waits without a time limit until the child has ended and returns its
  // exit code (ExitCodeFromWaitStatus). The handle is empty afterwards, also
  // when waiting fails (SystemError).
  int Wait();

  // Lets the child run on without this handle; it is not waited for.
  void Release() { pid_ = -1; }

 private:
  void Reap() noexcept;
  pid_t pid_ = -1;
};

// Starts the program with the signal mask and the dispositions this process
// was started with (StartupSignalMask, SignalsToDefaultInChildren: what this
// process ignores for itself, SIGPIPE for one, is not inherited, what it was
// started ignoring is), with the standard streams inherited. When the system
// refuses the start (a missing or non-executable file, a missing working
// directory, ...) raises SystemError with the system's reason.
ChildProcess Spawn(const SpawnRequest& request);

// The exit status of a normal exit, or 128 plus the signal's number for a
// process that a signal ended.
int ExitCodeFromWaitStatus(int status);

// The absolute path of the running executable with every symbolic link
// resolved; none when the system cannot tell.
std::optional<std::string> ExecutablePath();

// A copy of this process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// A hold on a process that this one follows without having to be its
// parent, taken once, so that a later wait concerns that very process even
// when its id has been freed and given to another one meanwhile. An empty
// hold stands for a process that has already ended.
class WatchedProcess {
 public:
  WatchedProcess() = default;

  // True once the process has ended (at once for an empty hold), false when
  // it still runs after `limit`. A process that exists but may not be
  // signalled counts as running. An interrupting signal ends the wait with
  // Interrupted (platform/signals.h).
  bool WaitForExit(std::chrono::milliseconds limit) const;

 private:
  friend WatchedProcess WatchProcess(pid_t pid);
  friend WatchedProcess WatchEarlierProcess(pid_t pid);

  // The process descriptor, when the kernel offers them, and the id (0 for
  // an empty hold); without a descriptor a wait asks after the id.
  Fd descriptor_;
  pid_t pid_ = 0;
};

// Takes hold of the process with that id; an empty hold when no process has
// it (0 or less is none).
WatchedProcess WatchProcess(pid_t pid);

// The same for a process known to have started before this one: when the
// id belongs to a process that started later (and is not this process's
// parent), the process meant has ended and its id was reused, so the hold
// is empty. Within one clock tick the order cannot be told, and the
// process is held.
WatchedProcess WatchEarlierProcess(pid_t pid);

// WatchProcess(pid).WaitForExit(limit). An ended child of this process is
// not reaped by this call.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace nivalet::platform
