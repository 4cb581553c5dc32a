#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/path_text.h"
#include "platform/signals.h"

extern char** environ;

namespace nivalet::platform {
namespace {

constexpr std::int64_t kInterruptionSliceMilliseconds = 1000;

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
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) ThrowStartFailure(errno, request);
    buffer.resize(buffer.size() * 2);
  }
  return JoinPath(buffer.data(), request.program);
}

// A process's id and start, in clock ticks after boot, as its "stat" file
// in the process file system gives them (fields 1 and 22); none when the
// file cannot be read or parsed.
struct ProcessStart {
  pid_t pid = 0;
  std::uint64_t ticks = 0;
};

std::optional<ProcessStart> StartOf(const std::string& stat_path) {
  const Fd file(open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::uint8_t buffer[1024];
  const ssize_t length = ReadUpTo(file.get(), buffer);
  if (length < 0) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  ProcessStart start;
  if (std::from_chars(text.data(), text.data() + text.size(), start.pid).ec != std::errc()) {
    return std::nullopt;
  }
  // The command name in parentheses may hold spaces and parentheses itself;
  // the fields after the last ')' are plain numbers and letters.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::size_t position = name_end + 1;
  constexpr int kStartField = 22;
  for (int field = 3; field <= kStartField; ++field) {
    position = text.find_first_not_of(' ', position);
    if (position == std::string_view::npos) return std::nullopt;
    const std::size_t end = std::min(text.find(' ', position), text.size());
    if (field == kStartField) {
      const char* first = text.data() + position;
      const char* last = text.data() + end;
      const auto [stop, error] = std::from_chars(first, last, start.ticks);
      if (error != std::errc() || stop != last) return std::nullopt;
      return start;
    }
    position = end;
  }
  return std::nullopt;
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

  // The child gets the signal state this process was started with: what an
  // ignored signal meant to our caller (nohup's SIGHUP) it means to the game.
  SpawnAttributes attributes;
  int error = posix_spawnattr_setsigmask(attributes.get(), &StartupSignalMask());
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes.get(), &SignalsToDefaultInChildren());
  if (error == 0) {
    error = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error != 0) ThrowStartFailure(error, request);

  std::vector<std::string> arguments = request.arguments;
  if (arguments.empty()) arguments.push_back(request.program);
  std::vector<char*> argv = Pointers(arguments);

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

WatchedProcess WatchProcess(pid_t pid) {
  WatchedProcess watched;
  if (pid <= 0) return watched;
  // Through syscall(2): the C library's header for pidfd_open lacks C linkage.
  watched.descriptor_ = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!watched.descriptor_.valid() && errno == ESRCH) return watched;
  watched.pid_ = pid;
  return watched;
}

WatchedProcess WatchEarlierProcess(pid_t pid) {
  WatchedProcess watched = WatchProcess(pid);
  // The parent cannot have been replaced: its id stays taken while this
  // process is its child, and the hold was taken before this test.
  if (!watched.descriptor_.valid() || getppid() == pid) return watched;
  // Read after the hold was taken: while the held process runs, the id
  // names it, so a later start seen here is its own; once it has ended,
  // whatever now has the id, an empty hold is right as well.
  const std::optional<ProcessStart> own = StartOf("/proc/self/stat");
  const std::optional<ProcessStart> held = StartOf("/proc/" + std::to_string(pid) + "/stat");
  // A process file system of another namespace numbers processes otherwise.
  if (!own || own->pid != getpid() || !held || held->pid != pid) return watched;
  if (held->ticks > own->ticks) return WatchedProcess();
  return watched;
}

bool WatchedProcess::WaitForExit(std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  if (descriptor_.valid()) {
    // A process descriptor becomes readable when the process has ended.
    for (;;) {
      ThrowIfInterrupted();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{descriptor_.get(), POLLIN, 0};
      // In slices, so that a signal that lands just before the poll, and so
      // cannot cut it short, is still seen soon.
      const int timeout = static_cast<int>(
          std::clamp<std::int64_t>(left.count(), 0, kInterruptionSliceMilliseconds));
      const int ready = poll(&entry, 1, timeout);
      if (ready > 0) return true;
      if (ready == 0 && left.count() <= kInterruptionSliceMilliseconds) return false;
      if (ready < 0 && errno != EINTR) break;
    }
  }
  if (pid_ <= 0) return true;
  // Without process descriptors, ask the kernel whether the id still exists.
  for (;;) {
    ThrowIfInterrupted();
    if (kill(pid_, 0) != 0 && errno == ESRCH) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  return WatchProcess(pid).WaitForExit(limit);
}

}  // namespace nivalet::platform
