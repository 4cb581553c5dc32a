// End-to-end runs of the built launcher on real installations signed by the
// real minisign tool. The launcher runs as the copy "Nivalet" inside the
// installation, so its own installation is the one under test.
#include "launcher/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "support/test_support.h"

namespace nivalet {
namespace {

using testing::ManifestSpec;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteInstallation;

// Forty lowercase hexadecimal digits, the release that the standard installation is expected to
// report.
const std::string kReleaseId = "0123456789abcdef0123456789abcdef01234567";
// The prefix "nivalet-" and 32 lowercase hexadecimal digits, 40 characters in all; the refusal
// cases below depart from this form.
const std::string kToken = "nivalet-0123456789abcdef0123456789abcdef";
const std::string kFakeDialog = NIVALET_SOURCE_DIR "/tests/support/fake_zenity";

// The complete standard error of a failed run. Comparing the whole text also shows that nothing
// else was printed.
std::string Report(const std::string& message) {
  return "Nivalet could not start: " + message +
         "\nRestore the official signed distribution or use --repair.\n";
}

// The dialog program is fixed when the launcher is built, so a test can inspect dialogs only if
// the build names the recording script.
bool BuiltWithFakeDialog() { return std::string(NIVALET_DIALOG_PROGRAM) == kFakeDialog; }

// What the shell game of the standard installation saw.
struct GameRecord {
  std::string cwd;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
};

class ProgramTest : public ::testing::Test {
 protected:
  // Returns the manifest, which a test can hash and compare with the digest handed to the game.
  std::string Install(const ManifestSpec& spec = testing::StandardInstallation()) {
    return WriteInstallation(install_, spec);
  }

  // Runs the installation's own launcher copy with the arguments.
  ProcessResult Launch(const std::vector<std::string>& arguments, RunOptions options = {}) {
    return Run(install_ + "/Nivalet", arguments, std::move(options));
  }

  ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments,
                    RunOptions options = {}) {
    // The program path is the first argument too, as a shell would pass it, so the expected lists
    // in the tests leave it out.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // emplace leaves a value alone that the test has already set under this name.
    options.set_environment.emplace("GAME_RECORD", record_);
    options.set_environment.emplace("NIVALET_FAKE_DIALOG_RECORD", dialog_);
    return RunProgram(argv, options);
  }

  void Damage() {
    // Same length, other content: only the digest can tell.
    std::string game = testing::GameScript();
    // Works on the standard installation only, since it rewrites that game script at "game". Eight
    // bytes replace eight and the mode stays 0755.
    game.replace(game.find("game-ran"), 8, "game-RAN");
    WriteFile(install_ + "/game", game, 0755);
  }

  bool GameRan() const { return testing::PathExists(record_); }

  // Sorts the record's lines by their prefix and ignores others. Arguments keep their order, while
  // the environment becomes a map.
  GameRecord Game() const {
    GameRecord game;
    const std::string text = ReadFile(record_);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline runs to the end of the text; start then lies past the end
      // and the loop stops.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.starts_with("cwd=")) game.cwd = line.substr(4);
      if (line.starts_with("arg=")) game.arguments.push_back(line.substr(4));
      if (line.starts_with("env=")) {
        // The search starts behind the '=' of "env=". For "env=A=b=c" it finds position 5, which
        // gives the name "A" and the value "b=c".
        const std::size_t equals = line.find('=', 4);
        game.environment[line.substr(4, equals - 4)] =
            equals == std::string::npos ? "" : line.substr(equals + 1);
      }
    }
    return game;
  }

  // The dialogs that the launcher started, each as its argument list.
  std::vector<std::vector<std::string>> Dialogs() const {
    // No record file means that no dialog was started, which is an ordinary result and gives an
    // empty list.
    std::vector<std::vector<std::string>> dialogs;
    if (!testing::PathExists(dialog_)) return dialogs;
    const std::string text = ReadFile(dialog_);
    // A dialog text contains newlines itself, so only a NUL followed by a newline ends a record.
    // The explicit length keeps the NUL in the string.
    const std::string end_of_record("\0\n", 2);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(end_of_record, start)) != std::string::npos;
         start = end + 2) {
      std::vector<std::string> arguments;
      const std::string record = text.substr(start, end - start);
      std::size_t piece = 0;
      // NULs part the arguments within a record. For "--error", NUL, "--text=x" the loop takes the
      // first, and the push after it takes the second, which has no NUL left behind it.
      for (std::size_t nul; (nul = record.find('\0', piece)) != std::string::npos; piece = nul + 1) {
        arguments.push_back(record.substr(piece, nul - piece));
      }
      arguments.push_back(record.substr(piece));
      dialogs.push_back(arguments);
    }
    return dialogs;
  }

  // Declared first because members are initialized in this order and the paths below are built
  // from it.
  TempDir temp_;
  // Not const, because one test moves on to a second installation.
  std::string install_ = temp_ / "install";
  const std::string record_ = temp_ / "game-record";
  const std::string dialog_ = temp_ / "dialog-record";
};

TEST_F(ProgramTest, PlainLaunchStartsTheGameWithoutArgumentsInItsFolder) {
  Install();
  const ProcessResult result = Launch({});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Only the game's own line appears: a successful launch adds nothing to either stream.
  EXPECT_EQ(result.out, "game-ran\n");
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(GameRan());
  const GameRecord game = Game();
  EXPECT_EQ(game.cwd, install_);
  EXPECT_TRUE(game.arguments.empty());
}

TEST_F(ProgramTest, DamagedInstallationIsReportedOnStandardErrorAndInTheDialogForAPlainLaunch) {
  Install();
  Damage();
  const ProcessResult launch = Launch({});
  EXPECT_EQ(launch.exit_code, 1);
  EXPECT_EQ(launch.out, "");
  EXPECT_EQ(launch.err, Report("Installed file changed: game"));
  EXPECT_FALSE(GameRan());
  // With another dialog program there is no record to read, so only the streams and the exit code
  // are checked. The dialog text leaves out the "Nivalet could not start: " that standard error
  // carries.
  if (BuiltWithFakeDialog()) {
    const std::vector<std::vector<std::string>> expected = {
        {"--error",
         "--text=Installed file changed: game\n"
         "Restore the official signed distribution or use --repair."}};
    EXPECT_EQ(Dialogs(), expected);
  }

  // The record of the plain launch has to go first, or Dialogs() would return it again for the
  // --verify run.
  std::remove(dialog_.c_str());
  const ProcessResult verify = Launch({"--verify"});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(verify.err, Report("Installed file changed: game"));
  EXPECT_TRUE(Dialogs().empty());
}

// An OpenSSL that offers no algorithm (its configuration asks for a FIPS
// provider that is not there) is reported as the failing call, not as an
// invalid signature that would send the user to a needless repair hunt.
TEST_F(ProgramTest, ABrokenOpenSslIsReportedAsTheCallThatFailed) {
  Install();
  const std::string configuration = temp_ / "openssl.cnf";
  WriteFile(configuration,
            "openssl_conf = openssl_init\n[openssl_init]\nalg_section = algorithms\n"
            "[algorithms]\ndefault_properties = fips=yes\n");
  RunOptions options;
  // The variable is set for the launcher alone, so the test process keeps its working OpenSSL
  // configuration.
  options.set_environment.emplace("OPENSSL_CONF", configuration);
  const ProcessResult result = Launch({"--verify"}, options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, Report("Signature check failed: OpenSSL EVP_DigestInit_ex (BLAKE2b-512)"));
}

TEST_F(ProgramTest, VerifyPrintsTheReleaseAndPlatform) {
  Install();
  const ProcessResult result = Launch({"--verify"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Distribution verified: " + kReleaseId + " (linux-amd64)\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(GameRan());
}

// libcurl and what it pulls in would double a launch's memory; only the
// self-update check may load it. The dynamic loader's own trace shows every
// library a run loads, linked or opened later.
TEST_F(ProgramTest, VerifyLoadsNoHttpsLibrary) {
  Install();
  RunOptions options;
  // The loader writes its trace to standard error, which is why that stream is searched here and
  // not expected to be empty.
  options.set_environment.emplace("LD_DEBUG", "files");
  const ProcessResult result = Launch({"--verify"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // libcrypto must show up, as this proves that the trace was written; without it the missing
  // libcurl would mean nothing.
  EXPECT_NE(result.err.find("file=libcrypto.so.3"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("libcurl"), std::string::npos) << result.err;
}

TEST_F(ProgramTest, LinesOutsideTheTableAreRefusedOnlyAfterVerification) {
  Install();
  // Several lines are one step away from an accepted form: a profile name of 81 characters where
  // 80 pass, a name with a dot, an empty name, --report without its path. The single empty
  // argument is not the same as no arguments.
  const std::vector<std::vector<std::string>> refused = {
      {"--bogus"},
      {"--verify", "extra"},
      {"--install-desktop-entry", "extra"},
      {"--repair", "release.zip", "--destination"},
      {"--repair", "release.zip", "--target", "out"},
      {"--repair", "release.zip", "--destination", "out", "extra"},
      {"--verify-directory"},
      {"--prepare-launch-directory", "a", "b"},
      {"--headless", "--", "--profile", std::string(81, 'p'), "--profile-catalogs-tests"},
      {"--headless", "--", "--profile", "a.b", "--profile-catalogs-tests"},
      {"--headless", "--", "--profile", "", "--profile-catalogs-tests"},
      {"--headless", "--", "--package-smoke", "--require-export", "--report"},
      {""},
  };
  for (const std::vector<std::string>& arguments : refused) {
    const ProcessResult result = Launch(arguments);
    EXPECT_EQ(result.exit_code, 1) << arguments[0];
    EXPECT_EQ(result.out, "") << arguments[0];
    EXPECT_EQ(result.err, Report("Unsupported launcher arguments")) << arguments[0];
  }
  EXPECT_FALSE(GameRan());
  // No dialog appears although the runs fail, since each of them was started with arguments.
  EXPECT_TRUE(Dialogs().empty());

  // With both faults present, the changed file is reported and not the bad arguments, so
  // verification comes first.
  Damage();
  const ProcessResult damaged = Launch({"--verify", "extra"});
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(damaged.err, Report("Installed file changed: game"));
}

TEST_F(ProgramTest, EngineVectorsReachTheGameWordForWord) {
  Install();
  // The two profile names mark the limits: 80 characters is the longest that passes, and letters
  // of both cases, digits, '_' and '-' are allowed.
  const std::vector<std::vector<std::string>> vectors = {
      {"--headless", "--", "--package-smoke", "--require-export"},
      {"--headless", "--", "--package-smoke", "--require-export", "--report", temp_ / "r.json"},
      {"--headless", "--", "--public-session-smoke"},
      {"--headless", "--", "--profile", std::string(80, 'p'), "--profile-catalogs-tests"},
      {"--headless", "--", "--profile", "Catalog_tests-1", "--profile-catalogs-tests"},
  };
  for (const std::vector<std::string>& arguments : vectors) {
    // A record left by the previous vector would make GameRan() true even if this launch started
    // nothing.
    std::remove(record_.c_str());
    const ProcessResult result = Launch(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(GameRan()) << arguments.size();
    // The comparison covers "--headless" and "--" as well, so the launcher may neither add, drop
    // nor reorder a word.
    EXPECT_EQ(Game().arguments, arguments);
  }
}

TEST_F(ProgramTest, GameEnvironmentIsCleanedAndCarriesTheVerifiedManifest) {
  const std::string manifest = Install();
  RunOptions options;
  // The lowercase ld_library_path shows that names are matched without regard to case, and
  // MY_LD_PATH that LD_ counts only at the beginning. Run adds the two record variables to this
  // map later.
  options.set_environment = {
      {"LD_PRELOAD", ""},             // empty, so that it cannot affect the launcher itself
      {"ld_library_path", "/nowhere"},
      {"GODOT_PATH", "/x"},
      {"MONO_PATH", "/x"},
      {"DOTNET_ROOT", "/x"},
      {"MY_LD_PATH", "/kept"},
      {"NIVALET_RELEASE_ID", "stale"},
      {"NIVALET_RELEASE_IDX", "stale"},
      {"NIVALET_MANIFEST_SHA256", "stale"},
  };
  const ProcessResult result = Launch({}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::map<std::string, std::string> environment = Game().environment;
  for (const char* removed : {"LD_PRELOAD", "ld_library_path", "GODOT_PATH", "MONO_PATH",
                              "DOTNET_ROOT", "NIVALET_RELEASE_IDX"}) {
    // count also finds a variable with an empty value, so LD_PRELOAD has to be gone and not merely
    // empty.
    EXPECT_EQ(environment.count(removed), 0u) << removed;
  }
  EXPECT_EQ(environment.at("MY_LD_PATH"), "/kept");
  // The inherited "stale" is replaced, so the game cannot be given a release id by the caller's
  // environment.
  EXPECT_EQ(environment.at("NIVALET_RELEASE_ID"), kReleaseId);
  EXPECT_EQ(environment.at("NIVALET_MANIFEST_SHA256"), testing::Sha256Hex(manifest));
  EXPECT_EQ(environment.at("GAME_RECORD"), record_);
}

TEST_F(ProgramTest, EntrypointInASubfolderRunsInThatFolder) {
  ManifestSpec spec = testing::StandardInstallation();
  // The first file is the game script. Its path and the entrypoint are changed together, so that
  // the entrypoint still names a listed file.
  spec.files[0].path = "bin/x86_64/game";
  spec.entrypoint = "bin/x86_64/game";
  Install(spec);
  const ProcessResult result = Launch({});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(GameRan());
  // The game starts in the folder of its entrypoint, which here is not the root of the
  // installation.
  EXPECT_EQ(Game().cwd, install_ + "/bin/x86_64");
}

TEST_F(ProgramTest, GameExitCodeBecomesTheLaunchersAndASignalGives128Plus) {
  Install();
  for (const auto& [game_exit, launcher_exit] :
       std::vector<std::pair<std::string, int>>{{"0", 0}, {"3", 3}, {"5", 5}, {"255", 255}}) {
    RunOptions options;
    // The shell game ends with the code named in this variable.
    options.set_environment["GAME_EXIT"] = game_exit;
    EXPECT_EQ(Launch({}, options).exit_code, launcher_exit) << game_exit;
  }

  ManifestSpec spec = testing::StandardInstallation();
  // "exit 0" is reached only if the signal does not end the script. SIGTERM is 15, so the launcher
  // is expected to return 128 + 15 = 143.
  spec.files[0].content = "#!/bin/sh\nkill -TERM $$\nexit 0\n";
  TempDir other;
  const ProcessResult result = [&] {
    // Install and Launch both read install_, so it must be changed before either is called. The
    // new directory keeps files of the first installation out of this one.
    install_ = other / "install";
    Install(spec);
    return Launch({});
  }();
  EXPECT_EQ(result.exit_code, 143) << result.err;
  // A game ended by a signal did start, so no launcher failure is reported.
  EXPECT_EQ(result.err, "");
}

TEST_F(ProgramTest, AGameThatCannotStartIsReportedWithTheSystemsReason) {
  ManifestSpec spec = testing::StandardInstallation();
  // Executable, but neither a binary nor a script: only a shell would run it.
  spec.files[0].content = "echo started through a shell\n";
  // The odd content is signed like any other, so verification passes and the failure comes from
  // starting the game.
  Install(spec);
  const ProcessResult result = Launch({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, Report("Could not start '" + install_ + "/game' in '" + install_ +
                               "': Exec format error"));
}

TEST_F(ProgramTest, LauncherReachedThroughASymbolicLinkServesTheRealInstallation) {
  Install();
  TempDir elsewhere;
  const std::string link = elsewhere / "launch";
  // The link lies outside the installation, with no manifest beside it, so the run succeeds only
  // if the launcher looks next to its resolved path.
  ASSERT_EQ(symlink((install_ + "/Nivalet").c_str(), link.c_str()), 0);

  const ProcessResult verify = Run(link, {"--verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(verify.out, "Distribution verified: " + kReleaseId + " (linux-amd64)\n");

  const ProcessResult launch = Run(link, {});
  EXPECT_EQ(launch.exit_code, 0) << launch.err;
  ASSERT_TRUE(GameRan());
  EXPECT_EQ(Game().cwd, install_);
}

TEST_F(ProgramTest, SignedManifestWithAMissingKeyOrAWrongNumberIsRefusedLikeAnyOther) {
  // Base text for the variants below, each of which changes a single spot and leaves the rest
  // valid.
  const std::string good = testing::ManifestJson(testing::StandardInstallation());
  // Replaces the first occurrence in a fresh copy. If the searched text is absent, the failed
  // expectation names it and replace then throws, so a variant cannot silently equal the good
  // manifest.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // 4294967296 is 2 to the power of 32 and its low 32 bits are zero: cut to 32 bits, it would pass
  // as the valid value 0.
  const std::string manifests[] = {
      replaced("\"self_contained_dotnet\":true,", ""),           // a required key absent
      replaced("\"executable\":true", "\"executable_\":true"),   // one in a file object
      replaced("\"format\":2,", "\"format\":2.0,"),              // not an integer
      replaced("\"launcher_handoff\":0,", "\"launcher_handoff\":4294967296,"),  // too wide
  };
  for (const std::string& manifest : manifests) {
    Install();
    WriteFile(install_ + "/MANIFEST.json", manifest);
    // The signature is made over the changed text, so it matches and the refusal has to come from
    // reading the content.
    WriteFile(install_ + "/MANIFEST.json.minisig", testing::Sign(manifest));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--verify"}}) {
      std::remove(dialog_.c_str());
      const ProcessResult result = Launch(arguments);
      EXPECT_EQ(result.exit_code, 1) << manifest;
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(result.err.starts_with("Nivalet could not start: ")) << result.err;
      EXPECT_TRUE(
          result.err.ends_with("\nRestore the official signed distribution or use --repair.\n"))
          << result.err;
      // One newline ends the message and one ends the advice, so the unspecified message in
      // between must fit on a single line.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
      if (BuiltWithFakeDialog()) {
        // Of the two runs, only the one without arguments shows a dialog.
        EXPECT_EQ(Dialogs().size(), arguments.empty() ? 1u : 0u);
      }
    }
    EXPECT_FALSE(GameRan());
  }
}

// Adds two further installations that differ in launcher_handoff alone, 1 and 0. A refusal of the
// second can then be put down to that value.
class HandoffTest : public ProgramTest {
 protected:
  // The standard installation is written too, because one test runs the launcher from it while
  // naming another directory.
  void SetUp() override {
    Install();
    ManifestSpec spec = testing::StandardInstallation();
    spec.launcher_handoff = 1;
    WriteInstallation(handoff_, spec);
    spec.launcher_handoff = 0;
    WriteInstallation(no_handoff_, spec);
  }

  RunOptions WithInput(const std::string& input) {
    RunOptions options;
    options.standard_input = input;
    return options;
  }

  // The base class is constructed first, so temp_ already exists when these paths are built.
  const std::string handoff_ = temp_ / "handoff";
  const std::string no_handoff_ = temp_ / "no-handoff";
};

TEST_F(HandoffTest, VerifyDirectoryChecksTheNamedDirectoryOnly) {
  // The launcher from the build tree has no installation of its own: the
  // hand-off commands must not look for one.
  const ProcessResult accepted = Run(testing::LauncherBinary(), {"--verify-directory", handoff_});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "");
  EXPECT_EQ(accepted.err, "");

  // This installation is intact and properly signed; launcher_handoff being 0 is the one ground
  // for refusing it.
  const ProcessResult refused = Run(testing::LauncherBinary(), {"--verify-directory", no_handoff_});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, Report("Distribution does not support launcher handoff"));

  // The directory passed a moment ago, so the added file that its manifest does not list is what
  // makes it fail.
  WriteFile(handoff_ + "/stray", "x");
  const ProcessResult damaged = Run(testing::LauncherBinary(), {"--verify-directory", handoff_});
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(damaged.err, Report("Unexpected installed file: stray"));
}

TEST_F(HandoffTest, PrepareLaunchDirectoryPrintsReadyAndStartsTheGameWithTheToken) {
  // The token line may end in either newline style, in a lone carriage return, or simply with the
  // end of the input.
  for (const char* line_end : {"\n", "\r\n", "\r", ""}) {
    std::remove(record_.c_str());
    const ProcessResult result =
        Run(testing::LauncherBinary(), {"--prepare-launch-directory", handoff_},
            WithInput(kToken + line_end));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The order matters: the caller waits for READY before it sends the token, and the game writes
    // to the same stream afterwards.
    EXPECT_EQ(result.out, "READY\ngame-ran\n");
    ASSERT_TRUE(GameRan());
    const GameRecord game = Game();
    EXPECT_EQ(game.arguments, (std::vector<std::string>{"--", "--launcher-pipe", kToken}));
    EXPECT_EQ(game.cwd, handoff_);
    EXPECT_EQ(game.environment.at("NIVALET_MANIFEST_SHA256"),
              testing::Sha256Hex(ReadFile(handoff_ + "/MANIFEST.json")));
  }
}

TEST_F(HandoffTest, PrepareLaunchDirectoryTakesARelativeDirectoryFromTheWorkingDirectory) {
  RunOptions options = WithInput(kToken + "\n");
  // "handoff" means handoff_ only from here. Taken from the folder of the running launcher, which
  // is install_, it would name nothing.
  options.working_directory = temp_.path();
  const ProcessResult result = Launch({"--prepare-launch-directory", "handoff"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(GameRan());
  EXPECT_EQ(Game().cwd, handoff_);
}

// A launcher run that the test talks to while it runs: its standard input
// stays open until the test closes it, its standard output is read line by
// line, so the test can act between "READY" and the token.
class Conversation {
 public:
  // Starts the launcher by hand, with a pipe on each standard stream, and keeps the opposite ends
  // in the object.
  Conversation(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
               const std::string& working_directory) {
    int in[2], out[2], err[2];
    // Close-on-exec removes the original descriptors in the launcher, while the copies made by
    // dup2 stay open. Otherwise the launcher would hold a write end of its own input and never see
    // that input end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // A variable that is about to be set is left out here, so the launcher does not receive two
      // entries of the same name. The name is the text before the first '='.
      if (!set.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(working_directory.c_str()) != 0) _exit(127);
      std::vector<char*> args, env;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
      // execve finds the end of both lists by a null pointer.
      args.push_back(nullptr);
      env.push_back(nullptr);
      // No PATH search takes place, and a relative program would be looked up after the chdir
      // above.
      execve(args[0], args.data(), env.data());
      // Reached only if execve fails. _exit leaves without running the exit handlers of the test
      // process, of which this child is a copy.
      _exit(127);
    }
    // The parent gives up the launcher's ends. With a write end still open here, reading the
    // output to its end would never finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
  }
  // The input is closed before the wait, so a launcher still waiting for its token sees the end
  // and can exit. After Finish there is no process left to wait for.
  ~Conversation() {
    if (input_ >= 0) close(input_);
    close(output_);
    close(error_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // The next line of standard output with its "\n"; what is left at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    // Reads one byte at a time, so nothing behind the newline is taken from the pipe and nothing
    // needs to be kept for the next call.
    while (read(output_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  void Write(const std::string& text) {
    EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    close(input_);
    // Marks the descriptor as closed; the destructor would otherwise close the same number again,
    // which may belong to another file by then.
    input_ = -1;
  }
  // Waits for the launcher's end, standard input still open unless closed.
  ProcessResult Finish() {
    ProcessResult result;
    // Collects only what ReadLine has not already returned. An empty line text means the end, as a
    // blank line still has its newline. Reading comes before waitpid, so the launcher cannot be
    // stuck on a full pipe while the test waits for its exit.
    for (std::string line; !(line = ReadLine()).empty();) result.out += line;
    char buffer[4096];
    for (ssize_t n; (n = read(error_, buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    // Tells the destructor that the process has been collected.
    pid_ = -1;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
};

// A tree beside the one that is checked, holding a game that no manifest
// vouches for; the kernel reaches it through "link/../handoff" once the link
// points into "elsewhere".
class SpelledHandoffTest : public HandoffTest {
 protected:
  // ".." behind a link means the parent of the link's target. Through "elsewhere/inner" it is
  // "elsewhere", with the unsigned game in "handoff"; through "sibling" it is the temporary
  // directory, with the signed one.
  void SetUp() override {
    HandoffTest::SetUp();
    testing::MakeDirectories(temp_ / "elsewhere/inner");
    testing::MakeDirectories(temp_ / "sibling");
    // Leaves its mark both on standard output and in the record, so a start of the wrong game
    // cannot go unnoticed.
    WriteFile(temp_ / "elsewhere/handoff/game",
              "#!/bin/sh\necho unsigned-ran\necho unsigned > \"$GAME_RECORD\"\n", 0755);
  }
  // symlink cannot replace an existing name, so a new link is made beside the old one and renamed
  // over it. The rename is a single step, and the launcher never finds the link missing.
  void PointLinkTo(const std::string& target) {
    const std::string fresh = temp_ / "link.new";
    ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), (temp_ / "link").c_str()), 0);
  }
  std::map<std::string, std::string> Environment() const {
    return {{"GAME_RECORD", record_}, {"NIVALET_FAKE_DIALOG_RECORD", dialog_}};
  }
};

TEST_F(SpelledHandoffTest, ASpellingThatTheKernelResolvesElsewhereIsRefused) {
  PointLinkTo(temp_ / "elsewhere/inner");
  RunOptions in_temp = WithInput(kToken + "\n");
  in_temp.working_directory = temp_.path();
  for (const char* command : {"--verify-directory", "--prepare-launch-directory"}) {
    // By its text alone the path is the signed "handoff", and the kernel reaches
    // "elsewhere/handoff". The relative and the absolute spelling must both be refused.
    for (const std::string& spelled : {std::string("link/../handoff"), temp_ / "link/../handoff"}) {
      const ProcessResult result = Run(testing::LauncherBinary(), {command, spelled}, in_temp);
      EXPECT_EQ(result.exit_code, 1) << command << " " << spelled;
      // Not even READY is printed, so the refusal comes before a caller would send its token.
      EXPECT_EQ(result.out, "") << command << " " << spelled;
      EXPECT_EQ(result.err, Report("Directory must be real")) << command << " " << spelled;
    }
  }
  EXPECT_FALSE(GameRan());

  // A ".." that the kernel takes to the same place as the text is ordinary.
  PointLinkTo("sibling");
  for (const char* command : {"--verify-directory", "--prepare-launch-directory"}) {
    std::remove(record_.c_str());
    const ProcessResult result = Run(testing::LauncherBinary(), {command, "link/../handoff"}, in_temp);
    EXPECT_EQ(result.exit_code, 0) << command << result.err;
    // --verify-directory only checks, so of the two commands just the second leaves a record.
    EXPECT_EQ(GameRan(), std::string(command) == "--prepare-launch-directory");
  }
  // The game is started under the plain path, without the link in it.
  EXPECT_EQ(Game().cwd, handoff_);
}

TEST_F(SpelledHandoffTest, TheGameStartsFromTheDirectoryThatWasVerified) {
  // The spelling is checked and verified while the link leads beside the
  // installation; while the launcher waits for the token it is turned to
  // where "link/../handoff" means the unsigned tree.
  PointLinkTo("sibling");
  Conversation launcher({testing::LauncherBinary(), "--prepare-launch-directory", "link/../handoff"},
                        Environment(), temp_.path());
  // READY is the signal to act: the directory has been verified, and the launcher now waits for
  // input. Turning the link any earlier would lead to the refusal tested above.
  ASSERT_EQ(launcher.ReadLine(), "READY\n");
  PointLinkTo(temp_ / "elsewhere/inner");
  launcher.Write(kToken + "\n");
  launcher.CloseInput();
  const ProcessResult result = launcher.Finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // READY is missing here because ReadLine has already taken it. The unsigned game would have
  // printed "unsigned-ran".
  EXPECT_EQ(result.out, "game-ran\n");
  ASSERT_TRUE(GameRan());
  const GameRecord game = Game();
  EXPECT_EQ(game.cwd, handoff_);
  EXPECT_EQ(game.arguments, (std::vector<std::string>{"--", "--launcher-pipe", kToken}));
}

TEST_F(HandoffTest, TheGameReadsItsStandardInputFromJustAfterTheTokenLine) {
  // A game that keeps what it reads.
  ManifestSpec spec = testing::StandardInstallation();
  spec.launcher_handoff = 1;
  // cat copies standard input to the record until it ends, so the record shows exactly which bytes
  // the launcher left for the game.
  spec.files[0].content = "#!/bin/sh\necho game-started\ncat > \"$GAME_RECORD\"\n";
  const std::string reader = temp_ / "reader";
  WriteInstallation(reader, spec);
  for (const char* line_end : {"\n", "\r\n", "\r"}) {
    std::remove(record_.c_str());
    // Token and game input arrive together. If the launcher read ahead past the line end, those
    // bytes would be lost to the game.
    const ProcessResult result = Run(testing::LauncherBinary(), {"--prepare-launch-directory", reader},
                                     WithInput(kToken + line_end + "first\nsecond\n"));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Both bytes of "\r\n" belong to the token line, so no stray newline may come before "first".
    // The digest stands in for the line end in the message, where the characters themselves could
    // not be seen.
    EXPECT_EQ(ReadFile(record_), "first\nsecond\n") << testing::Sha256Hex(line_end);
  }

  // A caller that sends "token\r" and keeps its end open is not waited for:
  // the game starts, and what the caller sends next is the game's.
  std::remove(record_.c_str());
  Conversation launcher({testing::LauncherBinary(), "--prepare-launch-directory", reader},
                        {{"GAME_RECORD", record_}}, temp_.path());
  ASSERT_EQ(launcher.ReadLine(), "READY\n");
  launcher.Write(kToken + "\r");
  // Once the game has printed this, the launcher has finished reading the token, so the newline
  // sent next can no longer be taken for the second half of "\r\n".
  ASSERT_EQ(launcher.ReadLine(), "game-started\n");
  launcher.Write("\nlater\n");
  // cat ends only when its input does, so Finish would otherwise wait forever.
  launcher.CloseInput();
  const ProcessResult held = launcher.Finish();
  EXPECT_EQ(held.exit_code, 0) << held.err;
  EXPECT_EQ(ReadFile(record_), "\nlater\n");
}

TEST_F(HandoffTest, PrepareLaunchDirectoryRefusesAMissingOrMalformedToken) {
  struct Case {
    std::optional<std::string> input;
    std::string message;
  };
  // No input at all is a missing token, while an empty line is an invalid one. The others are off
  // by capitals, by a trailing space, and by one character, 39 in place of 40.
  const Case cases[] = {
      {"", "Missing launcher pipe"},
      {std::nullopt, "Missing launcher pipe"},  // /dev/null
      {"\n", "Invalid launcher pipe"},
      {"nivalet-0123456789ABCDEF0123456789ABCDEF\r\n", "Invalid launcher pipe"},
      {kToken + " \n", "Invalid launcher pipe"},
      {kToken.substr(0, 39) + "\n", "Invalid launcher pipe"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.standard_input = c.input;
    const ProcessResult result =
        Run(testing::LauncherBinary(), {"--prepare-launch-directory", handoff_}, options);
    EXPECT_EQ(result.exit_code, 1);
    // READY is printed before the token is read, so it appears even when the token is then
    // refused.
    EXPECT_EQ(result.out, "READY\n");
    EXPECT_EQ(result.err, Report(c.message));
  }
  EXPECT_FALSE(GameRan());

  const ProcessResult no_handoff = Run(testing::LauncherBinary(),
                                       {"--prepare-launch-directory", no_handoff_},
                                       WithInput(kToken + "\n"));
  EXPECT_EQ(no_handoff.exit_code, 1);
  // Here the directory itself is unfit, and the run ends before READY although the token is good.
  EXPECT_EQ(no_handoff.out, "");
  EXPECT_EQ(no_handoff.err, Report("Distribution does not support launcher handoff"));
  EXPECT_FALSE(GameRan());
}

TEST_F(ProgramTest, RepairAndGameUpdateAreServedWithoutVerifyingTheRunningInstallation) {
  // The launcher of the build tree has no installation of its own, so any
  // verification of it would fail before the command.
  WriteInstallation(temp_ / "tree/release", testing::StandardInstallation());
  RunOptions in_tree;
  // zip stores names relative to this directory, so the entries begin with "release/".
  in_tree.working_directory = temp_ / "tree";
  ASSERT_EQ(RunProgram({"/usr/bin/zip", "-q", "-r", "-D", temp_ / "release.zip", "release"}, in_tree)
                .exit_code,
            0);
  const ProcessResult repair = Run(testing::LauncherBinary(),
                                   {"--repair", temp_ / "release.zip", "--destination", temp_ / "repaired"});
  EXPECT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(repair.out, "Verified installation created.\n");
  // The new installation is checked by its own launcher copy, which must therefore have arrived
  // intact and executable.
  const ProcessResult verify = Run(temp_ / "repaired/Nivalet", {"--verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;

  const ProcessResult plan = Run(testing::LauncherBinary(), {"--update-plan"});
  EXPECT_EQ(plan.exit_code, 1);
  EXPECT_EQ(plan.out, "");
  // The message is that of the update command and not "Unsupported launcher arguments", so the
  // word was recognized and only its arguments are missing.
  EXPECT_EQ(plan.err, Report("Invalid update arguments"));
}

TEST_F(ProgramTest, InstallDesktopEntryNamesTheEntryByHandoff) {
  for (int handoff : {0, 1}) {
    ManifestSpec spec = testing::StandardInstallation();
    spec.launcher_handoff = handoff;
    Install(spec);
    RunOptions options;
    // Keeps the entry within the temporary directory and away from the applications of the user
    // who runs the tests.
    options.set_environment["XDG_DATA_HOME"] = temp_ / "data";
    const ProcessResult result = Launch({"--install-desktop-entry"}, options);
    const std::string name = handoff == 1 ? "Nivalet" : "Nivalet Launcher";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "Desktop entry installed: " + (temp_ / "data/applications/") + name + ".desktop\n");
  }
}

TEST_F(ProgramTest, InstallDesktopEntryNeverWritesIntoTheInstallation) {
  Install();
  // Taken before the first run and compared after each case, so that even a refused run may not
  // leave a file or folder behind.
  const std::vector<std::string> installed = testing::ListDirectory(install_);
  testing::MakeDirectories(temp_ / "home");
  ASSERT_EQ(symlink(install_.c_str(), (temp_ / "install-link").c_str()), 0);
  struct Case {
    std::string label;
    std::map<std::string, std::string> set;
    std::string written;  // empty: refused
  };
  const std::string missing_home = temp_ / "no-home";
  // The last case guards against comparing mere text: "install-data" begins with "install" but is
  // a directory beside it, so it must be accepted.
  const Case cases[] = {
      // A missing home makes the data home relative: run from inside the
      // installation, it would land there.
      {"home missing", {{"HOME", missing_home}}, ""},
      {"home is the installation", {{"HOME", install_}}, ""},
      {"data home inside", {{"XDG_DATA_HOME", install_ + "/share"}}, ""},
      {"data home through a link", {{"XDG_DATA_HOME", temp_ / "install-link/share"}}, ""},
      {"data home through a new directory and ..", {{"XDG_DATA_HOME", temp_ / "new/../install/share"}}, ""},
      {"home elsewhere", {{"HOME", temp_ / "home"}},
       temp_ / "home/.local/share/applications/Nivalet Launcher.desktop"},
      {"data home beside, sharing the name's beginning", {{"XDG_DATA_HOME", install_ + "-data"}},
       install_ + "-data/applications/Nivalet Launcher.desktop"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    // Being inside the installation is what turns a relative data home into a path within it.
    options.working_directory = install_;
    options.set_environment = c.set;
    // A value inherited from the user's session would take the place of the HOME that a case sets.
    if (!c.set.contains("XDG_DATA_HOME")) options.unset_environment.push_back("XDG_DATA_HOME");
    const ProcessResult result = Launch({"--install-desktop-entry"}, options);
    if (c.written.empty()) {
      EXPECT_EQ(result.exit_code, 1) << c.label;
      EXPECT_EQ(result.out, "") << c.label;
      EXPECT_EQ(result.err, Report("The desktop entry would be written inside the installation."))
          << c.label;
    } else {
      EXPECT_EQ(result.exit_code, 0) << c.label << result.err;
      EXPECT_EQ(result.out, "Desktop entry installed: " + c.written + "\n") << c.label;
      EXPECT_TRUE(testing::PathExists(c.written)) << c.label;
    }
    EXPECT_EQ(testing::ListDirectory(install_), installed) << c.label;
  }
  // The path "new/../install/share" has to be judged without creating "new" on the way.
  EXPECT_FALSE(testing::PathExists(temp_ / "new"));
  // An unlisted file would make verification fail, so success confirms that the installation is
  // still as it was signed.
  EXPECT_EQ(Launch({"--verify"}).exit_code, 0);
}

TEST_F(ProgramTest, FailingUpdateWorkerShowsTheUpdateFailureInItsLanguage) {
  if (!BuiltWithFakeDialog()) GTEST_SKIP() << "built without the stand-in dialog program";
  Install();
  struct Case {
    std::string language;
    std::string text;
  };
  // Only the exact lowercase "es" selects Spanish; "ES" gets the English text.
  const Case cases[] = {
      {"es", "No se pudo completar la actualización. Vuelve a abrir Nivalet para reintentar."},
      {"en", "The update could not be completed. Open Nivalet to try again."},
      {"ES", "The update could not be completed. Open Nivalet to try again."},
  };
  for (const Case& c : cases) {
    std::remove(dialog_.c_str());
    // The last argument is the language. The worker fails on these arguments, which is enough to
    // reach the dialog.
    const ProcessResult result =
        Launch({"--self-update-apply", temp_ / "install", "x", "bogus", "0", "42", c.language});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("Nivalet could not start: ")) << result.err;
    EXPECT_TRUE(
        result.err.ends_with("\nRestore the official signed distribution or use --repair.\n"));
    // The dialog shows just the short text in the chosen language, while the cause stays on
    // standard error in the usual frame.
    const std::vector<std::vector<std::string>> expected = {{"--error", "--text=" + c.text}};
    EXPECT_EQ(Dialogs(), expected) << c.language;
  }

  std::remove(dialog_.c_str());
  // Without the last two arguments the run fails as well, but no dialog is shown.
  const ProcessResult short_form = Launch({"--self-update-apply", temp_ / "install", "x", "bogus", "0"});
  EXPECT_EQ(short_form.exit_code, 1);
  EXPECT_TRUE(Dialogs().empty());
}

#if !NIVALET_SELF_UPDATE
TEST_F(ProgramTest, OfflineSelfUpdateCheckVerifiesAndIsAlwaysCurrent) {
  ManifestSpec spec = testing::StandardInstallation();
  spec.launcher_sequence = 5;
  Install(spec);
  // The number may carry a plus sign and surrounding spaces, and an unknown language such as "xx"
  // is accepted.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--self-update-check"},
        std::vector<std::string>{"--self-update-check", "42", "es"},
        std::vector<std::string>{"--self-update-check", " +42 ", "xx"}}) {
    const ProcessResult result = Launch(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "CURRENT\n");
  }

  // The answer still depends on verification: a changed file is reported and CURRENT is not
  // printed. The damage is also needed for the last part of the test.
  Damage();
  const ProcessResult damaged = Launch({"--self-update-check", "42", "es"});
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(damaged.err, Report("Installed file changed: game"));

  // The form is judged before anything is verified.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--self-update-check", "42"},
        std::vector<std::string>{"--self-update-check", "0", "en"},
        std::vector<std::string>{"--self-update-check", "-5", "en"},
        std::vector<std::string>{"--self-update-check", "2147483648", "en"},
        std::vector<std::string>{"--self-update-check", "42", "es", "x"}}) {
    const ProcessResult result = Launch(arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // The game file is still damaged here, so getting this message shows that the arguments were
    // judged first. 2147483648 is one more than a signed 32-bit number can hold, and zero and
    // negative numbers are refused too.
    EXPECT_EQ(result.err, Report("Invalid launcher update request"));
  }
}
#endif

}  // namespace
}  // namespace nivalet
