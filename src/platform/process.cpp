/*
 * Starts programs with posix_spawn, collects their exit codes and waits for processes by id. Spawn
 * prepares file actions, attributes and null-terminated pointer arrays, then hands the new pid to
 * a ChildProcess. That handle gives the pid up through Wait, which blocks, through Release, or
 * through Reap on destruction and assignment, which does not block. WaitForExit works on a bare
 * pid and leaves the exit status uncollected.
 */
#include "platform/process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "platform/errors.h"
#include "platform/file_descriptor.h"

extern char** environ;

namespace nivalet::platform {
namespace {

// Ties the file actions to a scope, so that a throw in the middle of Spawn still destroys them.
// Copying is barred because two owners would destroy the same object twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The same scope guard for the spawn attributes.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The pointers lead into the strings of texts, which must outlive the result and stay unchanged.
// The closing null is the end mark posix_spawn looks for.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The posix_spawn functions return their error code instead of setting errno, so the code comes in
// as a parameter.
[[noreturn]] void ThrowStartFailure(int error, const SpawnRequest& request) {
  std::string message = "Could not start '" + request.program + "'";
  if (request.working_directory) message += " in '" + *request.working_directory + "'";
  throw SystemError(message + ": " + std::strerror(error));
}

// The child changes its directory before it executes the program, so a
// relative program path has to be anchored to ours first.
std::string ProgramPathFor(const SpawnRequest& request) {
  if (!request.working_directory || request.program.starts_with('/')) return request.program;
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small: 4096 bytes are tried first, then 8192, and so on until
  // the directory fits.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) ThrowStartFailure(errno, request);
    buffer.resize(buffer.size() * 2);
  }
  std::string directory = buffer.data();
  if (!directory.ends_with('/')) directory += '/';
  return directory + request.program;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far gets its chance to be reaped before its pid is overwritten.
    Reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Reap(); }

void ChildProcess::Reap() noexcept {
  // The test matters: waitpid with -1 would collect whichever child has ended, taking its status
  // from another handle.
  if (pid_ > 0) waitpid(pid_, nullptr, WNOHANG);
  pid_ = -1;
}

int ChildProcess::Wait() {
  // The handle is emptied before the wait, so the destructor cannot wait on this pid again; once a
  // child is reaped, the system may reuse its id.
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) throw SystemError(std::string(kNoProcessMessage));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw SystemError("Could not wait for process " + std::to_string(pid) + ": " +
                        std::strerror(errno));
    }
  }
  return ExitCodeFromWaitStatus(status);
}

ChildProcess Spawn(const SpawnRequest& request) {
  const std::string program = ProgramPathFor(request);

  FileActions actions;
  // Nothing but the three standard streams passes to a child: libraries
  // (libcurl among them) keep descriptors without close-on-exec, and the
  // game, the dialog program or the worker has no business with them.
  int close_error = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (close_error != 0) ThrowStartFailure(close_error, request);
  if (request.working_directory) {
    int error = posix_spawn_file_actions_addchdir_np(actions.get(),
                                                     request.working_directory->c_str());
    if (error != 0) ThrowStartFailure(error, request);
  }

  SpawnAttributes attributes;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  // Each step runs only if the ones before it succeeded, so error keeps the first failure.
  int error = posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  if (error == 0) {
    // Without these flags posix_spawn ignores the mask and the signal set stored above.
    error = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error != 0) ThrowStartFailure(error, request);

  // Pointers needs writable strings, hence the copy, which has to live until posix_spawn returns.
  std::vector<std::string> arguments = request.arguments;
  if (arguments.empty()) arguments.push_back(request.program);
  std::vector<char*> argv = Pointers(arguments);

  // Both are declared outside the branch because envp points into environment and is read at the
  // posix_spawn call.
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (request.environment) {
    environment = *request.environment;
    envp = Pointers(environment);
  }

  pid_t pid = -1;
  error = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                      request.environment ? envp.data() : environ);
  if (error != 0) ThrowStartFailure(error, request);
  return ChildProcess(pid);
}

int ExitCodeFromWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A process ended by signal 9 gives 137, one ended by signal 15 gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

std::optional<std::string> ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    // readlink adds no closing NUL, so the returned length alone marks the end of the path.
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      if (!path.starts_with('/')) return std::nullopt;
      return path;
    }
    // A full buffer may mean a cut path: try again with more room.
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  // environ itself can be null, for example after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (pid <= 0) return true;
  // A fixed deadline keeps interrupted waits from adding up to more than the limit.
  const Clock::time_point deadline = Clock::now() + limit;

  // Through syscall(2): the C library's header for pidfd_open lacks C linkage.
  Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (process.valid()) {
    // A process descriptor becomes readable when the process has ended.
    for (;;) {
      // Rounded up, so that a remaining 0.4 ms becomes a timeout of 1 and not 0, which would give
      // up early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{process.get(), POLLIN, 0};
      // A negative timeout makes poll wait without end, so a deadline already passed is raised to
      // 0, which only checks.
      const int timeout = static_cast<int>(
          std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
      const int ready = poll(&entry, 1, timeout);
      if (ready > 0) return true;
      if (ready == 0) return false;
      // After a signal the loop computes the remaining time anew; another poll failure leads to
      // the id check below.
      if (errno != EINTR) break;
    }
  } else if (errno == ESRCH) {
    return true;
  }

  // Without process descriptors, ask the kernel whether the id still exists.
  for (;;) {
    // Signal 0 delivers nothing and only tests the id. EPERM still proves that the process exists,
    // so ESRCH alone counts as ended.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace nivalet::platform
