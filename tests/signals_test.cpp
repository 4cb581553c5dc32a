// The signal state of the launcher end to end: what its children inherit,
// and how SIGINT, SIGTERM and SIGHUP end a long job. The built launcher runs
// as a real process that receives real signals, either from the test at a
// point the launcher shows on its output, or from strace at a chosen system
// call (deterministic, whatever the machine's speed).
#include "platform/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "verification/tree_verification.h"
#if NIVALET_SELF_UPDATE
#include "selfupdate/launcher_staging.h"
#include "support/https_server.h"
#endif

extern char** environ;

namespace nivalet {
namespace {

using testing::ListDirectory;
using testing::ManifestSpec;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteInstallation;
using Words = std::vector<std::string>;

constexpr char kStrace[] = "/usr/bin/strace";
// The leak check of a sanitizer build cannot run under ptrace.
const std::pair<const std::string, std::string> kNoLeakCheck{"ASAN_OPTIONS", "detect_leaks=0"};

// The signal state a process is started with.
struct SignalState {
  std::vector<int> ignored;
  std::vector<int> blocked;
};

struct Ended {
  int status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
};

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// A program started with an exact signal state, a standard input the test
// writes to, a standard output it reads as the program runs, and the
// standard error kept in a file.
class Started {
 public:
  Started(const Words& argv, const std::map<std::string, std::string>& environment,
          const SignalState& state = {}, bool own_process_group = false)
      : err_path_(scratch_ / "stderr") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> entries;
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    Words words = argv;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only calls that are safe after fork from here on.
      if (own_process_group) setpgid(0, 0);
      for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) std::signal(signal, SIG_DFL);
      }
      for (const int signal : state.ignored) std::signal(signal, SIG_IGN);
      sigset_t mask;
      sigemptyset(&mask);
      for (const int signal : state.blocked) sigaddset(&mask, signal);
      sigprocmask(SIG_SETMASK, &mask, nullptr);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err < 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err, 2) < 0) _exit(126);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output until it holds `text`; false when it ends first.
  bool AwaitOutput(const std::string& text) {
    while (out_text_.find(text) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }

  void Write(const std::string& text) {
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to the program's input");
    }
  }

  // Reads the output to its end, closes the standard input, waits.
  Ended Finish() {
    while (ReadSome()) {
    }
    close(in_);
    in_ = -1;
    Ended ended;
    while (waitpid(pid_, &ended.status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ended.out = out_text_;
    ended.err = ReadFile(err_path_);
    return ended;
  }

 private:
  bool ReadSome() {
    char buffer[4096];
    for (;;) {
      const ssize_t count = read(out_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      out_text_.append(buffer, static_cast<std::size_t>(count));
      return true;
    }
  }

  TempDir scratch_;
  std::string err_path_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string out_text_;
};

Ended RunToEnd(const Words& argv, const std::map<std::string, std::string>& environment = {},
               const SignalState& state = {}) {
  Started started(argv, environment, state);
  return started.Finish();
}

// The command run under strace, which sends `signal` to it on entry to the
// `when`-th call of `syscall`. strace ends as its command ended, by the same
// signal when a signal ended it.
Words UnderStrace(const std::string& syscall, int when, int signal, const Words& command) {
  Words argv = {kStrace, "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                "-e", "inject=" + syscall + ":signal=" + std::to_string(signal) +
                          ":when=" + std::to_string(when),
                "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Which call of `syscall`, counted from the first, is the `nth` one on a
// descriptor whose path holds `path_part`, found by a run of the command
// under strace without injection. The counts differ between builds (a
// sanitizer's runtime makes calls of its own), never between two runs.
int NthCallOn(const std::string& syscall, const std::string& path_part, int nth,
              const Words& command, const std::map<std::string, std::string>& environment) {
  TempDir scratch;
  const std::string log = scratch / "trace";
  Words argv = {kStrace, "-qq", "-y", "-o", log, "-e", "trace=" + syscall, "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  RunToEnd(argv, environment);
  const std::string trace = ReadFile(log);
  int index = 0;
  int found = 0;
  for (std::size_t start = 0; start < trace.size();) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(syscall + "(")) continue;
    ++index;
    if (line.find(path_part) != std::string::npos && ++found == nth) return index;
  }
  throw std::runtime_error("no call " + std::to_string(nth) + " of " + syscall + " on " + path_part);
}

// The entries of a directory that are the launcher's hidden work.
std::vector<std::string> HiddenWork(const std::string& directory) {
  std::vector<std::string> hidden;
  for (const std::string& name : ListDirectory(directory)) {
    if (name.starts_with(".nivalet-") || name.starts_with(".chunk-")) hidden.push_back(name);
  }
  return hidden;
}

// The masks of "SigIgn:" and "SigBlk:" lines from /proc/PID/status.
struct SignalMasks {
  unsigned long long ignored = 0;
  unsigned long long blocked = 0;
  bool Ignores(int signal) const { return (ignored >> (signal - 1)) & 1; }
  bool Blocks(int signal) const { return (blocked >> (signal - 1)) & 1; }
};

SignalMasks ParseMasks(const std::string& status) {
  SignalMasks masks;
  for (std::size_t start = 0; start < status.size();) {
    std::size_t end = status.find('\n', start);
    if (end == std::string::npos) end = status.size();
    const std::string line = status.substr(start, end - start);
    if (line.starts_with("SigIgn:")) masks.ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
    if (line.starts_with("SigBlk:")) masks.blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
    start = end + 1;
  }
  return masks;
}

// ---- What children inherit ----------------------------------------------------

// A game that writes its own signal state to $GAME_RECORD, then exits
// $GAME_EXIT. An awk program: the shell clears the signal mask it starts with.
const std::string kSignalStateReader =
    "BEGIN { while ((getline line < \"/proc/self/status\") > 0)"
    " if (line ~ /^Sig(Ign|Blk):/) print line > ENVIRON[\"GAME_RECORD\"];"
    " exit ENVIRON[\"GAME_EXIT\"] + 0 }\n";
const std::string kSignalStateGame = "#!/usr/bin/awk -f\n" + kSignalStateReader;

class LaunchSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    ManifestSpec spec = testing::StandardInstallation();
    spec.files[0].content = kSignalStateGame;
    WriteInstallation(install_, spec);
  }
  Ended Launch(const SignalState& state, const std::string& game_exit = "0") {
    return RunToEnd({install_ + "/Nivalet"},
                    {{"GAME_RECORD", record_}, {"GAME_EXIT", game_exit},
                     {"NIVALET_FAKE_DIALOG_RECORD", temp_ / "dialogs"}},
                    state);
  }
  SignalMasks Game() const { return ParseMasks(ReadFile(record_)); }

  TempDir temp_;
  const std::string install_ = temp_ / "install";
  const std::string record_ = temp_ / "game-signals";
};

TEST_F(LaunchSignals, AnIgnoredChildSignalAtStartStillPassesTheGamesExitCodeOn) {
  const Ended ended = Launch({{SIGCHLD}, {}}, "5");
  EXPECT_EQ(Describe(ended.status), "exit 5") << ended.err;
  EXPECT_EQ(ended.err, "");
  EXPECT_FALSE(PathExists(temp_ / "dialogs"));
  // The game waits for children of its own: it gets SIGCHLD at its default.
  EXPECT_FALSE(Game().Ignores(SIGCHLD));
}

TEST_F(LaunchSignals, TheGameGetsTheDispositionsAndTheMaskTheLauncherWasStartedWith) {
  struct Row {
    const char* name;
    SignalState state;
  };
  const Row rows[] = {
      {"defaults", {{}, {}}},
      {"under nohup", {{SIGHUP}, {}}},
      {"in the background of a script", {{SIGINT, SIGQUIT}, {}}},
      {"a caller that ignores SIGPIPE", {{SIGPIPE}, {}}},
      {"blocked signals", {{SIGHUP}, {SIGUSR1, SIGTERM}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(record_.c_str());
    const Ended ended = Launch(row.state);
    ASSERT_EQ(Describe(ended.status), "exit 0") << ended.err;
    const SignalMasks game = Game();
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGCHLD}) {
      const bool ignored =
          std::find(row.state.ignored.begin(), row.state.ignored.end(), signal) != row.state.ignored.end();
      const bool blocked =
          std::find(row.state.blocked.begin(), row.state.blocked.end(), signal) != row.state.blocked.end();
      EXPECT_EQ(game.Ignores(signal), ignored) << strsignal(signal);
      EXPECT_EQ(game.Blocks(signal), blocked) << strsignal(signal);
    }
  }
}

// The adapter itself, in a child of the test so that the test's own signal
// state stays as it is.
TEST(TakeOverSignals, RecordsTheStartUpStateAndSetsUpTheProcesssOwn) {
  TempDir temp;
  const std::string record = temp / "child-signals";
  const std::string outcome = testing::RunInChild([&] {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    sigprocmask(SIG_SETMASK, &mask, nullptr);

    platform::TakeOverSignals();
    const SignalMasks own =
        ParseMasks(ReadFile("/proc/" + std::to_string(getpid()) + "/status"));
    if (!own.Ignores(SIGPIPE) || own.Ignores(SIGCHLD) || !own.Ignores(SIGHUP)) {
      throw std::runtime_error("own dispositions");
    }
    struct sigaction interrupt {};
    sigaction(SIGINT, nullptr, &interrupt);
    if (interrupt.sa_handler == SIG_DFL || interrupt.sa_handler == SIG_IGN ||
        (interrupt.sa_flags & SA_RESTART) != 0) {
      throw std::runtime_error("no interrupting handler without SA_RESTART");
    }

    setenv("GAME_RECORD", record.c_str(), 1);
    platform::SpawnRequest request;
    request.program = "/usr/bin/awk";
    request.arguments = {"/usr/bin/awk", kSignalStateReader};
    if (platform::Spawn(request).Wait() != 0) throw std::runtime_error("child failed");
  });
  ASSERT_EQ(outcome, "ok");
  const SignalMasks child = ParseMasks(ReadFile(record));
  EXPECT_TRUE(child.Ignores(SIGHUP));
  EXPECT_FALSE(child.Ignores(SIGPIPE));
  EXPECT_FALSE(child.Ignores(SIGCHLD));
  EXPECT_FALSE(child.Ignores(SIGINT));
  EXPECT_TRUE(child.Blocks(SIGUSR2));
  EXPECT_FALSE(child.Blocks(SIGINT));
}

TEST(Interruption, IsRaisedAtACheckPointUnlessDeferredAndCanBeForgotten) {
  const std::string outcome = testing::RunInChild([] {
    platform::TakeOverSignals();
    platform::ThrowIfInterrupted();
    raise(SIGTERM);
    if (platform::PendingInterruption() != SIGTERM) throw std::runtime_error("not recorded");
    {
      const platform::DeferInterruption deferred;
      platform::ThrowIfInterrupted();
    }
    try {
      platform::ThrowIfInterrupted();
      throw std::runtime_error("not raised");
    } catch (const platform::Interrupted& interrupted) {
      if (interrupted.signal() != SIGTERM) throw std::runtime_error("wrong signal");
    }
    platform::ForgetInterruption();
    platform::ThrowIfInterrupted();
  });
  EXPECT_EQ(outcome, "ok");
}

// ---- Waiting for the game ---------------------------------------------------

// A game that says it runs, then waits for a line on its input.
const std::string kWaitingGame =
    "#!/bin/sh\n"
    "echo ready\n"
    "read line\n"
    "exit 7\n";

class GameWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ManifestSpec spec = testing::StandardInstallation();
    spec.files[0].content = kWaitingGame;
    WriteInstallation(install_, spec);
  }
  TempDir temp_;
  const std::string install_ = temp_ / "install";
};

TEST_F(GameWait, CtrlCOfTheTerminalIsTheGamesToActOnAndItsEndIsPassedOn) {
  Started launcher({install_ + "/Nivalet"}, {}, {}, /*own_process_group=*/true);
  ASSERT_TRUE(launcher.AwaitOutput("ready\n"));
  // As a terminal does: the whole foreground process group.
  ASSERT_EQ(kill(-launcher.pid(), SIGINT), 0);
  const Ended ended = launcher.Finish();
  EXPECT_EQ(Describe(ended.status), "exit 130") << ended.err;
  EXPECT_EQ(ended.err, "");
}

TEST_F(GameWait, ASignalToTheLauncherAloneLeavesTheGameRunningAndItsCodeIsPassedOn) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Started launcher({install_ + "/Nivalet"}, {});
    ASSERT_TRUE(launcher.AwaitOutput("ready\n"));
    ASSERT_EQ(kill(launcher.pid(), signal), 0);
    launcher.Write("done\n");
    const Ended ended = launcher.Finish();
    EXPECT_EQ(Describe(ended.status), "exit 7") << ended.err;
    EXPECT_EQ(ended.err, "");
  }
}

TEST_F(GameWait, ASignalWhileTheHandOffWaitsForItsTokenEndsTheLauncherAtOnce) {
  ManifestSpec spec = testing::StandardInstallation();
  spec.files[0].content = kWaitingGame;
  spec.launcher_handoff = 1;
  WriteInstallation(install_, spec);
  Started launcher({install_ + "/Nivalet", "--prepare-launch-directory", install_}, {});
  ASSERT_TRUE(launcher.AwaitOutput("READY\n"));
  ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
  const Ended ended = launcher.Finish();
  EXPECT_EQ(Describe(ended.status), "signal " + std::to_string(SIGTERM)) << ended.err;
  EXPECT_EQ(ended.out, "READY\n");
  EXPECT_EQ(ended.err, "");
}

// ---- Interrupted jobs ---------------------------------------------------------

std::string Zip(const std::string& directory, const std::string& top) {
  const std::string archive = directory + "/release.zip";
  testing::RunOptions options;
  options.working_directory = directory;
  const testing::ProcessResult zip =
      testing::RunProgram({"/usr/bin/zip", "-q", "-r", "-X", "-D", archive, top}, options);
  if (zip.exit_code != 0) throw std::runtime_error("zip failed: " + zip.err);
  return archive;
}

ManifestSpec ChunkedRelease() {
  ManifestSpec spec;
  spec.update_protocol = 1;
  spec.launcher_handoff = 1;
  spec.files.push_back({"game", testing::GameScript(), true, {}});
  spec.files.push_back({"Nivalet", "launcher bytes", true, {}});
  spec.files.push_back({"Nivalet.png", "icon", false, {}});
  spec.files.push_back({"data/one.pak", std::string(100'000, 'a'), false, {}});
  spec.files.push_back({"data/two.pak", std::string(100'000, 'b'), false, {}});
  return spec;
}

// Each row runs one long job under strace, which delivers the signal in the
// middle of it. The job must end as a failure ends it, with its hidden work
// gone and nothing published, and then the launcher as the signal would.
TEST(InterruptedJob, CleansUpPublishesNothingAndEndsByTheSignal) {
  struct Row {
    const char* name;
    // The signal comes with the nth call of the system call on a file whose
    // path holds the text.
    std::string syscall;
    std::string on_path;
    int nth;
    int signal;
  };
  const Row rows[] = {
      // The second file's mode is being set in the stage.
      {"repair", "fchmod", "/.nivalet-repair-", 2, SIGINT},
      {"update install", "fchmod", "/.nivalet-update-", 2, SIGTERM},
      // The second chunk that the plan stores from the previous installation
      // is being written to its file without a name, which strace shows
      // under the cache as "#INODE (deleted)".
      {"update plan storing chunks", "write", "/cache/#", 2, SIGHUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir temp;
    const std::string parent = temp / "parent";
    const std::string cache = temp / "cache";
    testing::MakeDirectories(parent);
    testing::MakeDirectories(cache);
    const ManifestSpec spec = ChunkedRelease();
    WriteInstallation(temp / "Release", spec);
    const std::string manifest = temp / "Release/MANIFEST.json";
    const std::string signature = temp / "Release/MANIFEST.json.minisig";
    const std::string destination = parent + "/out";
    Words command;
    const std::string name = row.name;
    if (name == "repair") {
      command = {testing::LauncherBinary(), "--repair", Zip(temp.path(), "Release"), "--destination",
                 destination};
    } else if (name == "update install") {
      for (const testing::FileSpec& file : spec.files) {
        if (!file.content.empty()) WriteFile(cache + "/" + testing::Sha256Hex(file.content), file.content);
      }
      command = {testing::LauncherBinary(), "--update-install", manifest, signature, "-", cache,
                 destination};
    } else {
      command = {testing::LauncherBinary(), "--update-plan", manifest, signature, temp / "Release",
                 cache, "-"};
    }
    const std::vector<std::string> cache_before = ListDirectory(cache);
    const std::map<std::string, std::string> environment = {
        {"NIVALET_FAKE_DIALOG_RECORD", temp / "dialogs"}, kNoLeakCheck};
    const int when = NthCallOn(row.syscall, row.on_path, row.nth, command, environment);
    // Back to the state before the dry run.
    std::filesystem::remove_all(destination);
    for (const std::string& entry : ListDirectory(cache)) {
      if (std::find(cache_before.begin(), cache_before.end(), entry) == cache_before.end()) {
        std::filesystem::remove(cache + "/" + entry);
      }
    }

    const Ended ended =
        RunToEnd(UnderStrace(row.syscall, when, row.signal, command), environment);
    EXPECT_EQ(Describe(ended.status), "signal " + std::to_string(row.signal)) << ended.err;
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(HiddenWork(parent), std::vector<std::string>{});
    EXPECT_EQ(HiddenWork(cache), std::vector<std::string>{});
    EXPECT_FALSE(PathExists(destination));
    EXPECT_FALSE(PathExists(temp / "dialogs"));
    if (name == "update plan storing chunks") {
      // What was stored before the signal is a valid chunk and stays.
      const std::vector<std::string> stored = ListDirectory(cache);
      EXPECT_EQ(stored.size(), cache_before.size() + 1);
      for (const std::string& chunk : stored) {
        EXPECT_EQ(testing::Sha256Hex(ReadFile(cache + "/" + chunk)), chunk);
      }
    }
  }
}

// ---- The update worker ------------------------------------------------------

const std::string kDigest = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kToken = kDigest.substr(0, 16) + "-0123456789abcdef0123456789abcdef";

TEST(InterruptedWorker, EndsAsAFailureBeforeTheSwapAndCompletesTheSwapOnceBegun) {
  struct Row {
    const char* name;
    std::string syscall;
    bool swapped;
  };
  const Row rows[] = {
      // Flushing the stage, before anything is moved.
      {"before the swap", "fsync", false},
      // The first rename of the swap.
      {"during the swap", "renameat2", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir temp;
    char* resolved = realpath(temp.path().c_str(), nullptr);
    const std::string parent = std::string(resolved) + "/games";
    std::free(resolved);
    const std::string install = parent + "/game";
    const std::string stage = parent + "/.nivalet-stage-" + kToken;
    const std::string worker = parent + "/.nivalet-worker-" + kToken;
    ManifestSpec installed = testing::StandardInstallation();
    installed.launcher_sequence = 3;
    const std::string installed_manifest = WriteInstallation(install, installed);
    ManifestSpec candidate;
    candidate.release_id = "b0b1b2b3b4b5b6b7b8b9c0c1c2c3c4c5c6c7c8c9";
    candidate.launcher_sequence = 4;
    candidate.files = {{"game", testing::GameScript(), true, {}},
                       {"Nivalet", "#!/bin/sh\nexit 0\n", true, {}},
                       {"Nivalet.png", "new icon", false, {}}};
    const std::string candidate_manifest = WriteInstallation(stage, candidate);
    WriteFile(worker, ReadFile(testing::LauncherBinary()), 0700);

    const Ended ended = RunToEnd(
        UnderStrace(row.syscall, 1, SIGTERM,
                    {worker, "--self-update-apply", stage, install, "0", kDigest}),
        {{"NIVALET_FAKE_DIALOG_RECORD", temp / "dialogs"}, kNoLeakCheck});
    EXPECT_EQ(Describe(ended.status), "signal " + std::to_string(SIGTERM)) << ended.err;
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(ListDirectory(parent), Words{"game"});
    EXPECT_EQ(ReadFile(install + "/MANIFEST.json"), row.swapped ? candidate_manifest : installed_manifest);
  }
}

#if NIVALET_SELF_UPDATE
// ---- The self-update download ---------------------------------------------

// The staging runs in a child of the test that has taken over the signals as
// the launcher does; the archive's headers arrive at once, its body only
// after ten minutes (beyond the test's time limit), so the signal finds the
// transfer waiting for the network.
TEST(InterruptedDownload, EndsTheTransferThatWaitsAndRemovesTheDownload) {
  testing::UseTestKey();
  testing::HttpsServer server({});
  TempDir parent;
  const std::string installation = parent / "Game";
  ManifestSpec installed = testing::StandardInstallation();
  installed.launcher_sequence = 1;
  WriteInstallation(installation, installed);
  const std::string document =
      "{\"schema\":1,\"platform\":\"linux-amd64\",\"sequence\":2,"
      "\"release_id\":\"fedcba9876543210fedcba9876543210fedcba98\","
      "\"archive_sha256\":\"" + std::string(64, 'a') + "\","
      "\"archive_url\":\"" + server.Url("/Release.zip") + "\"}";
  testing::HttpsRoute stalled = testing::HttpsRoute::Ok(std::string(4096, 'z'));
  stalled.delay_after_headers = 600;
  server.SetRoutes({{"/channel.json", testing::HttpsRoute::Ok(document)},
                    {"/channel.json.minisig", testing::HttpsRoute::Ok(testing::Sign(document))},
                    {"/Release.zip", stalled}});
  SelfUpdate::StageSettings settings;
  settings.channel_url = server.Url("/channel.json");
  settings.ca_file_for_tests = server.CaFile();
  settings.installation_directory = installation;
  const PackageManifest manifest = Package::VerifyDirectory(installation).Manifest;

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    platform::TakeOverSignals();
    try {
      SelfUpdate::Stage(manifest, 4242, "en", settings);
    } catch (const platform::Interrupted& interrupted) {
      _exit(100 + interrupted.signal());
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  close(out[1]);
  std::string output;
  char buffer[4096];
  while (output.find("DOWNLOAD 0 ") == std::string::npos) {
    const ssize_t count = read(out[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    output.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_NE(output.find("DOWNLOAD 0 "), std::string::npos) << output;
  kill(child, SIGTERM);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  close(out[0]);
  EXPECT_EQ(Describe(status), "exit " + std::to_string(100 + SIGTERM));
  EXPECT_EQ(ListDirectory(parent.path()), Words{"Game"});
}
#endif

}  // namespace
}  // namespace nivalet
