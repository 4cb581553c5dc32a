/*
 * Checks how child processes are started, waited for and watched, using real shells, sleeps and
 * signals. Spawn takes a request and returns a ChildProcess whose Wait gives the exit code, or 128
 * plus the signal number; a start that the system refuses is raised as an error by Spawn itself.
 * WaitForExit and the process watches only observe an end, so the parent still has to collect its
 * child with Wait. Some tests change the working directory or the environment of the test process
 * and put them back before they end.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "platform/errors.h"
#include "platform/signals.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace nivalet::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Replaces the program and arguments of the request and keeps its other settings. In the scripts
// "$$" is the shell's own process id, so a kill aimed at it ends the very process that Wait
// reports on.
int RunShell(const std::string& script, SpawnRequest request = {}) {
  request.program = "/bin/sh";
  request.arguments = {"/bin/sh", "-c", script};
  return Spawn(request).Wait();
}

TEST(Spawn, PassesArgumentsEnvironmentAndWorkingDirectoryExactly) {
  TempDir temp;
  testing::MakeDirectories(temp / "work dir");
  // The braces gather the output of the commands into one file, and the quoted "$@" keeps an empty
  // argument as a line of its own.
  WriteFile(temp / "show", "#!/bin/sh\n{ echo \"0=$0\"; for a in \"$@\"; do echo \"arg=$a\"; done; "
                           "echo \"cwd=$(pwd)\"; env | sort; } > \"$OUT\"\n", 0755);
  SpawnRequest request;
  request.program = temp / "show";
  // The first entry is the name given to the program, not an argument. A shell on the way would
  // split, drop or expand the other four.
  request.arguments = {"name-given", "two words", "", "$HOME", "*"};
  request.environment = std::vector<std::string>{"OUT=" + (temp / "record"), "ONLY=this"};
  request.working_directory = temp / "work dir";
  EXPECT_EQ(Spawn(request).Wait(), 0);

  const std::string record = ReadFile(temp / "record");
  // A shell script's $0 is the path the kernel ran; the rest is ours.
  EXPECT_NE(record.find("arg=two words\narg=\narg=$HOME\narg=*\ncwd=" + (temp / "work dir") + "\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("ONLY=this\n"), std::string::npos) << record;
  // The given environment replaces the parent's. The line "arg=$HOME" cannot match here, as no '='
  // follows the name.
  EXPECT_EQ(record.find("HOME="), std::string::npos) << record;
}

TEST(Spawn, FindsARelativeProgramFromTheParentsDirectoryNotTheChilds) {
  TempDir temp;
  testing::MakeDirectories(temp / "elsewhere");
  WriteFile(temp / "program", "#!/bin/sh\nexit 7\n", 0755);
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(temp.path().c_str()), 0);
  SpawnRequest request;
  request.program = "program";
  // There is no "program" inside "elsewhere", so looking it up after the change of directory would
  // fail.
  request.working_directory = "elsewhere";
  int code = -1;
  // An exception must not leave the test here, or the whole test process would stay in the
  // temporary directory, which is about to be removed.
  EXPECT_NO_THROW(code = Spawn(request).Wait());
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(code, 7);
}

TEST(Spawn, RaisesSystemErrorWithTheSystemsReasonWhenTheStartIsRefused) {
  TempDir temp;
  WriteFile(temp / "plain", "#!/bin/sh\nexit 0\n", 0644);
  WriteFile(temp / "no-format", "echo this would run only through a shell\n", 0755);
  testing::MakeDirectories(temp / "directory");
  WriteFile(temp / "ok", "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    std::string program;
    std::optional<std::string> working_directory;
    std::string reason;
  };
  // Each case fails for one reason: no such file, mode 0644, a directory, no "#!" line, a missing
  // working directory, and a bare name.
  const Case cases[] = {
      {temp / "missing", std::nullopt, "No such file or directory"},
      {temp / "plain", std::nullopt, "Permission denied"},
      {temp / "directory", std::nullopt, "Permission denied"},
      {temp / "no-format", std::nullopt, "Exec format error"},
      {temp / "ok", temp / "missing-directory", "No such file or directory"},
      // A bare name is a path in the working directory, never a PATH search.
      {"sh", std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SpawnRequest request;
    request.program = c.program;
    request.working_directory = c.working_directory;
    try {
      // The error is expected from Spawn, without a Wait, so a failed start cannot be mistaken for
      // a program that ran and returned a code.
      Spawn(request);
      ADD_FAILURE() << c.program << " started";
    } catch (const SystemError& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.reason), std::string::npos)
          << c.program << ": " << failure.what();
      // The program is named even where the working directory is what is missing.
      EXPECT_NE(std::string(failure.what()).find(c.program), std::string::npos) << failure.what();
    }
  }
}

TEST(Spawn, GivesTheChildDefaultSignalsUnblocked) {
  // What this process ignores or blocks for itself is not the child's: a
  // game started so could not be stopped or would never see a broken pipe.
  // In a child of the test, whose start-up state is the defaults.
  const std::string outcome = testing::RunInChild([] {
    // The defaults are set before TakeOverSignals, so it begins from a known state whatever the
    // test runner passed down.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    TakeOverSignals();
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // A signal mask survives fork and exec. Were it handed on, the shell's SIGTERM would stay
    // pending and the script would reach "exit 0".
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    // SIGPIPE is 13, so 141 is expected; a shell that ignored the signal would return 0.
    if (RunShell("kill -PIPE $$; exit 0") != 128 + SIGPIPE) throw std::runtime_error("SIGPIPE");
    if (RunShell("kill -TERM $$; exit 0") != 128 + SIGTERM) throw std::runtime_error("SIGTERM");
  });
  EXPECT_EQ(outcome, "ok");
}

TEST(Spawn, InheritsTheEnvironmentWhenNoneIsGiven) {
  setenv("NIVALET_PROCESS_TEST_MARK", "inherited", 1);
  SpawnRequest request;
  EXPECT_EQ(RunShell("[ \"$NIVALET_PROCESS_TEST_MARK\" = inherited ]", request), 0);
  unsetenv("NIVALET_PROCESS_TEST_MARK");
}

TEST(ChildProcess, ReportsExitStatusOrSignal) {
  EXPECT_EQ(RunShell("exit 0"), 0);
  EXPECT_EQ(RunShell("exit 5"), 5);
  EXPECT_EQ(RunShell("exit 255"), 255);
  // SIGKILL is 9, and 128 plus 9 is 137.
  EXPECT_EQ(RunShell("kill -KILL $$"), 137);
}

TEST(ChildProcess, IsEmptyAfterWaitingAndCannotBeWaitedForTwice) {
  SpawnRequest request;
  request.program = "/bin/true";
  ChildProcess child = Spawn(request);
  EXPECT_TRUE(child.valid());
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(child.valid());
  // An exit status can be collected once, and the process id may be reused afterwards, so the
  // object gives it up and a second Wait raises.
  EXPECT_THROW(child.Wait(), SystemError);
}

TEST(ExecutablePath, IsTheResolvedPathOfTheRunningProgram) {
  const std::optional<std::string> path = ExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->starts_with('/'));
  char resolved[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_EQ(*path, resolved);
}

TEST(CurrentEnvironment, CopiesThisProcesssEntries) {
  // The value contains '=' itself, so a copy cut at the wrong '=' would show.
  setenv("NIVALET_PROCESS_TEST_MARK", "a=b", 1);
  const std::vector<std::string> environment = CurrentEnvironment();
  // The variable is removed before the check, which therefore reads the copy and not the live
  // environment.
  unsetenv("NIVALET_PROCESS_TEST_MARK");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "NIVALET_PROCESS_TEST_MARK=a=b"),
            environment.end());
}

TEST(WaitForExit, ReturnsWhenTheProcessEndsOrIsNotThere) {
  // Process id 0 counts as already ended, even with no time to wait.
  EXPECT_TRUE(WaitForExit(0, std::chrono::milliseconds(0)));

  SpawnRequest request;
  request.program = "/bin/sleep";
  request.arguments = {"/bin/sleep", "30"};
  ChildProcess child = Spawn(request);
  EXPECT_FALSE(WaitForExit(child.pid(), std::chrono::milliseconds(20)));
  kill(child.pid(), SIGKILL);
  // The killed child is a zombie until its parent collects it, and that must count as ended. The
  // wait may not collect it either, since child.Wait() still has to find the 137.
  EXPECT_TRUE(WaitForExit(child.pid(), std::chrono::seconds(30)));
  EXPECT_EQ(child.Wait(), 137);
  EXPECT_TRUE(WaitForExit(INT_MAX, std::chrono::seconds(30)));  // above any process id
}

// A process that started after this one cannot be one that this one was
// told to follow: its id was reused. The parent and earlier processes are
// held. The later process's name holds ") " and digits, as a name may, so
// that only the fields after the name's last ')' can be read as its start.
TEST(WatchEarlierProcess, HoldsEarlierProcessesAndTakesALaterOneForEnded) {
  TempDir temp;
  const std::string program = temp / "x) 1 2 (y";
  // The kernel names a process after the last part of the path it was started by, so the link
  // gives the sleep this awkward name.
  ASSERT_EQ(symlink("/bin/sleep", program.c_str()), 0);
  // Started in a later clock tick than this process, so that the order shows.
  const std::string own = ReadFile("/proc/self/stat");
  // Starts at the space before field 3. The loop advances 19 spaces and stops before field 22, the
  // start time in clock ticks since boot.
  std::size_t position = own.rfind(')') + 1;
  for (int field = 3; field < 22; ++field) position = own.find(' ', position + 1);
  const unsigned long long own_start = std::stoull(own.substr(position + 1));
  const auto ticks_per_second = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
  // Waits until the boot clock is past this process's own start tick. At 100 ticks per second,
  // 12.34 s is tick 1200 + 34 = 1234. Processes started within the same tick could not be told
  // apart.
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    if (static_cast<unsigned long long>(now.tv_sec) * ticks_per_second +
            static_cast<unsigned long long>(now.tv_nsec) * ticks_per_second / 1'000'000'000ull >
        own_start) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  SpawnRequest request;
  request.program = program;
  request.arguments = {program, "30"};
  ChildProcess later = Spawn(request);

  // The same running process gets two answers: the earlier-process watch reports it as ended
  // because it started later, while the plain watch in the next line still sees it running.
  EXPECT_TRUE(WatchEarlierProcess(later.pid()).WaitForExit(std::chrono::milliseconds(0)));
  EXPECT_FALSE(WatchProcess(later.pid()).WaitForExit(std::chrono::milliseconds(0)));
  EXPECT_FALSE(WatchEarlierProcess(getppid()).WaitForExit(std::chrono::milliseconds(0)));
  EXPECT_FALSE(WatchEarlierProcess(1).WaitForExit(std::chrono::milliseconds(0)));
  EXPECT_TRUE(WatchEarlierProcess(0).WaitForExit(std::chrono::milliseconds(0)));
  kill(later.pid(), SIGKILL);
  EXPECT_EQ(later.Wait(), 137);
}

}  // namespace
}  // namespace nivalet::platform
