// The update worker end to end: a copy of the built launcher, placed beside
// an installation as the staging launcher leaves it, swaps in a staged
// candidate whose own "Nivalet" is a shell script that records its start.
#include "selfupdate/worker.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "support/child_process.h"
#include "support/test_support.h"

extern char** environ;

namespace nivalet::SelfUpdate {
namespace {

using testing::FileSpec;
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

// The id of a process that has ended and been reaped.
std::string EndedProcessId() {
  HelperProcess process({"/bin/true"});
  const pid_t pid = process.pid();
  while (process.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::to_string(pid);
}

// Public, so that the rows of a table can arrange a case on the fixture.
class WorkerTest : public ::testing::Test {
 public:
  void SetUp() override { Prepare(); }

  // A fresh P holding I (installed, sequence 3), S (the candidate) and the
  // worker copy, mode 0700, as the staging launcher leaves them.
  void Prepare(const ManifestSpec& candidate = CandidateSpec()) {
    temp_ = std::make_unique<TempDir>();
    parent_ = RealPath(temp_->path()) + "/games";
    install_ = parent_ + "/game";
    stage_ = parent_ + "/" + kStageName;
    worker_ = parent_ + "/" + kWorkerName;
    backup_ = install_ + kBackupSuffix;
    marks_ = RealPath(temp_->path()) + "/marks";
    dialog_ = RealPath(temp_->path()) + "/dialog-record";
    MakeDirectories(marks_);
    installed_manifest_ = testing::WriteInstallation(install_, InstalledSpec());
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

TEST_F(WorkerTest, AFileAtTheBackupNameFailsEveryRenameForThirtySeconds) {
  WriteFile(backup_, "not a directory");
  const auto before = Snapshot(parent_);
  ExpectFailure(RunWorker(Request()), "Cannot rename to '" + backup_ + "': File exists");
  EXPECT_EQ(Snapshot(parent_), Without(Without(before, kStageName), kWorkerName));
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
