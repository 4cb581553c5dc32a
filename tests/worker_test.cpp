// The update worker end to end: a copy of the built launcher, placed beside
// an installation as the staging launcher leaves it, swaps in a staged
// candidate whose own "Nivalet" is a shell script that records its start.
#include "selfupdate/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "support/child_process.h"
#include "support/failing_file_operations.h"
#include "support/fake_clock.h"
#include "support/test_support.h"
#include "verification/tree_verification.h"

extern char** environ;

namespace nivalet::SelfUpdate {
namespace {

using testing::FailingFileOperations;
using testing::FastClock;
using testing::FileOperation;
using testing::FileSpec;
using testing::ManualClock;
using testing::ListDirectory;
using testing::MakeDirectories;
using testing::ManifestSpec;
using testing::PathExists;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunOptions;
using testing::TempDir;
using testing::WriteFile;
using Words = std::vector<std::string>;

const std::string kDigest = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kRandom = "0123456789abcdef0123456789abcdef";
const std::string kToken = kDigest.substr(0, 16) + "-" + kRandom;
const std::string kInstalledRelease = "3f2a9c0d1e4b5a6978877665544332211009988a";
const std::string kCandidateRelease = "b0b1b2b3b4b5b6b7b8b9c0c1c2c3c4c5c6c7c8c9";
const std::string kStageName = ".nivalet-stage-" + kToken;
const std::string kWorkerName = ".nivalet-worker-" + kToken;
// I + ".previous-" + 12 characters of the installed release id + "-" + its sequence.
const std::string kBackupSuffix = ".previous-3f2a9c0d1e4b-3";
const std::string kStrace = "/usr/bin/strace";
const std::string kFakeDialog = NIVALET_SOURCE_DIR "/tests/support/fake_zenity";
const std::string kSpanishDialog =
    "--text=No se pudo completar la actualización. Vuelve a abrir Nivalet para reintentar.";
const std::string kEnglishDialog = "--text=The update could not be completed. Open Nivalet to try again.";

// The candidate's launcher: records where and with how many arguments it
// started, and which of the processes the worker waits for had ended.
const std::string kNewLauncher =
    "#!/bin/sh\n"
    "{ echo \"cwd=$(pwd)\"; echo \"argc=$#\";\n"
    "  [ -e \"$NIVALET_TEST_MARKS/caller-ended\" ] && echo caller-ended;\n"
    "  [ -e \"$NIVALET_TEST_MARKS/launcher-ended\" ] && echo launcher-ended;\n"
    "} > \"$NIVALET_TEST_MARKS/launcher-started.part\"\n"
    // Renamed when complete, so a reader never sees half a record.
    "mv \"$NIVALET_TEST_MARKS/launcher-started.part\" \"$NIVALET_TEST_MARKS/launcher-started\"\n";

std::string Report(const std::string& message) {
  return "Nivalet could not start: " + message +
         "\nRestore the official signed distribution or use --repair.\n";
}

bool BuiltWithFakeDialog() { return std::string(NIVALET_DIALOG_PROGRAM) == kFakeDialog; }

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string text = resolved != nullptr ? resolved : path;
  std::free(resolved);
  return text;
}

ManifestSpec InstalledSpec() {
  ManifestSpec spec = testing::StandardInstallation();
  spec.release_id = kInstalledRelease;
  spec.launcher_sequence = 3;
  return spec;
}

ManifestSpec CandidateSpec() {
  ManifestSpec spec;
  spec.release_id = kCandidateRelease;
  spec.launcher_sequence = 4;
  spec.files = {FileSpec{"game", testing::GameScript(), true, {}},
                FileSpec{"Nivalet", kNewLauncher, true, {}},
                FileSpec{"Nivalet.png", "new icon", false, {}},
                FileSpec{"data/levels/one.txt", "level one", false, {}}};
  return spec;
}

// Every entry under a directory: "d" for a directory, "l:" and the target
// for a link, else the mode and the content's digest.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  std::function<void(const std::string&)> walk = [&](const std::string& relative) {
    const std::string directory = relative.empty() ? root : root + "/" + relative;
    for (const std::string& name : ListDirectory(directory)) {
      const std::string child = relative.empty() ? name : relative + "/" + name;
      const std::string path = root + "/" + child;
      struct stat status {};
      lstat(path.c_str(), &status);
      if (S_ISDIR(status.st_mode)) {
        entries[child] = "d";
        walk(child);
      } else if (S_ISLNK(status.st_mode)) {
        char target[4096] = {};
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        entries[child] = "l:" + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
      } else {
        entries[child] = std::to_string(status.st_mode & 07777) + ":" + testing::Sha256Hex(ReadFile(path));
      }
    }
  };
  walk("");
  return entries;
}

// The snapshot without the entries at `name` and below it.
std::map<std::string, std::string> Without(std::map<std::string, std::string> entries,
                                           const std::string& name) {
  std::erase_if(entries, [&](const auto& entry) {
    return entry.first == name || entry.first.starts_with(name + "/");
  });
  return entries;
}

// A process of the test's own, which the worker is not the parent of.
class HelperProcess {
 public:
  explicit HelperProcess(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    if (posix_spawn(&pid_, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) pid_ = -1;
  }
  ~HelperProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the process and reaps it.
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // True while the process has not ended (an ended one is reaped here).
  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// A program of the test's own that runs while the test goes on, its
// standard output and error kept in files until Wait collects them.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
                 const std::string& output_prefix)
      : out_path_(output_prefix + ".out"), err_path_(output_prefix + ".err") {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!set.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
    std::vector<std::string> words = argv;
    std::vector<char*> argv_pointers, env_pointers;
    for (std::string& word : words) argv_pointers.push_back(word.data());
    argv_pointers.push_back(nullptr);
    for (std::string& entry : environment) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv_pointers[0], &actions, nullptr, argv_pointers.data(), env_pointers.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  // True while the program runs; an ended one is left for Wait to reap.
  bool Running() const {
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  ProcessResult Wait() {
    ProcessResult result;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_ = -1;
    result.out = ReadFile(out_path_);
    result.err = ReadFile(err_path_);
    return result;
  }

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
};

// Whether the process holds a process descriptor of `target`, as its
// descriptors' information in /proc shows.
bool HoldsProcessDescriptorOf(pid_t holder, pid_t target) {
  const std::string directory = "/proc/" + std::to_string(holder) + "/fdinfo";
  if (!PathExists(directory)) return false;
  const std::string line = "Pid:\t" + std::to_string(target) + "\n";
  for (const std::string& name : ListDirectory(directory)) {
    const std::string path = directory + "/" + name;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    if (text.find(line) != std::string::npos) return true;
  }
  return false;
}

// The last component of a path.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The id of a process that has ended and been reaped.
std::string EndedProcessId() {
  HelperProcess process({"/bin/true"});
  const pid_t pid = process.pid();
  while (process.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::to_string(pid);
}

// A process's start in clock ticks after boot (field 22 of its stat file).
std::uint64_t StartTicks(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t position = text.rfind(')') + 1;
  for (int field = 3; field < 22; ++field) position = text.find(' ', position + 1);
  return std::stoull(text.substr(position + 1));
}

std::uint64_t BootTicksNow() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks_per_second = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks_per_second +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks_per_second / 1'000'000'000u;
}

// A process placed at a chosen id (clone3 with set_tid, which needs
// CAP_SYS_ADMIN), doing nothing until it is ended; pid() is -1 when the
// system refused.
class ProcessAtId {
 public:
  explicit ProcessAtId(pid_t wanted) {
    struct {
      std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
          set_tid_size, cgroup;
    } arguments{};
    pid_t id = wanted;
    arguments.exit_signal = SIGCHLD;
    arguments.set_tid = reinterpret_cast<std::uint64_t>(&id);
    arguments.set_tid_size = 1;
    const long result = syscall(SYS_clone3, &arguments, sizeof arguments);
    if (result == 0) {
      for (;;) pause();
    }
    if (result < 0) error_ = errno;
    pid_ = static_cast<pid_t>(result);
  }
  ~ProcessAtId() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ProcessAtId(const ProcessAtId&) = delete;
  ProcessAtId& operator=(const ProcessAtId&) = delete;
  pid_t pid() const { return pid_; }
  int error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int error_ = 0;
};

// While it lives, processes orphaned below the test become its children.
class OrphansComeHere {
 public:
  OrphansComeHere() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphansComeHere() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  OrphansComeHere(const OrphansComeHere&) = delete;
  OrphansComeHere& operator=(const OrphansComeHere&) = delete;
};

// Public, so that the rows of a table can arrange a case on the fixture.
class WorkerTest : public ::testing::Test {
 public:
  void SetUp() override { Prepare(); }

  // A fresh P holding I (installed, sequence 3), S (the candidate) and the
  // worker copy, mode 0700, as the staging launcher leaves them.
  void Prepare(const ManifestSpec& candidate = CandidateSpec(),
               const ManifestSpec& installed = InstalledSpec()) {
    temp_ = std::make_unique<TempDir>();
    parent_ = RealPath(temp_->path()) + "/games";
    install_ = parent_ + "/game";
    stage_ = parent_ + "/" + kStageName;
    worker_ = parent_ + "/" + kWorkerName;
    backup_ = install_ + kBackupSuffix;
    marks_ = RealPath(temp_->path()) + "/marks";
    dialog_ = RealPath(temp_->path()) + "/dialog-record";
    MakeDirectories(marks_);
    installed_manifest_ = testing::WriteInstallation(install_, installed);
    candidate_manifest_ = testing::WriteInstallation(stage_, candidate);
    WriteFile(worker_, ReadFile(testing::LauncherBinary()), 0700);
  }

  Words Request(const std::string& launcher = "0") const {
    return {"--self-update-apply", stage_, install_, launcher, kDigest};
  }
  Words Request(const std::string& launcher, const std::string& caller,
                const std::string& language) const {
    Words words = Request(launcher);
    words.push_back(caller);
    words.push_back(language);
    return words;
  }

  // The worker under strace with these options of its own.
  ProcessResult RunTraced(Words options, const Words& words) const {
    options.insert(options.begin(), {"-f", "-qq"});
    options.push_back(worker_);
    options.insert(options.end(), words.begin(), words.end());
    // A sanitizer build's leak check cannot run under a tracer.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    RunOptions run;
    run.set_environment["ASAN_OPTIONS"] =
        (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
    return Run(kStrace, options, run);
  }

  ProcessResult RunWorker(const Words& words, RunOptions options = {}) const {
    return Run(worker_, words, std::move(options));
  }

  ProcessResult Run(const std::string& program, const Words& words, RunOptions options = {}) const {
    Words argv = {program};
    argv.insert(argv.end(), words.begin(), words.end());
    options.set_environment["NIVALET_TEST_MARKS"] = marks_;
    options.set_environment["NIVALET_FAKE_DIALOG_RECORD"] = dialog_;
    return testing::RunProgram(argv, options);
  }

  std::string LauncherStart() const {
    const std::string path = marks_ + "/launcher-started";
    return PathExists(path) ? ReadFile(path) : "(not started)";
  }

  // The new launcher is not waited for by the worker; on a busy machine its
  // record may come a while after the worker has ended.
  std::string AwaitLauncherStart() const {
    for (int i = 0; i < 3000 && !PathExists(marks_ + "/launcher-started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return LauncherStart();
  }

  // The dialogs that were started, each as its argument list.
  std::vector<Words> Dialogs() const {
    std::vector<Words> dialogs;
    if (!PathExists(dialog_)) return dialogs;
    const std::string text = ReadFile(dialog_);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      Words arguments;
      const std::string record = text.substr(start, end - start);
      for (std::size_t piece = 0, nul; (nul = record.find('\0', piece)) != std::string::npos;
           piece = nul + 1) {
        arguments.push_back(record.substr(piece, nul - piece));
      }
      dialogs.push_back(arguments);
    }
    return dialogs;
  }

  // Success: only the new installation is left in P, and its launcher ran
  // in its own directory without arguments.
  void ExpectSwapped(const ProcessResult& result) const {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ListDirectory(parent_), Words{"game"});
    EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"), candidate_manifest_);
    EXPECT_EQ(ReadFile(install_ + "/data/levels/one.txt"), "level one");
    const std::string start = AwaitLauncherStart();
    EXPECT_EQ(start.rfind("cwd=" + install_ + "\nargc=0\n", 0), 0u) << start;
  }

  void ExpectFailure(const ProcessResult& result, const std::string& message) const {
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, Report(message));
  }

  std::unique_ptr<TempDir> temp_;
  std::string parent_, install_, stage_, worker_, backup_, marks_, dialog_;
  std::string installed_manifest_, candidate_manifest_;
};

TEST_F(WorkerTest, SwapsTheStageInAndStartsTheNewLauncher) {
  const ProcessResult result = RunWorker(Request());
  ExpectSwapped(result);
  EXPECT_TRUE(Dialogs().empty());
}

TEST_F(WorkerTest, AcceptsEveryFormOfTheRequest) {
  struct Row {
    std::string label;
    std::function<Words(const WorkerTest&)> words;
    std::string working_directory;  // relative to P; empty: the test's own
  };
  const std::string ended = EndedProcessId();
  const std::vector<Row> rows = {
      {"launcher 0", [](const WorkerTest& t) { return t.Request("0"); }, ""},
      {"launcher -0", [](const WorkerTest& t) { return t.Request("-0"); }, ""},
      {"an ended launcher with spaces around it",
       [&](const WorkerTest& t) { return t.Request(" " + ended + " "); }, ""},
      {"an ended launcher with a plus sign", [&](const WorkerTest& t) { return t.Request("+" + ended); }, ""},
      {"an ended launcher between tab and line feed",
       [&](const WorkerTest& t) { return t.Request("\t" + ended + "\n\r"); }, ""},
      {"7 words with an ended caller, Spanish",
       [&](const WorkerTest& t) { return t.Request("0", ended, "es"); }, ""},
      {"any 64 characters as the digest after its first 16",
       [](const WorkerTest& t) {
         Words words = t.Request();
         words[4] = kDigest.substr(0, 16);
         for (int i = 0; i < 48; ++i) words[4] += "é";
         return words;
       },
       ""},
      {"relative paths from P",
       [](const WorkerTest&) {
         return Words{"--self-update-apply", kStageName, "game", "0", kDigest};
       },
       "."},
      {"relative paths from inside the installation",
       [](const WorkerTest&) {
         return Words{"--self-update-apply", "../" + kStageName, "../game", "0", kDigest};
       },
       "game"},
      {"paths with '.', '..' and repeated separators",
       [](const WorkerTest& t) {
         return Words{"--self-update-apply", t.parent_ + "/game/..//" + kStageName,
                      t.parent_ + "/./game/", "0", kDigest};
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Prepare();
    RunOptions options;
    if (!row.working_directory.empty()) options.working_directory = parent_ + "/" + row.working_directory;
    ExpectSwapped(RunWorker(row.words(*this), options));
  }
}

TEST_F(WorkerTest, RefusesAMalformedRequestWithoutTouchingAnything) {
  const auto with = [this](std::size_t index, const std::string& word) {
    Words words = Request();
    words[index] = word;
    return words;
  };
  const std::string upper_token = kDigest.substr(0, 16) + "-" + "0123456789ABCDEF0123456789abcdef";
  const std::string upper_digest = "A1B2C3D4E5F60718" + kDigest.substr(16);
  const std::vector<std::pair<std::string, Words>> rows = {
      {"the option alone", {"--self-update-apply"}},
      {"4 words", {"--self-update-apply", stage_, install_, "0"}},
      {"6 words", {"--self-update-apply", stage_, install_, "0", kDigest, "1"}},
      {"8 words", {"--self-update-apply", stage_, install_, "0", kDigest, "1", "en", "x"}},
      {"launcher -1", with(3, "-1")},
      {"launcher 12x", with(3, "12x")},
      {"launcher empty", with(3, "")},
      {"launcher white space only", with(3, " ")},
      {"launcher 2147483648", with(3, "2147483648")},
      {"launcher with two signs", with(3, "+-1")},
      {"digest of 63 characters", with(4, kDigest.substr(1))},
      {"digest of 65 characters", with(4, kDigest + "0")},
      {"digest empty", with(4, "")},
      {"stage token begins otherwise than the digest", with(4, "ffff" + kDigest.substr(4))},
      {"stage in another directory", with(1, parent_ + "/elsewhere/" + kStageName)},
      {"stage with uppercase digits in its token", with(1, parent_ + "/.nivalet-stage-" + upper_token)},
      {"stage and digest both in uppercase",
       {"--self-update-apply", parent_ + "/.nivalet-stage-" + upper_digest.substr(0, 16) + "-" + kRandom,
        install_, "0", upper_digest}},
      {"stage token one digit too long", with(1, stage_ + "0")},
      {"stage token one digit too short", with(1, stage_.substr(0, stage_.size() - 1))},
      {"stage token without its dash",
       with(1, parent_ + "/.nivalet-stage-" + kDigest.substr(0, 16) + "_" + kRandom)},
      {"the worker executable as the stage", with(1, worker_)},
      {"stage empty", with(1, "")},
      {"installation empty", with(2, "")},
      {"installation at the root",
       {"--self-update-apply", "/" + kStageName, "/", "0", kDigest}},
      {"the stage as its own installation", with(2, stage_)},
  };
  const auto before = Snapshot(parent_);
  for (const auto& [label, words] : rows) {
    SCOPED_TRACE(label);
    ExpectFailure(RunWorker(words), std::string(kInvalidUpdateRequestMessage));
    EXPECT_EQ(Snapshot(parent_), before);
  }
  EXPECT_FALSE(PathExists(marks_ + "/launcher-started"));
}

TEST_F(WorkerTest, AnInvalidCallerFailsAfterTheRequestAndShowsTheDialogInItsLanguage) {
  struct Row {
    std::string caller;
    std::string language;
    std::string dialog;
  };
  const std::vector<Row> rows = {
      {"0", "es", kSpanishDialog}, {"-5", "en", kEnglishDialog}, {"x", "EN", kEnglishDialog},
      {"", "", kEnglishDialog},    {"2147483648", "fr", kEnglishDialog},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("caller '" + row.caller + "', language '" + row.language + "'");
    Prepare();
    const auto before = Snapshot(parent_);
    ExpectFailure(RunWorker(Request("0", row.caller, row.language)),
                  std::string(kInvalidLauncherProcessMessage));
    // The request was accepted, so the update is discarded: stage and
    // worker executable go, the installation stays as it was.
    EXPECT_EQ(Snapshot(parent_), Without(Without(before, kStageName), kWorkerName));
    if (BuiltWithFakeDialog()) {
      EXPECT_EQ(Dialogs(), (std::vector<Words>{{"--error", row.dialog}}));
    }
    std::remove(dialog_.c_str());
  }
}

TEST_F(WorkerTest, AFailureOfTheFiveWordFormShowsNoDialog) {
  if (!BuiltWithFakeDialog()) GTEST_SKIP() << "built without the stand-in dialog program";
  MakeDirectories(backup_);
  ExpectFailure(RunWorker(Request()), std::string(kBackupExistsMessage));
  EXPECT_TRUE(Dialogs().empty());
}

TEST_F(WorkerTest, WaitsForTheCallerAndTheLauncherToEnd) {
  HelperProcess caller({"/bin/sh", "-c", "sleep 1; : > \"$1\"", "sh", marks_ + "/caller-ended"});
  HelperProcess launcher({"/bin/sh", "-c", "sleep 1; : > \"$1\"", "sh", marks_ + "/launcher-ended"});
  ASSERT_GT(caller.pid(), 0);
  ASSERT_GT(launcher.pid(), 0);
  const ProcessResult result = RunWorker(
      Request(std::to_string(launcher.pid()), std::to_string(caller.pid()), "en"));
  ExpectSwapped(result);
  const std::string start = AwaitLauncherStart();
  EXPECT_NE(start.find("caller-ended\nlauncher-ended\n"), std::string::npos) << start;
  EXPECT_FALSE(caller.Running());
  EXPECT_FALSE(launcher.Running());
}

// The staging launcher starts the worker and ends at once; its id is then
// given to a process that would outlast the wait. The worker follows the
// launcher that started it, whether the id is reused while the worker
// waits for the caller or before the worker has even run.
TEST_F(WorkerTest, FollowsItsOwnLauncherWhenTheLauncherIdIsReused) {
  struct Row {
    std::string label;
    bool with_caller;  // the worker waits for a caller while the id is reused
  };
  const std::vector<Row> rows = {
      {"reused while the worker waits for the caller", true},
      {"reused before the worker runs", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Prepare();
    OrphansComeHere orphans;
    HelperProcess caller({"/bin/sleep", "120"});
    ASSERT_GT(caller.pid(), 0);
    int go[2], report[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const std::string error_file = marks_ + "/worker-error";
    std::vector<std::string> environment = {"NIVALET_TEST_MARKS=" + marks_};
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);

    const pid_t launcher = fork();
    if (launcher == 0) {
      // The staging launcher: it starts the worker and ends.
      const std::string own = std::to_string(getpid());
      Words argv = row.with_caller ? Request(own, std::to_string(caller.pid()), "en") : Request(own);
      argv.insert(argv.begin(), worker_);
      std::vector<char*> argv_pointers, env_pointers;
      for (std::string& word : argv) argv_pointers.push_back(word.data());
      argv_pointers.push_back(nullptr);
      for (std::string& entry : environment) env_pointers.push_back(entry.data());
      env_pointers.push_back(nullptr);
      const pid_t worker = fork();
      if (worker == 0) {
        char byte = 0;
        if (!row.with_caller && read(go[0], &byte, 1) != 1) _exit(126);
        const int error = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, 0);
        dup2(null, 1);
        dup2(error, 2);
        execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        _exit(127);
      }
      _exit(write(report[1], &worker, sizeof worker) == sizeof worker ? 0 : 1);
    }
    ASSERT_GT(launcher, 0);
    close(report[1]);
    close(go[0]);
    pid_t worker = -1;
    ASSERT_EQ(read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    close(report[0]);
    ASSERT_EQ(waitpid(launcher, nullptr, 0), launcher);
    // The launcher's id is free now. It goes to a process that starts in a
    // later clock tick than the worker, as a reuse after the launcher's end
    // does on a machine that takes a moment to wrap its ids.
    const std::uint64_t worker_start = StartTicks(worker);
    while (BootTicksNow() <= worker_start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ProcessAtId reuser(launcher);
    if (reuser.pid() < 0) {
      close(go[1]);
      kill(worker, SIGKILL);
      waitpid(worker, nullptr, 0);
      if (reuser.error() == EPERM) GTEST_SKIP() << "placing a process at a chosen id needs CAP_SYS_ADMIN";
      FAIL() << "clone3: " << std::strerror(reuser.error());
    }
    ASSERT_EQ(reuser.pid(), launcher);
    ASSERT_GT(StartTicks(reuser.pid()), worker_start);

    if (row.with_caller) {
      caller.End();
    } else {
      ASSERT_EQ(write(go[1], "x", 1), 1);
    }
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(worker, &status, 0), worker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(error_file), "");
    EXPECT_EQ(ListDirectory(parent_), Words{"game"});
    EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"), candidate_manifest_);
    EXPECT_EQ(AwaitLauncherStart().rfind("cwd=" + install_ + "\nargc=0\n", 0), 0u) << LauncherStart();
  }
}

TEST_F(WorkerTest, GivesUpOnALauncherThatDoesNotCloseWithinThirtySeconds) {
  HelperProcess launcher({"/bin/sleep", "120"});
  ASSERT_GT(launcher.pid(), 0);
  const auto before = Snapshot(parent_);
  ExpectFailure(RunWorker(Request(std::to_string(launcher.pid()))),
                std::string(kLauncherDidNotCloseMessage));
  EXPECT_TRUE(launcher.Running());
  EXPECT_EQ(Snapshot(parent_), Without(Without(before, kStageName), kWorkerName));
  EXPECT_EQ(LauncherStart(), "(not started)");
}

TEST_F(WorkerTest, RefusedActivationsKeepTheInstallationAndDiscardTheUpdate) {
  struct Row {
    std::string label;
    std::function<void(WorkerTest&)> arrange;
    std::string message;
    bool stage_stays = false;
  };
  const auto candidate = [](const std::function<void(ManifestSpec&)>& change) {
    return [change](WorkerTest& t) {
      ManifestSpec spec = CandidateSpec();
      change(spec);
      t.Prepare(spec);
    };
  };
  // The same length with other bytes: only the digest can tell.
  const auto damage = [](const std::string& file) {
    std::string content = ReadFile(file);
    content[0] = content[0] == 'x' ? 'y' : 'x';
    WriteFile(file, content, 0644);
  };
  const std::vector<Row> rows = {
      {"candidate of another package",
       candidate([](ManifestSpec& s) { s.package = "Another Game"; }),
       std::string(kInvalidUpdateCandidateMessage)},
      {"candidate with the installed sequence",
       candidate([](ManifestSpec& s) { s.launcher_sequence = 3; }),
       std::string(kInvalidUpdateCandidateMessage)},
      {"candidate with a lower sequence",
       candidate([](ManifestSpec& s) { s.launcher_sequence = 0; }),
       std::string(kInvalidUpdateCandidateMessage)},
      {"damaged candidate", [&](WorkerTest& t) { damage(t.stage_ + "/Nivalet.png"); },
       "Installed file changed: Nivalet.png"},
      {"damaged installation", [&](WorkerTest& t) { damage(t.install_ + "/Nivalet.png"); },
       "Installed file changed: Nivalet.png"},
      {"a directory at the backup name",
       [](WorkerTest& t) { WriteFile(t.backup_ + "/kept", "an older backup"); },
       std::string(kBackupExistsMessage)},
      {"a link to a directory at the backup name",
       [](WorkerTest& t) {
         WriteFile(t.parent_ + "/elsewhere/kept", "kept");
         ASSERT_EQ(symlink("elsewhere", t.backup_.c_str()), 0);
       },
       std::string(kBackupExistsMessage)},
      // With nothing at I the stage may be the only installation left.
      {"no installation",
       [](WorkerTest& t) { ASSERT_EQ(rename(t.install_.c_str(), (t.temp_->path() + "/moved").c_str()), 0); },
       "Directory must be real", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Prepare();
    row.arrange(*this);
    const auto before = Snapshot(parent_);
    ExpectFailure(RunWorker(Request()), row.message);
    const auto expected = Without(row.stage_stays ? before : Without(before, kStageName), kWorkerName);
    EXPECT_EQ(Snapshot(parent_), expected);
    EXPECT_EQ(LauncherStart(), "(not started)");
  }
}

TEST_F(WorkerTest, RollsBackWhenTheNewLauncherCannotStart) {
  ManifestSpec spec = CandidateSpec();
  spec.files[1].content = "not a program\n";  // executable bit, no "#!" and no ELF header
  Prepare(spec);
  const auto before = Snapshot(parent_);
  ExpectFailure(RunWorker(Request()),
                "Could not start '" + install_ + "/Nivalet' in '" + install_ + "': Exec format error");
  EXPECT_EQ(Snapshot(parent_), Without(Without(before, kStageName), kWorkerName));
  EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"), installed_manifest_);
}

// A file there is a lasting state of P, not a passing hold on the
// directory: the rename is not tried again, and the swap is undone at once.
TEST_F(WorkerTest, AFileAtTheBackupNameFailsTheSwapWithoutRetrying) {
  WriteFile(backup_, "not a directory");
  const auto before = Snapshot(parent_);
  const std::string trace = marks_ + "/renames";
  ExpectFailure(RunTraced({"-o", trace, "-e", "trace=renameat2"}, Request()),
                "Cannot rename to '" + backup_ + "': File exists");
  EXPECT_EQ(Snapshot(parent_), Without(Without(before, kStageName), kWorkerName));
  EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"), installed_manifest_);
  const std::string renames = ReadFile(trace);
  std::size_t attempts = 0;
  for (std::size_t at = 0; (at = renames.find('"' + NameOf(backup_) + '"', at)) != std::string::npos; ++at) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 1u) << renames;
}

// SIGKILL at each rename the worker makes, during a swap and during a
// rollback: an installation that verifies stands at I after every one, the
// old one until the candidate has taken its place.
TEST_F(WorkerTest, AKillAtAnyRenameLeavesAnInstallationThatVerifies) {
  struct Row {
    std::string label;
    bool launcher_starts;  // false: the candidate's launcher cannot start, and the swap is undone
    int killed_at;         // the worker's rename that SIGKILL meets; past the last, none
    bool killed;
    bool candidate_at_installation;
  };
  const std::vector<Row> rows = {
      {"swap, first rename", true, 1, true, false},
      {"swap, second rename", true, 2, true, true},
      {"swap, past its renames", true, 3, false, true},
      {"rollback, first rename", false, 1, true, false},
      {"rollback, second rename", false, 2, true, true},
      {"rollback, third rename", false, 3, true, true},
      {"rollback, fourth rename", false, 4, true, true},
      {"rollback, past its renames", false, 5, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The hand-off lets the built launcher verify either tree as it stands.
    ManifestSpec installed = InstalledSpec();
    installed.launcher_handoff = 1;
    ManifestSpec candidate = CandidateSpec();
    candidate.launcher_handoff = 1;
    if (!row.launcher_starts) candidate.files[1].content = "not a program\n";
    Prepare(candidate, installed);
    const ProcessResult result =
        RunTraced({"-o", "/dev/null", "-e", "trace=renameat2", "-e",
                   "inject=renameat2:signal=KILL:when=" + std::to_string(row.killed_at)},
                  Request());
    EXPECT_EQ(result.exit_code, row.killed ? 128 + SIGKILL : row.launcher_starts ? 0 : 1) << result.err;
    const ProcessResult verified =
        testing::RunProgram({testing::LauncherBinary(), "--verify-directory", install_});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"),
              row.candidate_at_installation ? candidate_manifest_ : installed_manifest_);
    if (!row.killed) {
      EXPECT_EQ(ListDirectory(parent_), Words{"game"});
      if (row.launcher_starts) AwaitLauncherStart();
    }
  }
}

// Two updates of one installation at once, to launcher sequences 2 and 3,
// released by the end of the same process: whichever worker goes first,
// the installation ends at sequence 3 and verifies, the other update is
// refused or applied before it, and nothing else is left beside it.
TEST_F(WorkerTest, TwoWorkersAtOnceNeverDowngradeTheInstallation) {
  constexpr int kRounds = 60;
  const std::string root = RealPath(temp_->path());
  const std::string worker_copy = root + "/worker-copy";
  WriteFile(worker_copy, ReadFile(testing::LauncherBinary()), 0700);
  ManifestSpec installed;
  installed.release_id = kInstalledRelease;
  installed.launcher_sequence = 1;
  installed.launcher_handoff = 1;
  installed.files = {FileSpec{"game", testing::GameScript(), true, {}},
                     FileSpec{"Nivalet", "#!/bin/sh\n", true, {}}};
  struct Update {
    std::int64_t sequence;
    std::string stage, worker, manifest;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string parent = root + "/round-" + std::to_string(round);
    const std::string install = parent + "/game";
    testing::WriteInstallation(install, installed);
    std::vector<Update> updates;
    for (const std::int64_t sequence : {2, 3}) {
      const std::string token = kDigest.substr(0, 16) + "-" + kRandom.substr(0, 31) + std::to_string(sequence);
      ManifestSpec candidate = installed;
      candidate.release_id = kCandidateRelease.substr(0, 39) + std::to_string(sequence);
      candidate.launcher_sequence = sequence;
      // Marks its start, so that the round ends only after every launcher
      // that a worker started has run.
      candidate.files[1].content = "#!/bin/sh\n: > \"$NIVALET_TEST_MARKS/started-" + std::to_string(round) +
                                   "-" + std::to_string(sequence) + "\"\n";
      Update update{sequence, parent + "/.nivalet-stage-" + token, parent + "/.nivalet-worker-" + token, ""};
      update.manifest = testing::WriteInstallation(update.stage, candidate);
      ASSERT_EQ(link(worker_copy.c_str(), update.worker.c_str()), 0);
      updates.push_back(update);
    }

    HelperProcess gate({"/bin/sleep", "120"});
    ASSERT_GT(gate.pid(), 0);
    std::vector<std::unique_ptr<RunningProgram>> workers;
    for (const Update& update : updates) {
      workers.push_back(std::make_unique<RunningProgram>(
          Words{update.worker, "--self-update-apply", update.stage, install, std::to_string(gate.pid()), kDigest},
          std::map<std::string, std::string>{{"NIVALET_TEST_MARKS", marks_}},
          marks_ + "/worker-" + std::to_string(update.sequence)));
      ASSERT_GT(workers.back()->pid(), 0);
    }
    // Each worker waits on the gate before it ends, so both set off together.
    for (const auto& worker : workers) {
      while (worker->Running() && !HoldsProcessDescriptorOf(worker->pid(), gate.pid())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    gate.End();

    for (std::size_t i = 0; i < workers.size(); ++i) {
      const ProcessResult result = workers[i]->Wait();
      SCOPED_TRACE("sequence " + std::to_string(updates[i].sequence));
      EXPECT_EQ(result.out, "");
      if (result.exit_code == 0) {
        EXPECT_EQ(result.err, "");
        const std::string mark = marks_ + "/started-" + std::to_string(round) + "-" +
                                 std::to_string(updates[i].sequence);
        for (int wait = 0; wait < 3000 && !PathExists(mark); ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(PathExists(mark));
      } else {
        EXPECT_EQ(updates[i].sequence, 2);
        EXPECT_EQ(result.err, Report(std::string(kInvalidUpdateCandidateMessage)));
      }
    }
    EXPECT_EQ(ReadFile(install + "/MANIFEST.json"), updates[1].manifest);
    const ProcessResult verified = testing::RunProgram({testing::LauncherBinary(), "--verify-directory", install});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(ListDirectory(parent), Words{"game"});
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(WorkerTest, AWorkerRunFromElsewhereKeepsTheWorkerExecutable) {
  // As when the command line is typed by hand from another copy: neither
  // that copy nor the worker executable is removed.
  const std::string elsewhere = RealPath(temp_->path()) + "/bin/Nivalet";
  WriteFile(elsewhere, ReadFile(testing::LauncherBinary()), 0700);
  const ProcessResult result = Run(elsewhere, Request());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ListDirectory(parent_), (Words{kWorkerName, "game"}));
  EXPECT_TRUE(PathExists(elsewhere));
  EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"), candidate_manifest_);
}

// The same operations called in a child of the test process, so that the
// worker's change of directory stays there.
TEST_F(WorkerTest, ApplyInProcessSwapsAndKeepsAnExecutableItDoesNotRunFrom) {
  const std::string outcome = testing::RunInChild([&] {
    testing::UseTestKey();
    setenv("NIVALET_TEST_MARKS", marks_.c_str(), 1);
    Apply(Request());
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(ListDirectory(parent_), (Words{kWorkerName, "game"}));
  EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"), candidate_manifest_);
  EXPECT_EQ(AwaitLauncherStart().rfind("cwd=" + install_ + "\nargc=0\n", 0), 0u) << LauncherStart();
}

TEST_F(WorkerTest, ApplyInProcessRaisesTheSystemErrorOfAStartAndRollsBack) {
  ManifestSpec spec = CandidateSpec();
  spec.files[1].content = "not a program\n";
  Prepare(spec);
  const std::string outcome = testing::RunInChild([&] {
    testing::UseTestKey();
    try {
      Apply(Request());
    } catch (const SystemError& failure) {
      throw std::runtime_error(std::string("SystemError: ") + failure.what());
    }
  });
  EXPECT_EQ(outcome, "std::exception: SystemError: Could not start '" + install_ + "/Nivalet' in '" +
                         install_ + "': Exec format error");
  EXPECT_EQ(ListDirectory(parent_), (Words{kWorkerName, "game"}));
  EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"), installed_manifest_);
}

TEST_F(WorkerTest, ApplyInProcessRefusesAMalformedRequest) {
  Words words = Request();
  words[3] = "12x";
  EXPECT_EQ(testing::RunInChild([&] { Apply(words); }),
            "ArgumentError: " + std::string(kInvalidUpdateRequestMessage));
  EXPECT_EQ(ListDirectory(parent_), (Words{kStageName, kWorkerName, "game"}));
}

// ---- The worker's waits and its swap, on a clock and file operations of the test

// Apply in this process, with its change of directory taken back after it.
std::string ApplyInProcess(const Words& words, const platform::Clock& clock,
                           platform::FileOperations& files) {
  const platform::Fd directory(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string outcome = testing::Outcome([&] { Apply(words, clock, files); });
  if (fchdir(directory.get()) != 0) ADD_FAILURE() << "cannot return to the working directory";
  return outcome;
}

class WorkerSeams : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    testing::UseTestKey();
    setenv("NIVALET_TEST_MARKS", marks_.c_str(), 1);
  }
};

TEST_F(WorkerSeams, GivesUpOnALauncherThatDoesNotCloseWhenThirtySecondsHavePassedOnItsClock) {
  // The test's parent runs on and counts as earlier than this process.
  const std::string launcher = std::to_string(getppid());
  const auto before = Snapshot(parent_);
  const ManualClock clock;
  FailingFileOperations files;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ApplyInProcess(Request(launcher), clock, files),
            "IoError: " + std::string(kLauncherDidNotCloseMessage));
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Nothing was moved; the stage goes, the installation stands.
  EXPECT_EQ(files.Calls(FileOperation::kExchange), 0);
  EXPECT_EQ(Snapshot(parent_), Without(before, kStageName));
  EXPECT_EQ(LauncherStart(), "(not started)");
}

TEST(WaitForExit, WaitsThirtySecondsOnItsClockAndNoLonger) {
  struct Row {
    std::string label;
    double process_seconds;  // real seconds the process runs
    bool ends_in_time;
  };
  // On a clock ten times as fast: 2 real seconds are 20 on it, 12 are 120.
  const std::vector<Row> rows = {
      {"a process that ends after 20 seconds", 2, true},
      {"a process that runs for 120 seconds", 12, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    HelperProcess process({"/bin/sleep", std::to_string(row.process_seconds)});
    ASSERT_GT(process.pid(), 0);
    const FastClock clock(10);
    if (row.ends_in_time) {
      EXPECT_NO_THROW(WaitForExit(process.pid(), clock));
      EXPECT_GE(clock.Seconds(), 19.0);
      EXPECT_LT(clock.Seconds(), 30.0);
    } else {
      EXPECT_EQ(testing::Outcome([&] { WaitForExit(process.pid(), clock); }),
                "IoError: " + std::string(kLauncherDidNotCloseMessage));
      EXPECT_GE(clock.Seconds(), 30.0);
      EXPECT_LT(clock.Seconds(), 40.0);
      EXPECT_TRUE(process.Running());
    }
  }
}

// Each flush and rename of the swap failing in turn: the installation at I
// is the one that was there and verifies, the stage is gone (an
// installation stands at I), nothing hidden is left, and the failure is the
// one the system raised.
TEST_F(WorkerSeams, AFailingFlushOrRenameOfTheSwapKeepsTheInstallation) {
  struct Row {
    std::string label;
    FileOperation operation;
    int nth;
    int error;
    std::string message;  // "<I>", "<S>", "<P>" and "<B>" stand for the paths
  };
  const std::vector<Row> rows = {
      {"the flush of the stage before the swap", FileOperation::kSyncTree, 1, EIO,
       "IoError: Cannot flush '<S>': Input/output error"},
      {"the exchange", FileOperation::kExchange, 1, EIO,
       "IoError: Cannot exchange with '<I>': Input/output error"},
      {"the exchange, refused as busy 150 times", FileOperation::kExchange, 1, EBUSY,
       "IoError: Cannot exchange with '<I>': Device or resource busy"},
      {"the move of the old installation to its backup name", FileOperation::kRename, 1, EIO,
       "IoError: Cannot rename to '<B>': Input/output error"},
      {"the flush of P after the swap", FileOperation::kSync, 1, ENOSPC,
       "IoError: Cannot flush '<P>': No space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Prepare();
    const auto before = Snapshot(parent_);
    const ManualClock clock;
    FailingFileOperations files(row.operation, row.nth, row.error,
                                row.error == EBUSY ? FailingFileOperations::kAlways : 1);
    std::string message = row.message;
    for (const auto& [mark, path] : std::vector<std::pair<std::string, std::string>>{
             {"<I>", install_}, {"<S>", stage_}, {"<P>", parent_}, {"<B>", backup_}}) {
      if (const std::size_t at = message.find(mark); at != std::string::npos) message.replace(at, mark.size(), path);
    }
    EXPECT_EQ(ApplyInProcess(Request(), clock, files), message);
    EXPECT_EQ(Snapshot(parent_), Without(before, kStageName));
    EXPECT_EQ(Package::VerifyDirectory(install_).Manifest.ReleaseId(), kInstalledRelease);
    EXPECT_EQ(LauncherStart(), "(not started)");
    if (row.error == EBUSY) {
      // Tried kExchangeAttempts times, with a pause after each refusal but the last.
      EXPECT_EQ(files.Calls(FileOperation::kExchange), kExchangeAttempts);
      EXPECT_EQ(clock.Sleeps(), std::vector<platform::Clock::Duration>(
                                    kExchangeAttempts - 1, std::chrono::milliseconds(kExchangePauseMilliseconds)));
    } else {
      EXPECT_TRUE(clock.Sleeps().empty());
    }
  }
}

TEST_F(WorkerSeams, AnExchangeRefusedAsBusyIsTriedAgainAfterAPause) {
  const ManualClock clock;
  FailingFileOperations files(FileOperation::kExchange, 1, EBUSY, 3);
  EXPECT_EQ(ApplyInProcess(Request(), clock, files), "ok");
  EXPECT_EQ(files.Calls(FileOperation::kExchange), 4);
  EXPECT_EQ(clock.Sleeps(), std::vector<platform::Clock::Duration>(
                                3, std::chrono::milliseconds(kExchangePauseMilliseconds)));
  EXPECT_EQ(ListDirectory(parent_), (Words{kWorkerName, "game"}));
  EXPECT_EQ(ReadFile(install_ + "/MANIFEST.json"), candidate_manifest_);
  EXPECT_EQ(AwaitLauncherStart().rfind("cwd=" + install_ + "\nargc=0\n", 0), 0u) << LauncherStart();
}

// The flush after the swap fails and so does the rollback's first rename:
// the candidate, verified, stays at I, the old installation under its
// backup name, and the rollback's failure is what is reported.
TEST_F(WorkerSeams, AFailingRollbackLeavesTheVerifiedCandidateInPlace) {
  const ManualClock clock;
  FailingFileOperations files;
  files.Fail(FileOperation::kSync, 1, EIO).Fail(FileOperation::kRename, 2, EIO);
  EXPECT_EQ(ApplyInProcess(Request(), clock, files),
            "IoError: Cannot rename to '" + stage_ + "': Input/output error");
  EXPECT_EQ(ListDirectory(parent_), (Words{kWorkerName, "game", "game" + kBackupSuffix}));
  EXPECT_EQ(Package::VerifyDirectory(install_).Manifest.ReleaseId(), kCandidateRelease);
  EXPECT_EQ(Package::VerifyDirectory(backup_).Manifest.ReleaseId(), kInstalledRelease);
  EXPECT_EQ(LauncherStart(), "(not started)");
}

TEST(UpdateToken, AcceptsExactlyLowercaseHexWithOneDash) {
  const std::string good = kToken;
  EXPECT_TRUE(IsUpdateToken(good));
  EXPECT_TRUE(IsUpdateToken("0000000000000000-00000000000000000000000000000000"));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty", ""},
      {"one short", good.substr(1)},
      {"one long", good + "a"},
      {"dash moved", good.substr(0, 15) + "-" + good.substr(15, 1) + good.substr(17)},
      {"no dash", good.substr(0, 16) + "a" + good.substr(17)},
      {"uppercase before the dash", "A" + good.substr(1)},
      {"uppercase after the dash", good.substr(0, 48) + "F"},
      {"a letter past f", good.substr(0, 48) + "g"},
      {"a second dash", good.substr(0, 48) + "-"},
      {"a space", " " + good.substr(1)},
  };
  for (const auto& [label, text] : refused) EXPECT_FALSE(IsUpdateToken(text)) << label;
}

TEST(WaitForExit, ReturnsAtOnceForNoProcessOrOneThatHasEnded) {
  EXPECT_NO_THROW(WaitForExit(0));
  EXPECT_NO_THROW(WaitForExit(std::stoi(EndedProcessId())));
  // A child of this process that has ended but is not reaped yet has ended.
  HelperProcess child({"/bin/true"});
  EXPECT_NO_THROW(WaitForExit(child.pid()));
}

TEST(DeleteTemporaryDirectory, RemovesTheTreeButNoLinkedTarget) {
  TempDir temp;
  const std::string outside = temp / "outside";
  WriteFile(outside + "/keep", "kept");
  const std::string tree = temp / "tree";
  WriteFile(tree + "/a/b/file", "x");
  WriteFile(tree + "/top", "y", 0000);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-outside").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/file-link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tree + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0644), 0);
  DeleteTemporaryDirectory(tree);
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(ReadFile(outside + "/keep"), "kept");
}

TEST(DeleteTemporaryDirectory, LeavesWhatIsNoDirectoryOfItsOwn) {
  TempDir temp;
  WriteFile(temp / "target/keep", "kept");
  ASSERT_EQ(symlink((temp / "target").c_str(), (temp / "link").c_str()), 0);
  WriteFile(temp / "file", "a file");
  DeleteTemporaryDirectory(temp / "link");
  DeleteTemporaryDirectory(temp / "link/");
  DeleteTemporaryDirectory(temp / "file");
  DeleteTemporaryDirectory(temp / "missing");
  DeleteTemporaryDirectory(temp / "missing/below");
  DeleteTemporaryDirectory(temp / "file/below");
  DeleteTemporaryDirectory("");
  EXPECT_TRUE(PathExists(temp / "link"));
  EXPECT_EQ(ReadFile(temp / "target/keep"), "kept");
  EXPECT_EQ(ReadFile(temp / "file"), "a file");
}

TEST(DeleteTemporaryDirectory, PassesOverWhatCannotBeRemovedAndRemovesTheRest) {
  TempDir temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0777), 0);
  const std::string tree = temp / "tree";
  WriteFile(tree + "/first/file", "x");
  WriteFile(tree + "/locked/inner/file", "kept");
  WriteFile(tree + "/last/file", "z");
  WriteFile(tree + "/loose", "w");
  for (const char* directory : {"", "/first", "/locked", "/last"}) {
    ASSERT_EQ(chmod((tree + directory).c_str(), 0777), 0);
  }
  // Nobody but root may remove what "locked/inner" holds.
  ASSERT_EQ(chmod((tree + "/locked/inner").c_str(), 0555), 0);
  EXPECT_EQ(testing::RunInChild([&] { DeleteTemporaryDirectory(tree); }, {.unprivileged = true}), "ok");
  EXPECT_EQ(ListDirectory(tree), Words{"locked"});
  EXPECT_EQ(ListDirectory(tree + "/locked"), Words{"inner"});
  EXPECT_EQ(ReadFile(tree + "/locked/inner/file"), "kept");
  chmod((tree + "/locked/inner").c_str(), 0755);
}

TEST(DeleteTemporaryDirectory, RemovesAnyDepthUnderALowDescriptorLimit) {
  TempDir temp;
  const std::string outside = temp / "outside";
  WriteFile(outside + "/keep", "kept");
  // Deeper than the limit has descriptors, with a file and a link beside
  // the way down at every level.
  // Made through descriptors: paths this long take a walk from the root
  // for every name.
  const std::string tree = temp / "tree";
  testing::MakeDirectories(tree);
  int level = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 1100 && level >= 0; ++depth) {
    const int file = openat(level, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
    ASSERT_EQ(symlinkat(outside.c_str(), level, "l"), 0);
    ASSERT_EQ(mkdirat(level, "d", 0755), 0);
    const int next = openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(level);
    level = next;
  }
  ASSERT_GE(level, 0);
  close(level);
  EXPECT_EQ(testing::RunInChild([&] { DeleteTemporaryDirectory(tree); }, {.descriptor_limit = 64}), "ok");
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(ReadFile(outside + "/keep"), "kept");
}

TEST(DeleteTemporaryFile, RemovesAFileOrALinkButNeverATargetOrADirectory) {
  TempDir temp;
  WriteFile(temp / "file", "x");
  WriteFile(temp / "target", "kept");
  ASSERT_EQ(symlink((temp / "target").c_str(), (temp / "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (temp / "dangling").c_str()), 0);
  WriteFile(temp / "directory/inside", "kept");
  ASSERT_EQ(symlink((temp / "directory").c_str(), (temp / "directory-link").c_str()), 0);
  for (const char* name : {"file", "link", "dangling", "directory", "directory-link/", "missing",
                           "missing/below", "file/below"}) {
    DeleteTemporaryFile(temp / name);
  }
  DeleteTemporaryFile("");
  EXPECT_EQ(ListDirectory(temp.path()), (Words{"directory", "directory-link", "target"}));
  EXPECT_EQ(ReadFile(temp / "target"), "kept");
  EXPECT_EQ(ReadFile(temp / "directory/inside"), "kept");
}

}  // namespace
}  // namespace nivalet::SelfUpdate
