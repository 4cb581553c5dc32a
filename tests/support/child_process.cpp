/*
 * Runs a test body in a forked child and brings its result back as text. The child applies the
 * requested restrictions, lets Outcome turn the body's end into a string, writes it to a pipe and
 * exits. The parent reads the pipe to its end, then collects the child, and reports a signal in
 * place of the text if one ended it.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/errors.h"

namespace nivalet::testing {

// Handlers are tried from top to bottom, so a general type must stay below the types derived from
// it.
std::string Outcome(const std::function<void()>& body) {
  try {
    body();
    return "ok";
  } catch (const FileMissingError& e) {
    return std::string("FileMissingError: ") + e.what();
  } catch (const EndOfStreamError& e) {
    return std::string("EndOfStreamError: ") + e.what();
  } catch (const IoError& e) {
    return std::string("IoError: ") + e.what();
  } catch (const InvalidDataError& e) {
    return std::string("InvalidDataError: ") + e.what();
  } catch (const AccessDeniedError& e) {
    return std::string("AccessDeniedError: ") + e.what();
  } catch (const ArgumentError& e) {
    return std::string("ArgumentError: ") + e.what();
  } catch (const Error& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
}

std::string RunInChild(const std::function<void()>& body, const ChildOptions& options) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error(std::strerror(errno));
  if (child == 0) {
    close(channel[0]);
    std::string result;
    // Groups go first and the user last, because after setuid the process no longer has the right
    // to change its groups.
    if (options.unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      result = "setup: cannot give up root";
    }
    if (result.empty() && options.descriptor_limit) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      // Only the soft limit changes. The pipe is already open, so it keeps working under a limit
      // of any size.
      limit.rlim_cur = *options.descriptor_limit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) result = "setup: cannot lower the limit";
    }
    if (result.empty()) result = Outcome(body);
    std::size_t done = 0;
    // One write may take only part of the text, so the loop continues from what was accepted.
    while (done < result.size()) {
      const ssize_t n = write(channel[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // _exit skips exit handlers and stdio flushing, which would otherwise repeat output buffered
    // by the parent before the fork.
    _exit(0);
  }
  // While the parent held this end open, its own read would never see the end of the pipe.
  close(channel[1]);
  std::string result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child with more text than the pipe holds
  // would block in write and never exit.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return result;
}

}  // namespace nivalet::testing
