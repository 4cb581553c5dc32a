/*
 * Runs Stage against a real local HTTPS server and judges it from outside: by the failure text,
 * the lines on standard output, the files left beside the installation and the arguments that the
 * started worker records. A test builds a channel from raw JSON members, publishes it with its
 * signature and an archive, and then calls RunStage, which captures the output and waits for the
 * worker after a success. The routes must be set before each run, and a test that replaces the
 * archive or the server must do so before it builds the channel or the settings from them.
 * Deadline tests run the same steps on a faster clock, and the last test runs the built launcher
 * as a separate process.
 */
#include "selfupdate/launcher_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/https_client.h"
#include "selfupdate/worker.h"
#include "support/fake_clock.h"
#include "support/https_server.h"
#include "support/test_support.h"
#include "verification/tree_verification.h"

namespace nivalet::SelfUpdate {
namespace {

using nivalet::testing::FastClock;
using nivalet::testing::HttpsRoute;
using nivalet::testing::HttpsServer;
using nivalet::testing::ListDirectory;
using nivalet::testing::ManifestSpec;
using nivalet::testing::PathExists;
using nivalet::testing::ProcessResult;
using nivalet::testing::ReadFile;
using nivalet::testing::RunOptions;
using nivalet::testing::RunProgram;
using nivalet::testing::TempDir;
using nivalet::testing::WriteFile;
using nivalet::testing::WriteInstallation;

constexpr const char* kChannelPath = "/launcher/channels/linux-amd64.json";
constexpr const char* kSignaturePath = "/launcher/channels/linux-amd64.json.minisig";
constexpr const char* kArchivePath = "/launcher/archives/Release.zip";
// Both ids are 40 characters of lower-case hex, and they differ from each other, so a test can
// tell from the manifest alone which release a directory holds.
const std::string kInstalledReleaseId = "0123456789abcdef0123456789abcdef01234567";
const std::string kNewReleaseId = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kPackage = "Nivalet Test Game";

// The failure's kind and message, or "ok".
std::string Describe(const std::function<void()>& body) {
  // The first matching handler wins, so a type that derives from another one in this list must
  // stand above it, and std::exception must stay last. A new error type that is not listed is
  // reported as "other: ...".
  try {
    body();
    return "ok";
  } catch (const MissingKeyError& e) {
    return std::string("MissingKeyError: ") + e.what();
  } catch (const FormatError& e) {
    return std::string("FormatError: ") + e.what();
  } catch (const InvalidOperationError& e) {
    return std::string("InvalidOperationError: ") + e.what();
  } catch (const JsonSyntaxError& e) {
    return std::string("JsonSyntaxError: ") + e.what();
  } catch (const InvalidDataError& e) {
    return std::string("InvalidDataError: ") + e.what();
  } catch (const IoError& e) {
    return std::string("IoError: ") + e.what();
  } catch (const CancelledError& e) {
    return std::string("CancelledError: ") + e.what();
  } catch (const HttpError& e) {
    return std::string("HttpError: ") + e.what();
  } catch (const SystemError& e) {
    return std::string("SystemError: ") + e.what();
  } catch (const AccessDeniedError& e) {
    return std::string("AccessDeniedError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// "IoError: Launcher update HTTP 404" gives "IoError". In "ok" there is no colon, so find returns
// npos and the whole text comes back.
std::string Kind(const std::string& outcome) { return outcome.substr(0, outcome.find(':')); }

// A final newline adds no empty line: "A\nB\n" gives two entries and an empty text gives none.
// Tests that index from the back of the result depend on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard output of this process, sent to a file while the object lives.
class CapturedStdout {
 public:
  // path_ is built from directory_, which works because directory_ is declared first. The flush
  // sends text that is still buffered to the old output, so that it does not turn up in the
  // captured file.
  CapturedStdout() : path_(directory_ / "stdout") {
    std::fflush(stdout);
    // The saved descriptor is at least 3, so it cannot land on a standard stream, and it is
    // close-on-exec, so a worker started during the capture does not inherit the real output.
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup2 does not carry over the close-on-exec flag, so descriptor 1 stays open across exec, and
    // a child started now writes to the file too. The extra descriptor is no longer needed and is
    // closed next.
    dup2(file, STDOUT_FILENO);
    close(file);
  }
  // Restores the output when an exception skips the explicit Finish call. The directory is a
  // member and is destroyed only after this body, so the file can still be read here.
  ~CapturedStdout() { Finish(); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Puts the real output back once and returns what was captured. A later call finds saved_ at -1,
  // skips the restoring and just reads the file again.
  std::string Finish() {
    if (saved_ >= 0) {
      // Without this flush, captured text still in the stdio buffer would come out on the real
      // output after the switch and be missing from the result.
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  TempDir directory_;
  std::string path_;
  int saved_ = -1;
};

// A channel document as its members, in order, each value as raw JSON.
using Members = std::vector<std::pair<std::string, std::string>>;

// Nothing is escaped or checked, which lets a test write malformed or mistyped values. {{"schema",
// "1"}, {"platform", "\"x\""}} gives {"schema":1,"platform":"x"}, and no members give {}.
std::string Render(const Members& members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) text += ",";
    text += "\"" + members[i].first + "\":" + members[i].second;
  }
  return text + "}";
}

// Works on its own copy, so the caller's valid channel can serve as the base of many cases. A key
// that exists is replaced in place, which keeps the member order; an absent one goes to the end.
Members With(Members members, const std::string& key, const std::string& raw) {
  for (auto& member : members) {
    if (member.first == key) {
      member.second = raw;
      return members;
    }
  }
  members.emplace_back(key, raw);
  return members;
}

// Removes the key from a copy, and every entry of that name if there are several, so the rendered
// document surely lacks it.
Members Without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return members;
}

// Adds the quotes only. Text with a quote or a backslash would need escaping first; UTF-8 bytes
// pass through as they are.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Converts ASCII letters without regard to the locale and leaves digits alone: "fedc98" becomes
// "FEDC98". The result keeps its length, so an upper-case digest breaks the rule on case and not
// the one on length.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A small installation of the test package: the game, a launcher stand-in
// and the icon. Staging never runs the launcher it unpacks.
ManifestSpec Release(const std::string& release_id, std::int64_t sequence,
                     const std::string& package = kPackage) {
  // The release id is written into the launcher and the icon as well as the specification, so two
  // releases differ in their file contents. The sequence is set in the specification alone.
  ManifestSpec spec;
  spec.package = package;
  spec.release_id = release_id;
  spec.launcher_sequence = sequence;
  spec.files.push_back({"game", testing::GameScript(), true, {}});
  spec.files.push_back({"Nivalet", "#!/bin/sh\necho launcher " + release_id + "\n", true, {}});
  spec.files.push_back({"Nivalet.png", "\x89PNG\r\n\x1a\n-icon-" + release_id, false, {}});
  return spec;
}

// The release archive of an installation: everything under one top folder,
// packed by Info-ZIP's zip without directory entries.
std::string ReleaseArchive(const ManifestSpec& spec) {
  // The tree and the zip file live in this temporary directory; only the bytes are returned, so
  // nothing on disk has to outlive the call.
  TempDir scratch;
  WriteInstallation(scratch / "Release", spec);
  RunOptions options;
  // zip stores names relative to its working directory. Running it here gives entries that begin
  // with "Release/" instead of the path of the temporary directory.
  options.working_directory = scratch.path();
  const ProcessResult zip = RunProgram(
      {"/usr/bin/zip", "-q", "-r", "-X", "-D", scratch / "release.zip", "Release"}, options);
  if (zip.exit_code != 0) throw std::runtime_error("zip failed: " + zip.err);
  return ReadFile(scratch / "release.zip");
}

// What the stand-in worker wrote when it ran.
struct WorkerRecord {
  std::string cwd;
  std::vector<std::string> arguments;  // argv[0] first
  // Stays at -1 when the record has no such line, so a missing count cannot pass for the 0 that
  // the test expects.
  int sockets = -1;
};

// parent_ holds nothing but the installation at the start, so anything else found there was made
// by the staging. The files that the tests need for themselves go to scratch_, where they do not
// disturb that check.
class LauncherStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test key is in place before the installation is written or verified and before a channel
    // is signed.
    testing::UseTestKey();
    installed_text_ = WriteInstallation(installation_, Release(kInstalledReleaseId, 1));
    // Stands in for the running launcher: the worker is a copy of it, so
    // when the worker starts, this script tells what it was given.
    WriteFile(worker_source_,
              "#!/bin/sh\n"
              "{ echo \"cwd=$(pwd)\"; for a in \"$0\" \"$@\"; do echo \"arg=$a\"; done;\n"
              "  echo \"sockets=$(ls -l /proc/$$/fd | grep -c socket:)\"; } > '" +
                  record_ + ".tmp'\n"
                  "mv '" + record_ + ".tmp' '" + record_ + "'\n",
              0755);
    // The server starts without routes because the channel has to contain the server's own
    // address, which is known only once it exists. Serve fills the routes in later.
    server_ = std::make_unique<HttpsServer>(std::map<std::string, HttpsRoute>{});
    archive_ = ReleaseArchive(Release(kNewReleaseId, 2));
  }

  // Verifies the directory anew at each call, so the manifest given to Stage is the one on disk at
  // that moment.
  PackageManifest Installed() const { return Package::VerifyDirectory(installation_).Manifest; }

  std::string ArchiveUrl() const { return server_->Url(kArchivePath); }

  // A channel that names the archive of a release with sequence 2.
  Members ValidChannel(const std::string& archive) const {
    // The members stand in the order that the rule tests rely on: what follows "sequence" goes
    // unread when there is no newer release. The digest is taken from the archive passed in, so
    // serving other bytes makes the checksum test fail.
    return {{"schema", "1"},
            {"platform", "\"linux-amd64\""},
            {"sequence", "2"},
            {"release_id", Quoted(kNewReleaseId)},
            {"archive_sha256", Quoted(testing::Sha256Hex(archive))},
            {"archive_url", Quoted(ArchiveUrl())}};
  }
  // Uses archive_ as it is at the time of the call. A test with an archive of its own assigns it
  // first, or passes it to the other overload.
  Members ValidChannel() const { return ValidChannel(archive_); }

  // Serves the channel document, its signature (made over the document by
  // minisign unless given) and the archive route.
  void Serve(const std::string& document, const HttpsRoute& archive,
             std::optional<std::string> signature = std::nullopt,
             std::map<std::string, HttpsRoute> more = {}) {
    // These three assignments replace entries of the same path in `more`, which is meant for
    // additional paths such as redirect targets.
    more[kChannelPath] = HttpsRoute::Ok(document);
    // The test is for presence and not for content: an empty string counts as a given signature
    // and is served as an empty body, while nullopt has the document signed here.
    more[kSignaturePath] = HttpsRoute::Ok(signature ? *signature : testing::Sign(document));
    more[kArchivePath] = archive;
    // The new set replaces the earlier one, so a route from a previous case in the same test does
    // not linger.
    server_->SetRoutes(more);
  }
  void Serve(const Members& channel) { Serve(Render(channel), HttpsRoute::Ok(archive_)); }

  // Reads the address and the CA file from server_ when called, so a test that puts in another
  // server asks for its settings afterwards.
  StageSettings Settings() const {
    StageSettings settings;
    settings.channel_url = server_->Url(kChannelPath);
    settings.ca_file_for_tests = server_->CaFile();
    settings.installation_directory = installation_;
    settings.running_executable = worker_source_;
    return settings;
  }

  struct Result {
    std::string outcome;  // "ok" or the failure
    // Tells the two kinds of "ok" apart: true after an update was staged, false when there was
    // nothing newer. It also stays false when Stage throws, because the assignment is then never
    // reached.
    bool staged = false;
    std::string out;
    // What the worker was given, once it has run; only after a staging.
    std::optional<WorkerRecord> worker;
  };

  // A caller other than 0 makes Stage print its progress and pass the caller and the language to
  // the worker. With 0 it prints nothing and passes neither.
  Result RunStage(std::int32_t caller = 4242, const std::string& language = "es") {
    return RunStage(Settings(), caller, language);
  }
  Result RunStage(const StageSettings& settings, std::int32_t caller = 4242,
                  const std::string& language = "es") {
    // Stands outside Describe, so a broken installation ends the test with an exception instead of
    // looking like an outcome of Stage.
    const PackageManifest installed = Installed();
    Result result;
    CapturedStdout captured;
    result.outcome =
        Describe([&] { result.staged = Stage(installed, caller, language, settings); });
    // The output is restored before the wait, so a worker that never reports cannot leave the
    // test's own messages in the captured file.
    result.out = captured.Finish();
    // Waiting also keeps the temporary directories alive until the worker has written its record.
    // After a failure or without an update there is no worker, and waiting would end in the
    // timeout.
    if (result.staged) result.worker = WaitForWorker();
    return result;
  }

  // Everything in the parent directory but the installation.
  std::vector<std::string> Beside() const {
    // After a success the tests take entry 0 as the stage directory and entry 1 as the worker, so
    // they depend on the order in which the names are listed. An empty result means that the
    // staging left nothing behind.
    std::vector<std::string> names = ListDirectory(parent_.path());
    std::erase(names, "Game");
    return names;
  }

  // Asks the server what it received, which also catches a request whose answer the client threw
  // away.
  bool ArchiveRequested() const {
    for (const std::string& path : server_->RequestedPaths()) {
      if (path == kArchivePath) return true;
    }
    return false;
  }

  WorkerRecord WaitForWorker() const {
    // Uses the steady clock, so a change of the system time neither shortens nor stretches the
    // limit of 20 seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The script writes to a ".tmp" name and then renames it, so once the record exists it is
    // complete and can be read without further waiting.
    while (!PathExists(record_)) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no worker ran");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    WorkerRecord record;
    // Each argument has its own "arg=" prefix, so one whose text starts with "cwd=" is not
    // mistaken for the directory. The lengths cut off below are those of the prefixes: 4, 4 and 8.
    for (const std::string& line : Lines(ReadFile(record_))) {
      if (line.starts_with("cwd=")) record.cwd = line.substr(4);
      if (line.starts_with("arg=")) record.arguments.push_back(line.substr(4));
      if (line.starts_with("sockets=")) record.sockets = std::stoi(line.substr(8));
    }
    // A second staging in the same test would otherwise find this old record at once and report
    // the wrong worker.
    std::remove(record_.c_str());
    return record;
  }

  // The two directories must be declared before the paths below, whose initialisers use them;
  // members are initialised in order of declaration.
  TempDir parent_;
  TempDir scratch_;
  std::string installation_ = parent_ / "Game";
  // The text of the installed MANIFEST.json, compared after a run to show that the staging did not
  // change the installation.
  std::string installed_text_;
  std::string worker_source_ = scratch_ / "running-launcher";
  std::string record_ = scratch_ / "worker-record";
  std::unique_ptr<HttpsServer> server_;
  std::string archive_;
};

// ---- A staged update ---------------------------------------------------------

TEST_F(LauncherStaging, StagesTheNewLauncherBesideTheInstallationAndStartsItsWorker) {
  Serve(ValidChannel());
  const Result result = RunStage(4242, "es");
  ASSERT_EQ(result.outcome, "ok");
  EXPECT_TRUE(result.staged);

  // The archive's last block came long before 200 ms had passed.
  const std::string length = std::to_string(archive_.size());
  // With an archive of 1500 bytes the download lines are "DOWNLOAD 0 1500" and "DOWNLOAD 1500
  // 1500". The first comes with the response headers and the last once the body is complete.
  EXPECT_EQ(result.out, "CHECK_CHANNEL\nUPDATE_FOUND 2\nDOWNLOAD 0 " + length + "\nDOWNLOAD " +
                            length + " " + length + "\nVERIFY_UPDATE\n");

  // Exactly the stage directory and the worker executable, named with one
  // update token that begins with the archive's digest.
  const std::vector<std::string> beside = Beside();
  // Fatal on a mismatch, because the two entries are indexed just below.
  ASSERT_EQ(beside.size(), 2u) << ::testing::PrintToString(beside);
  const std::string stage_name = beside[0];
  const std::string worker_name = beside[1];
  ASSERT_TRUE(stage_name.starts_with(kStageDirectoryPrefix)) << stage_name;
  ASSERT_TRUE(worker_name.starts_with(kWorkerExecutablePrefix)) << worker_name;
  // What is left after the prefix is the token. The worker's name must carry the same one, which
  // ties the two entries to one update.
  const std::string token = stage_name.substr(kStageDirectoryPrefix.size());
  EXPECT_TRUE(IsUpdateToken(token)) << token;
  EXPECT_EQ(worker_name.substr(kWorkerExecutablePrefix.size()), token);
  // Sixteen hex digits are the first 8 bytes of the digest; the rest of the token is not compared.
  EXPECT_EQ(token.substr(0, 16), testing::Sha256Hex(archive_).substr(0, 16));

  const std::string stage = parent_ / stage_name;
  const std::string worker = parent_ / worker_name;
  EXPECT_EQ(Package::VerifyDirectory(stage).Manifest.ReleaseId(), kNewReleaseId);
  struct stat status {};
  // lstat does not follow a symbolic link, so a link to the launcher would fail the regular-file
  // test instead of passing as a copy.
  ASSERT_EQ(lstat(worker.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask also covers the set-id and sticky bits. The copy must have exactly the owner's read,
  // write and execute bits, whatever the umask and whatever the mode of the source, which is 0755
  // here.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(ReadFile(worker), ReadFile(worker_source_));
  // The installation itself is untouched: the worker swaps it later.
  EXPECT_EQ(ReadFile(installation_ + "/MANIFEST.json"), installed_text_);

  ASSERT_TRUE(result.worker);
  const WorkerRecord& record = *result.worker;
  EXPECT_EQ(record.cwd, parent_.path());
  // Stage runs inside this test process, so the process id handed over is the test's own. The
  // caller, 4242, is a separate word that follows the digest.
  EXPECT_EQ(record.arguments,
            (std::vector<std::string>{worker, "--self-update-apply", stage, installation_,
                                      std::to_string(getpid()), testing::Sha256Hex(archive_),
                                      "4242", "es"}));
  // The update connection is not handed on to the worker.
  EXPECT_EQ(record.sockets, 0);
}

TEST_F(LauncherStaging, WithoutACallerPrintsNothingAndGivesTheWorkerFiveWords) {
  Serve(ValidChannel());
  const Result result = RunStage(0, "en");
  ASSERT_EQ(result.outcome, "ok");
  EXPECT_TRUE(result.staged);
  EXPECT_EQ(result.out, "");
  ASSERT_TRUE(result.worker);
  const WorkerRecord& record = *result.worker;
  // The worker's own path and five words. The language is left out together with the caller, even
  // though "en" was passed to Stage. The check is fatal because the words are indexed next.
  ASSERT_EQ(record.arguments.size(), 6u);
  EXPECT_EQ(record.arguments[1], "--self-update-apply");
  EXPECT_EQ(record.arguments[3], installation_);
  EXPECT_EQ(record.arguments[5], testing::Sha256Hex(archive_));
}

// The download reaches the file through a buffer of its own: an archive of
// several times its size, ending part-way into it, arrives whole.
TEST_F(LauncherStaging, AnArchiveOfSeveralMebibytesArrivesWhole) {
  // The fixed seed gives the same bytes at every run. Pseudo-random data hardly compresses, which
  // keeps the zip file about as large as its content.
  std::mt19937 random(9);
  // This makes 3158073 bytes, which is not a multiple of a mebibyte, so the last piece of the
  // download is a partial one.
  std::string noise(3 * 1048576 + 12345, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  ManifestSpec release = Release(kNewReleaseId, 2);
  release.files.push_back({"data/noise.bin", noise, false, {}});
  // Must come before ValidChannel, which takes the digest from archive_.
  archive_ = ReleaseArchive(release);
  // Confirms that the compression did not shrink the archive below the size that the test is
  // about.
  ASSERT_GT(archive_.size(), 3u * 1048576);
  Serve(ValidChannel());
  const Result result = RunStage(0, "en");
  ASSERT_EQ(result.outcome, "ok");
  const std::vector<std::string> beside = Beside();
  ASSERT_EQ(beside.size(), 2u) << ::testing::PrintToString(beside);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(ReadFile(parent_ / beside[0] + "/data/noise.bin") == noise);
}

TEST_F(LauncherStaging, AResponseWithoutContentLengthReportsZeroForTheLength) {
  HttpsRoute archive = HttpsRoute::Ok(archive_);
  // The server then announces no size, and the client learns only from the end of the response
  // that the body is complete.
  archive.length = HttpsRoute::Length::None;
  Serve(Render(ValidChannel()), archive);
  const Result result = RunStage();
  ASSERT_EQ(result.outcome, "ok");
  // The total stays 0 in the last line as well, while the received count is the true one. A reader
  // of these lines has to take 0 as "unknown" and not as an empty archive.
  EXPECT_EQ(result.out, "CHECK_CHANNEL\nUPDATE_FOUND 2\nDOWNLOAD 0 0\nDOWNLOAD " +
                            std::to_string(archive_.size()) + " 0\nVERIFY_UPDATE\n");
}

TEST_F(LauncherStaging, ASlowDownloadReportsItsProgressAtMostEveryTwoHundredMilliseconds) {
  // Blocks 300 ms apart: after the first, each block ends a gap of more than
  // 200 ms and gets its own line.
  const std::size_t block = archive_.size() / 4 + 1;
  HttpsRoute archive = HttpsRoute::Ok(archive_);
  // A quarter of the size plus one byte gives four blocks with three pauses: 1000 bytes arrive as
  // 251, 251, 251 and 247.
  archive.block_size = block;
  archive.block_delay = 0.3;
  Serve(Render(ValidChannel()), archive);
  const Result result = RunStage();
  ASSERT_EQ(result.outcome, "ok");

  const std::string length = std::to_string(archive_.size());
  const std::vector<std::string> lines = Lines(result.out);
  // Three lines at the start and two at the end are fixed, so six means at least one progress line
  // in between. It is fatal because of the indexing that follows.
  ASSERT_GE(lines.size(), 6u) << result.out;
  EXPECT_EQ(lines[0], "CHECK_CHANNEL");
  EXPECT_EQ(lines[1], "UPDATE_FOUND 2");
  EXPECT_EQ(lines[2], "DOWNLOAD 0 " + length);
  EXPECT_EQ(lines[lines.size() - 2], "DOWNLOAD " + length + " " + length);
  EXPECT_EQ(lines.back(), "VERIFY_UPDATE");
  // The lines in between count up, each a whole number of blocks.
  std::int64_t previous = 0;
  // Visits what lies between the first three lines and the last two; with seven lines these are 3
  // and 4. Adding 2 on the left avoids a subtraction from an unsigned size.
  for (std::size_t i = 3; i + 2 < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    std::string word, total;
    std::int64_t received = 0;
    words >> word >> received >> total;
    EXPECT_EQ(word, "DOWNLOAD");
    EXPECT_EQ(total, length);
    EXPECT_GT(received, previous);
    previous = received;
  }
  EXPECT_GE(lines.size(), 7u) << "no progress line while the body flowed:\n" << result.out;
}

// ---- No update ---------------------------------------------------------------

TEST_F(LauncherStaging, ASequenceThatIsNotNewerChangesNothingAndReadsNoFurtherKey) {
  // The installed sequence is 1, so the cases cover an equal value, a lower one and the lowest
  // 64-bit integer. Values such as null or 1e400 are valid JSON that would fail if their keys were
  // read.
  const Members valid = ValidChannel();
  // The keys after "sequence" are never read, so none of them matters.
  const std::vector<Members> channels = {
      With(valid, "sequence", "1"),
      With(valid, "sequence", "0"),
      With(valid, "sequence", "-9223372036854775808"),
      Without(Without(Without(With(valid, "sequence", "1"), "release_id"), "archive_sha256"),
              "archive_url"),
      With(With(With(valid, "sequence", "1"), "release_id", "7"), "archive_url", "null"),
      With(With(valid, "sequence", "1"), "archive_sha256", "1e400"),
  };
  for (const Members& channel : channels) {
    Serve(channel);
    const Result result = RunStage();
    // Having no newer release is a normal result and not an error: Stage returns false, and the
    // only line printed is the one from the start.
    EXPECT_EQ(result.outcome, "ok") << Render(channel);
    EXPECT_FALSE(result.staged) << Render(channel);
    EXPECT_EQ(result.out, "CHECK_CHANNEL\n");
    EXPECT_TRUE(Beside().empty());
  }
  EXPECT_FALSE(ArchiveRequested());

  // The same case without a caller, where even that first line is left out.
  Serve(With(valid, "sequence", "1"));
  const Result quiet = RunStage(0, "en");
  EXPECT_FALSE(quiet.staged);
  EXPECT_EQ(quiet.out, "");
}

// ---- Channel rules -----------------------------------------------------------

TEST_F(LauncherStaging, EveryChannelRuleIsCheckedBeforeAnythingIsCreated) {
  const Members valid = ValidChannel();
  const std::string url = ArchiveUrl();
  // Cuts the path off the archive URL, leaving the scheme, host and port.
  const std::string host_and_port = url.substr(0, url.find(kArchivePath));  // https://127.0.0.1:N
  // Searches from the right, because the first colon belongs to "https:".
  const std::string port = host_and_port.substr(host_and_port.rfind(':') + 1);
  // Only needs to differ from the real port. A server on port 1 would get "2", and any other gets
  // "1".
  const std::string other_port = port == "1" ? "2" : "1";
  const std::string channel = "InvalidDataError: Invalid launcher channel";
  const std::string identity = "InvalidDataError: Invalid launcher archive identity";
  const std::string bad_url = "InvalidDataError: Invalid launcher archive URL";
  const std::string absent = "MissingKeyError: Required key is absent: ";

  struct Case {
    std::string document;
    // A value with a colon is compared with the whole outcome, one without it only with the kind.
    // That leaves the wording of parser and conversion errors open, while Stage's own messages are
    // fixed exactly.
    std::string expected;
  };
  // Each document breaks one rule, or two to show which comes first. 4294967297 is 2^32 + 1 and
  // would become 1 if it were cut to 32 bits; 9223372036854775808 is one above the largest signed
  // 64-bit value; 2e0 equals 2 but is still refused as an integer. url.substr(5) drops "https", so
  // "http" in front of it changes the scheme alone.
  const std::vector<Case> cases = {
      {"not json", "JsonSyntaxError"},
      {"[1]", "InvalidOperationError"},
      {"{\"schema\":1,}", "JsonSyntaxError"},

      {Render(With(valid, "schema", "2")), channel},
      {Render(With(valid, "schema", "0")), channel},
      {Render(With(valid, "schema", "\"1\"")), "InvalidOperationError"},
      {Render(With(valid, "schema", "1.0")), "FormatError"},
      {Render(With(valid, "schema", "4294967297")), "FormatError"},
      {Render(Without(valid, "schema")), absent + "schema"},

      {Render(With(valid, "platform", "null")), channel},
      {Render(With(valid, "platform", "\"linux-arm64\"")), channel},
      {Render(With(valid, "platform", "\"Linux-amd64\"")), channel},
      {Render(With(valid, "platform", "7")), "InvalidOperationError"},
      {Render(Without(valid, "platform")), absent + "platform"},

      {Render(With(valid, "sequence", "\"2\"")), "InvalidOperationError"},
      {Render(With(valid, "sequence", "2.5")), "FormatError"},
      {Render(With(valid, "sequence", "2e0")), "FormatError"},
      {Render(With(valid, "sequence", "9223372036854775808")), "FormatError"},
      {Render(With(valid, "sequence", "null")), "InvalidOperationError"},
      {Render(Without(valid, "sequence")), absent + "sequence"},

      {Render(With(valid, "release_id", "null")), identity},
      {Render(With(valid, "release_id", Quoted(kNewReleaseId.substr(1)))), identity},
      {Render(With(valid, "release_id", Quoted(kNewReleaseId + "0"))), identity},
      // Forty characters, not forty bytes.
      {Render(With(valid, "release_id", Quoted(std::string(38, 'a') + "\xc3\xa9"))), identity},
      {Render(With(valid, "release_id", "40")), "InvalidOperationError"},
      {Render(Without(valid, "release_id")), absent + "release_id"},
      {Render(With(valid, "archive_sha256", "null")), identity},
      {Render(With(valid, "archive_sha256", Quoted(Upper(testing::Sha256Hex(archive_))))),
       identity},
      {Render(With(valid, "archive_sha256", Quoted(testing::Sha256Hex(archive_).substr(1)))),
       identity},
      {Render(With(valid, "archive_sha256", Quoted(testing::Sha256Hex(archive_) + "0"))), identity},
      {Render(Without(valid, "archive_sha256")), absent + "archive_sha256"},
      // Both identity keys are read before either is judged.
      {Render(Without(With(valid, "release_id", "null"), "archive_sha256")),
       absent + "archive_sha256"},

      {Render(With(valid, "archive_url", "null")), bad_url},
      {Render(With(valid, "archive_url", "\"not a url\"")), bad_url},
      {Render(With(valid, "archive_url", "\"/launcher/archives/Release.zip\"")), bad_url},
      {Render(With(valid, "archive_url", Quoted("http" + url.substr(5)))), bad_url},
      {Render(With(valid, "archive_url", Quoted("ftp" + url.substr(5)))), bad_url},
      {Render(With(valid, "archive_url", Quoted("https://localhost:" + port + kArchivePath))),
       bad_url},
      {Render(With(valid, "archive_url",
                   Quoted("https://127.0.0.1:" + other_port + kArchivePath))),
       bad_url},
      {Render(With(valid, "archive_url", Quoted("https://127.0.0.1" + std::string(kArchivePath)))),
       bad_url},
      {Render(With(valid, "archive_url", Quoted("https://user@127.0.0.1:" + port + kArchivePath))),
       bad_url},
      {Render(With(valid, "archive_url", Quoted("https://@127.0.0.1:" + port + kArchivePath))),
       bad_url},
      {Render(With(valid, "archive_url", Quoted(url + "?v=2"))), bad_url},
      {Render(With(valid, "archive_url", Quoted(url + "?"))), bad_url},
      {Render(With(valid, "archive_url", Quoted(url + "#top"))), bad_url},
      {Render(With(valid, "archive_url", Quoted(url + "#"))), bad_url},
      {Render(With(valid, "archive_url", "1")), "InvalidOperationError"},
      {Render(Without(valid, "archive_url")), absent + "archive_url"},
  };
  for (const Case& c : cases) {
    // The document is signed as it stands, malformed or not, so a failure comes from the rules and
    // not from the signature.
    Serve(c.document, HttpsRoute::Ok(archive_));
    const Result result = RunStage();
    const std::string got =
        c.expected.find(':') == std::string::npos ? Kind(result.outcome) : result.outcome;
    EXPECT_EQ(got, c.expected) << c.document;
    EXPECT_FALSE(result.staged);
    // The sequence is newer in the cases that break the identity or URL rules, and still no
    // UPDATE_FOUND line appears: it is printed only after these checks have passed.
    EXPECT_EQ(result.out, "CHECK_CHANNEL\n") << c.document;
    EXPECT_TRUE(Beside().empty()) << c.document;
  }
  EXPECT_FALSE(ArchiveRequested());
}

TEST_F(LauncherStaging, TheArchiveHostIsComparedAsTheParserNormalisesIt) {
  HttpsServer::Options options;
  // The certificate must also cover the name localhost, since this test connects by name where the
  // others use the address.
  options.subject_alt_name = "DNS:localhost,IP:127.0.0.1";
  server_ = std::make_unique<HttpsServer>(std::map<std::string, HttpsRoute>{}, options);
  const std::string port = std::to_string(server_->port());
  // Taken after the server was replaced, so that the CA file is the new server's.
  StageSettings settings = Settings();
  settings.channel_url = "https://localhost:" + port + kChannelPath;
  // The channel is fetched from "localhost" and names "LocalHost". The hosts count as equal
  // because parsing a URL lowers the case of the host; a comparison of the raw text would refuse
  // this archive.
  Serve(With(ValidChannel(), "archive_url", Quoted("https://LocalHost:" + port + kArchivePath)));
  const Result result = RunStage(settings);
  EXPECT_EQ(result.outcome, "ok");
  EXPECT_TRUE(result.staged);
}

TEST_F(LauncherStaging, TheChannelMustBeSignedByTheTrustedKey) {
  const std::string document = Render(ValidChannel());
  const std::string invalid = "InvalidDataError: Invalid launcher channel signature";
  struct Case {
    const char* name;
    std::string document;
    std::string signature;
  };
  std::string altered = document;
  // Turns the closing "}" into " }". The JSON means the same, and only its bytes differ from what
  // was signed, so a signature over the parsed values would miss the change.
  altered.back() = ' ';
  altered += "}";
  const std::vector<Case> cases = {
      {"signature of another document", document, testing::Sign(document + " ")},
      {"document changed after signing", altered, testing::Sign(document)},
      {"no signature at all", document, ""},
      {"garbage signature", document, "untrusted comment: x\nnot base64\n"},
      // Not even JSON: the signature is tested before any reading.
      {"unsigned text", "not json", testing::Sign(document)},
  };
  for (const Case& c : cases) {
    // The empty signature of the third case is passed on as given and not replaced with a valid
    // one.
    Serve(c.document, HttpsRoute::Ok(archive_), c.signature);
    const Result result = RunStage();
    EXPECT_EQ(result.outcome, invalid) << c.name;
    EXPECT_EQ(result.out, "CHECK_CHANNEL\n") << c.name;
    EXPECT_TRUE(Beside().empty()) << c.name;
  }

  // The legacy minisign form is as good as the prehashed one.
  Serve(document, HttpsRoute::Ok(archive_),
        testing::Sign(document, testing::SignatureForm::Legacy));
  // Comes last, because a success leaves the stage and the worker in the directory that the loop
  // expects to be empty.
  EXPECT_EQ(RunStage().outcome, "ok");
}

TEST_F(LauncherStaging, TheChannelAddressMustBeAPlainHttpsUrl) {
  const std::string good = server_->Url(kChannelPath);
  const std::string invalid = "InvalidDataError: Invalid launcher update URL";
  for (const std::string& bad :
       {std::string("http") + good.substr(5), good + "?", good + "?x=1", good + "#",
        "https://user@" + good.substr(8), "https://@" + good.substr(8),
        std::string(kChannelPath), std::string("not a url"), std::string()}) {
    StageSettings settings = Settings();
    settings.channel_url = bad;
    const Result result = RunStage(settings);
    EXPECT_EQ(result.outcome, invalid) << bad;
    // The first progress line is printed before the address is judged, so a caller sees it even
    // when no connection is made.
    EXPECT_EQ(result.out, "CHECK_CHANNEL\n");
  }
  // Shows that each address was refused before a request went out, and not because of an answer.
  EXPECT_TRUE(server_->RequestedPaths().empty());
}

TEST_F(LauncherStaging, ChannelFetchFailuresPassThroughUnchanged) {
  struct Case {
    const char* name;
    std::map<std::string, HttpsRoute> routes;
    std::string expected;
  };
  const std::string document = Render(ValidChannel());
  const HttpsRoute signature = HttpsRoute::Ok(testing::Sign(document));
  // One byte above the limit is enough to fail. The content does not matter, because the size is
  // judged before the signature or the JSON.
  HttpsRoute big_document = HttpsRoute::Ok(std::string(kChannelDocumentLimit + 1, ' '));
  HttpsRoute big_signature = HttpsRoute::Ok(std::string(kChannelSignatureLimit + 1, ' '));
  // Routes are listed directly and not through Serve, so that a path can be left out, which the
  // server answers with 404. The document and the signature share their messages, so only the
  // routes show which of the two fetches failed.
  const std::vector<Case> cases = {
      {"document missing", {{kSignaturePath, signature}}, "IoError: Launcher update HTTP 404"},
      {"document redirected",
       {{kChannelPath, HttpsRoute::Redirect(302, "/elsewhere.json")},
        {"/elsewhere.json", HttpsRoute::Ok(document)}},
       "IoError: Launcher update HTTP 302"},
      {"document empty", {{kChannelPath, HttpsRoute::Status(204)}},
       "IoError: Launcher update HTTP 204"},
      {"signature missing", {{kChannelPath, HttpsRoute::Ok(document)}},
       "IoError: Launcher update HTTP 404"},
      {"document too large", {{kChannelPath, big_document}, {kSignaturePath, signature}},
       "InvalidDataError: Launcher channel too large"},
      {"signature too large",
       {{kChannelPath, HttpsRoute::Ok(document)}, {kSignaturePath, big_signature}},
       "InvalidDataError: Launcher channel too large"},
  };
  for (const Case& c : cases) {
    server_->SetRoutes(c.routes);
    const Result result = RunStage();
    EXPECT_EQ(result.outcome, c.expected) << c.name;
    EXPECT_EQ(result.out, "CHECK_CHANNEL\n") << c.name;
    EXPECT_TRUE(Beside().empty()) << c.name;
  }
  // The redirect target holds the right document, so only the list of requests proves that the
  // redirect was not followed.
  for (const std::string& path : server_->RequestedPaths()) EXPECT_NE(path, "/elsewhere.json");
}

// ---- Archive download --------------------------------------------------------

TEST_F(LauncherStaging, ArchiveStatusOtherThanTwoHundredFailsAndLeavesNothing) {
  // 204 is a success status in HTTP, yet it is refused like the errors, because an archive has to
  // come with 200.
  for (const int status : {302, 301, 404, 500, 204}) {
    HttpsRoute archive = status >= 300 && status < 400
                             ? HttpsRoute::Redirect(status, "/launcher/archives/moved.zip")
                             : HttpsRoute::Status(status, "error page");
    // The redirect target serves the correct archive. A client that followed the redirect would
    // therefore succeed, and the expected error would be missing.
    Serve(Render(ValidChannel()), archive, std::nullopt,
          {{"/launcher/archives/moved.zip", HttpsRoute::Ok(archive_)}});
    const Result result = RunStage();
    EXPECT_EQ(result.outcome, "IoError: Launcher archive HTTP " + std::to_string(status));
    // No DOWNLOAD line appears: the status is judged before the first one is printed.
    EXPECT_EQ(result.out, "CHECK_CHANNEL\nUPDATE_FOUND 2\n");
    EXPECT_TRUE(Beside().empty()) << status;
  }
  for (const std::string& path : server_->RequestedPaths()) {
    EXPECT_NE(path, "/launcher/archives/moved.zip");
  }
}

TEST_F(LauncherStaging, AnArchiveWithAnotherDigestIsRefusedAfterItsDownload) {
  // A well-formed archive with the same id and sequence but another package, so nothing except its
  // bytes differs from what the channel announces.
  const std::string other = ReleaseArchive(Release(kNewReleaseId, 2, "Other Package"));
  Serve(Render(ValidChannel()), HttpsRoute::Ok(other));
  const Result result = RunStage();
  EXPECT_EQ(result.outcome, "InvalidDataError: Launcher archive checksum differs");
  const std::string length = std::to_string(other.size());
  // The lengths are those of the body actually served. VERIFY_UPDATE is printed before the digests
  // are compared, so it does not mean that the check has passed.
  EXPECT_EQ(result.out, "CHECK_CHANNEL\nUPDATE_FOUND 2\nDOWNLOAD 0 " + length + "\nDOWNLOAD " +
                            length + " " + length + "\nVERIFY_UPDATE\n");
  EXPECT_TRUE(Beside().empty());

  // A body cut short where no length was announced looks complete to the
  // transfer; the digest still catches it.
  HttpsRoute cut = HttpsRoute::Ok(archive_.substr(0, archive_.size() - 1));
  cut.length = HttpsRoute::Length::None;
  Serve(Render(ValidChannel()), cut);
  EXPECT_EQ(RunStage().outcome, "InvalidDataError: Launcher archive checksum differs");
  EXPECT_TRUE(Beside().empty());

  // One that announced its length fails as a broken transfer.
  HttpsRoute announced = HttpsRoute::Ok(archive_.substr(0, archive_.size() - 1));
  announced.length = HttpsRoute::Length::Announced;
  // The header promises the full size and the body ends one byte earlier, which the transfer
  // itself notices before any digest is compared.
  announced.announced_length = static_cast<std::int64_t>(archive_.size());
  Serve(Render(ValidChannel()), announced);
  // Only the kind is fixed, since the text describes the broken connection.
  EXPECT_EQ(Kind(RunStage().outcome), "IoError");
  EXPECT_TRUE(Beside().empty());
}

// ---- The candidate -----------------------------------------------------------

TEST_F(LauncherStaging, ACandidateThatDiffersFromTheChannelIsRemovedWithEverythingElse) {
  struct Case {
    const char* name;
    ManifestSpec release;
    // Applied on top of a channel that is valid for this release's archive; empty when the
    // difference lies in the release itself.
    Members channel_changes;
  };
  const std::vector<Case> cases = {
      {"another package", Release(kNewReleaseId, 2, "Other Package"), {}},
      {"another release id", Release(kInstalledReleaseId, 2), {}},
      {"another launcher sequence", Release(kNewReleaseId, 3), {}},
      // Passes the identity test, but no manifest holds an upper-case id.
      {"upper-case release id", Release(kNewReleaseId, 2),
       {{"release_id", Quoted(Upper(kNewReleaseId))}}},
  };
  for (const Case& c : cases) {
    const std::string archive = ReleaseArchive(c.release);
    // The digest is that of the archive being served, so the download passes its checksum and the
    // failure comes from comparing the manifest with the channel.
    Members channel = ValidChannel(archive);
    for (const auto& [key, raw] : c.channel_changes) channel = With(channel, key, raw);
    Serve(Render(channel), HttpsRoute::Ok(archive));
    const Result result = RunStage();
    EXPECT_EQ(result.outcome, "InvalidDataError: Launcher candidate differs from channel")
        << c.name;
    EXPECT_TRUE(result.out.ends_with("VERIFY_UPDATE\n")) << c.name;
    EXPECT_TRUE(Beside().empty()) << c.name << ": " << ::testing::PrintToString(Beside());
  }
  // No worker was started in any of the cases; a started one would have written its record.
  EXPECT_FALSE(PathExists(record_));
}

TEST_F(LauncherStaging, AnArchiveThatIsNoInstallationFailsInTheRepair) {
  const std::string not_zip = "this is not a zip archive";
  const std::string tampered = [&] {
    // A release whose manifest lists a file that the archive lacks.
    TempDir scratch;
    WriteInstallation(scratch / "Release", Release(kNewReleaseId, 2));
    // Removed after the manifest was written, so the manifest still lists the icon.
    std::remove((scratch / "Release/Nivalet.png").c_str());
    RunOptions options;
    options.working_directory = scratch.path();
    RunProgram({"/usr/bin/zip", "-q", "-r", "-X", "-D", scratch / "r.zip", "Release"}, options);
    return ReadFile(scratch / "r.zip");
  }();
  for (const std::string& archive : {not_zip, tampered}) {
    // Each channel carries the digest of its own broken archive, which takes the run past the
    // checksum and into the unpacking.
    Serve(Render(ValidChannel(archive)), HttpsRoute::Ok(archive));
    const Result result = RunStage();
    // The message comes from the code that unpacks and verifies, and differs between the two
    // archives, so only the failure and the clean directory are tested.
    EXPECT_NE(result.outcome, "ok");
    EXPECT_TRUE(result.out.ends_with("VERIFY_UPDATE\n"));
    EXPECT_TRUE(Beside().empty()) << ::testing::PrintToString(Beside());
  }
}

TEST_F(LauncherStaging, AFailedWorkerCopyOrStartRemovesTheStageAndTheWorker) {
  // One set of routes serves both runs below, as nothing changes it in between.
  Serve(Render(ValidChannel()), HttpsRoute::Ok(archive_));
  StageSettings missing = Settings();
  missing.running_executable = scratch_ / "no-such-launcher";
  const Result copy = RunStage(missing);
  EXPECT_EQ(Kind(copy.outcome), "IoError") << copy.outcome;
  EXPECT_TRUE(Beside().empty()) << ::testing::PrintToString(Beside());

  // A copy that the system refuses to run: no interpreter line, no ELF.
  StageSettings unrunnable = Settings();
  unrunnable.running_executable = scratch_ / "not-a-program";
  // The file is executable by its mode, so copying it works and the start fails on the content
  // alone. This reaches the step after the copy.
  WriteFile(unrunnable.running_executable, "\x01\x02\x03 not a program\n", 0755);
  const Result start = RunStage(unrunnable);
  EXPECT_EQ(Kind(start.outcome), "SystemError") << start.outcome;
  EXPECT_TRUE(Beside().empty()) << ::testing::PrintToString(Beside());
}

// What a failed update made is removed through the directory it was made
// in, held from the start: when that directory is moved away and another
// put at its path while the update runs, the moved one is cleaned and the
// new one is not touched. The running launcher is a FIFO here, so the test
// moves the directory exactly while the staging copies it, the stage and
// the download directory complete.
TEST_F(LauncherStaging, AFailedUpdateIsCleanedUpInTheDirectoryItWasMadeIn) {
  Serve(Render(ValidChannel()), HttpsRoute::Ok(archive_));
  const std::string fifo = scratch_ / "running-launcher-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  StageSettings settings = Settings();
  settings.running_executable = fifo;
  const std::string moved = scratch_ / "moved-parent";
  std::string stage_seen;
  std::thread mover([&] {
    // Opening a FIFO for writing blocks until a reader opens it. This is the point of
    // synchronisation: the thread goes on when Stage starts to copy its executable, and Stage then
    // waits for data while the directory is moved.
    const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    // Must run before the rename, while the stage can still be found under the old path.
    for (const std::string& name : ListDirectory(parent_.path())) {
      if (name.starts_with(kStageDirectoryPrefix)) stage_seen = name;
    }
    // The mkdir runs only after a successful rename, and puts an empty directory where the staging
    // was started.
    if (rename(parent_.path().c_str(), moved.c_str()) != 0 || mkdir(parent_.path().c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot move the parent directory";
    }
    if (writer >= 0) {
      // Two bytes and the text make 17. Closing the FIFO afterwards gives the reader its end of
      // file, so the copy finishes and the start of the worker is tried.
      if (write(writer, "\x01\x02 not a program\n", 17) != 17) ADD_FAILURE() << "cannot write the FIFO";
      close(writer);
    }
  });
  const Result result = RunStage(settings);
  // Should the staging never have read the FIFO, this lets the mover go.
  const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  mover.join();
  if (release >= 0) close(release);

  EXPECT_NE(result.outcome, "ok");
  EXPECT_FALSE(result.staged);
  EXPECT_FALSE(stage_seen.empty()) << "the stage was complete when the directory moved";
  // The stage and the other things made by the run are gone from the moved directory, although its
  // old path now leads elsewhere.
  EXPECT_EQ(ListDirectory(moved), std::vector<std::string>{"Game"});
  EXPECT_TRUE(ListDirectory(parent_.path()).empty());
  EXPECT_EQ(ReadFile(moved + "/Game/MANIFEST.json"), installed_text_);
  // Puts the original directory back at its path for the fixture's cleanup. The rmdir succeeds
  // only on an empty directory, so the new one has to be untouched at this point.
  ASSERT_EQ(rmdir(parent_.path().c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), parent_.path().c_str()), 0);
}

// ---- The size bound ----------------------------------------------------------

TEST(StagingArchiveLimit, TwoGibibytesPassTheSizeTestAndOneByteMoreFails) {
  testing::UseTestKey();
  TempDir parent;
  WriteInstallation(parent / "Game", Release(kInstalledReleaseId, 1));
  const PackageManifest installed = Package::VerifyDirectory(parent / "Game").Manifest;
  HttpsServer server({});
  // Has the length and the characters that the identity rule wants, but is not computed from the
  // body. A body that passes the size test therefore ends at the checksum, and the message tells
  // which test was reached.
  const std::string digest = std::string(64, '0');
  // The document does not mention the size, so both runs use the same channel and differ only in
  // the length of the body.
  const auto serve = [&](std::size_t size) {
    const std::string document =
        "{\"schema\":1,\"platform\":\"linux-amd64\",\"sequence\":2,\"release_id\":\"" +
        kNewReleaseId + "\",\"archive_sha256\":\"" + digest + "\",\"archive_url\":\"" +
        server.Url(kArchivePath) + "\"}";
    server.SetRoutes({{kChannelPath, HttpsRoute::Ok(document)},
                      {kSignaturePath, HttpsRoute::Ok(testing::Sign(document))},
                      {kArchivePath, HttpsRoute::Trickle(size, 1 << 20, 0)}});
  };
  // The running executable is left unset, since neither run gets as far as copying the worker.
  StageSettings settings;
  settings.channel_url = server.Url(kChannelPath);
  settings.ca_file_for_tests = server.CaFile();
  settings.installation_directory = parent / "Game";

  const std::size_t limit = static_cast<std::size_t>(kArchiveLimit);
  // At exactly the limit the run gets past the size test and fails on the digest; with one byte
  // more it fails on the size. Together they show that the bound is inclusive.
  serve(limit);
  EXPECT_EQ(Describe([&] { Stage(installed, 0, "en", settings); }),
            "InvalidDataError: Launcher archive checksum differs");
  EXPECT_EQ(ListDirectory(parent.path()), std::vector<std::string>{"Game"});

  serve(limit + 1);
  EXPECT_EQ(Describe([&] { Stage(installed, 0, "en", settings); }),
            "InvalidDataError: Launcher archive too large");
  EXPECT_EQ(ListDirectory(parent.path()), std::vector<std::string>{"Game"});
}

// ---- The 30-second bounds ---------------------------------------------------
//
// Measured on a clock ten times as fast as real time, against a real server
// whose pauses are real: a pause of 3.1 real seconds is one of 31 on it.

constexpr int kClockFactor = 10;

class StagingDeadline : public LauncherStaging {
 protected:
  Result RunStageOn(const FastClock& clock) {
    StageSettings settings = Settings();
    // Stage gets a pointer, so the clock has to outlive the call. The tests keep it as a local
    // variable around the run.
    settings.clock = &clock;
    return RunStage(settings);
  }
};

TEST_F(StagingDeadline, ArchiveHeadersThatNeverComeEndTheUpdateAfterThirtySeconds) {
  Serve(Render(ValidChannel()), HttpsRoute::NeverAnswer(90));
  const FastClock clock(kClockFactor);
  const Result result = RunStageOn(clock);
  EXPECT_EQ(result.outcome, "CancelledError: " + std::string(platform::kHttpsTimeLimitMessage));
  // The lower bound leaves a second for rounding. The upper one shows that the limit was not
  // applied twice over; in real time the wait is about three seconds.
  EXPECT_GE(clock.Seconds(), 29.0);
  EXPECT_LT(clock.Seconds(), 60.0);
  // The first DOWNLOAD line needs the response headers, so it does not appear when they never
  // arrive.
  EXPECT_EQ(result.out, "CHECK_CHANNEL\nUPDATE_FOUND 2\n");
  EXPECT_TRUE(Beside().empty());
}

TEST_F(StagingDeadline, APauseOfThirtyOneSecondsBetweenBlocksEndsTheUpdate) {
  HttpsRoute archive = HttpsRoute::Ok(archive_);
  // Half the size plus one byte gives two blocks and so a single pause: 1000 bytes arrive as 501
  // and 499.
  archive.block_size = archive_.size() / 2 + 1;
  archive.block_delay = 31.0 / kClockFactor;
  Serve(Render(ValidChannel()), archive);
  const FastClock clock(kClockFactor);
  const Result result = RunStageOn(clock);
  EXPECT_EQ(result.outcome, "CancelledError: " + std::string(platform::kHttpsTimeLimitMessage));
  // The headers and the first block did arrive, so this timeout strikes in the middle of the body,
  // unlike the one where no answer comes.
  EXPECT_TRUE(result.out.starts_with("CHECK_CHANNEL\nUPDATE_FOUND 2\nDOWNLOAD 0 ")) << result.out;
  EXPECT_FALSE(result.out.ends_with("VERIFY_UPDATE\n"));
  EXPECT_TRUE(Beside().empty());
}

TEST_F(StagingDeadline, ASteadyDownloadLongerThanThirtySecondsCompletes) {
  // 36 blocks a second apart: 35 seconds in all, never a gap of 30.
  HttpsRoute archive = HttpsRoute::Ok(archive_);
  archive.block_size = archive_.size() / 35 + 1;
  archive.block_delay = 1.0 / kClockFactor;
  Serve(Render(ValidChannel()), archive);
  const FastClock clock(kClockFactor);
  const Result result = RunStageOn(clock);
  // Proves that the run really lasted longer than the limit. A limit on the whole transfer would
  // have ended it; one on each wait, starting again with each block, does not.
  EXPECT_GE(clock.Seconds(), 31.0);
  EXPECT_EQ(result.outcome, "ok");
  EXPECT_TRUE(result.staged);
  EXPECT_EQ(Beside().size(), 2u);
}

TEST_F(StagingDeadline, TheDocumentAndItsSignatureEachHaveThirtySeconds) {
  const std::string document = Render(ValidChannel());
  HttpsRoute slow_document = HttpsRoute::Ok(document);
  // 18 seconds for each response is below the limit, but 36 for both is above it. The run succeeds
  // only if the signature gets a new 30 seconds of its own.
  slow_document.delay_before_headers = 18.0 / kClockFactor;
  HttpsRoute slow_signature = HttpsRoute::Ok(testing::Sign(document));
  slow_signature.delay_before_headers = 18.0 / kClockFactor;
  server_->SetRoutes({{kChannelPath, slow_document},
                      {kSignaturePath, slow_signature},
                      {kArchivePath, HttpsRoute::Ok(archive_)}});
  const FastClock clock(kClockFactor);
  const Result result = RunStageOn(clock);
  EXPECT_GE(clock.Seconds(), 36.0);
  EXPECT_EQ(result.outcome, "ok");
  EXPECT_TRUE(result.staged);
}

// ---- The built launcher, end to end --------------------------------------------
//
// The self-updating build under test names a channel at a fixed port of
// 127.0.0.1 (NIVALET_CHANNEL_URL) and trusts a CA made when it was
// configured; NIVALET_TEST_TLS_DIR holds that CA's server certificate and
// key. Only one server can hold the port, so every run of the built
// launcher against it lives in this one test.

std::optional<int> ChannelPort() {
  const std::string prefix = "https://127.0.0.1:";
  const std::string url(ChannelUrl);
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::string rest = url.substr(prefix.size());
  if (rest.substr(rest.find('/')) != kChannelPath) return std::nullopt;
  return std::stoi(rest.substr(0, rest.find('/')));
}

// The id of a process that has ended and been reaped: a caller that the
// worker finds gone at once.
std::int32_t EndedProcessId() {
  const pid_t child = fork();
  // _exit leaves without flushing the stdio buffers copied by fork, so pending test output is not
  // written twice.
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is reaped, an ended child stays as a zombie whose id still counts as existing; after
  // this call the id is free.
  waitpid(child, &status, 0);
  return child;
}

TEST(SelfUpdateChannelPort, TheBuiltLauncherUpdatesItselfThroughItsChannel) {
  const std::string tls = NIVALET_TEST_TLS_DIR;
  const std::optional<int> port = ChannelPort();
  // Without the certificate files or a usable port the built launcher could not reach this server,
  // so the test is skipped and not failed.
  if (tls.empty() || !port) {
    GTEST_SKIP() << "this build's channel is not served by the tests (NIVALET_TEST_TLS_DIR)";
  }
  testing::UseTestKey();
  HttpsServer::Options options;
  options.port = *port;
  options.certificates = testing::TestCertificates{tls + "/ca.pem", tls + "/server.pem",
                                                   tls + "/server.key"};
  HttpsServer server({}, options);

  TempDir parent;
  const std::string installation = parent / "Game";
  ManifestSpec installed = testing::StandardInstallation();
  installed.release_id = kInstalledReleaseId;
  installed.launcher_sequence = 1;
  WriteInstallation(installation, installed);

  // Like the fixture's Serve, but for the local server. The release id is the same for each
  // sequence, so the archives served here have to carry that id.
  const auto serve = [&](std::int64_t sequence, const std::string& archive,
                         std::optional<std::string> signature = std::nullopt) {
    const std::string document = Render({{"schema", "1"},
                                         {"platform", "\"linux-amd64\""},
                                         {"sequence", std::to_string(sequence)},
                                         {"release_id", Quoted(kNewReleaseId)},
                                         {"archive_sha256", Quoted(testing::Sha256Hex(archive))},
                                         {"archive_url", Quoted(server.Url(kArchivePath))}});
    server.SetRoutes({{kChannelPath, HttpsRoute::Ok(document)},
                      {kSignaturePath, HttpsRoute::Ok(signature ? *signature
                                                                : testing::Sign(document))},
                      {kArchivePath, HttpsRoute::Ok(archive)}});
  };
  // Runs the launcher inside the installation, so after a successful update the next call already
  // runs the one that was swapped in.
  const auto check = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), installation + "/Nivalet");
    return RunProgram(arguments);
  };
  const std::vector<std::string> nothing_beside{"Game"};

  ManifestSpec next = testing::StandardInstallation();
  next.release_id = kNewReleaseId;
  next.launcher_sequence = 2;
  // Changes the content of one file, so that the new release differs from the installed one in
  // more than its manifest.
  next.files[0].content += "# release 2\n";
  const std::string archive = ReleaseArchive(next);

  {
    SCOPED_TRACE("not newer");
    // The channel offers sequence 1, which is also the installed one.
    serve(1, archive);
    const ProcessResult result = check({"--self-update-check", "777", "en"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "CHECK_CHANNEL\nCURRENT\n");
    EXPECT_EQ(ListDirectory(parent.path()), nothing_beside);
  }
  {
    SCOPED_TRACE("a forged channel");
    serve(2, archive, testing::Sign("another document"));
    const ProcessResult result = check({"--self-update-check", "777", "en"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "CHECK_CHANNEL\n");
    EXPECT_EQ(result.err,
              "Nivalet could not start: Invalid launcher channel signature\n"
              "Restore the official signed distribution or use --repair.\n");
    EXPECT_EQ(ListDirectory(parent.path()), nothing_beside);
  }
  {
    SCOPED_TRACE("a missing key in a signed channel");
    // The schema and platform are valid and the three other rules have no key to read; "sequence"
    // is reported because it is the first one looked for.
    const std::string document = "{\"schema\":1,\"platform\":\"linux-amd64\"}";
    server.SetRoutes({{kChannelPath, HttpsRoute::Ok(document)},
                      {kSignaturePath, HttpsRoute::Ok(testing::Sign(document))}});
    // No caller is given, so not even the first progress line is printed and standard output stays
    // empty.
    const ProcessResult result = check({"--self-update-check"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Nivalet could not start: Required key is absent: sequence\n"
              "Restore the official signed distribution or use --repair.\n");
  }
  {
    SCOPED_TRACE("an update with a caller");
    serve(2, archive);
    // The run ends when its standard output closes, that is once the worker
    // and the new launcher that it starts (and its game) have ended too.
    const ProcessResult result =
        check({"--self-update-check", std::to_string(EndedProcessId()), "es"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    const std::string length = std::to_string(archive.size());
    // The shortest good run has six lines: the check, the update found, two downloads, the
    // verification and the final word. Lines from the new launcher may follow them.
    ASSERT_GE(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[0], "CHECK_CHANNEL");
    EXPECT_EQ(lines[1], "UPDATE_FOUND 2");
    EXPECT_EQ(lines[2], "DOWNLOAD 0 " + length);
    // Searched for and not indexed, because the number of progress lines before it depends on how
    // fast the download was.
    const auto verify = std::find(lines.begin(), lines.end(), "VERIFY_UPDATE");
    ASSERT_NE(verify, lines.end()) << result.out;
    EXPECT_EQ(*(verify - 1), "DOWNLOAD " + length + " " + length);
    // Makes sure that there is a next line before it is read below.
    ASSERT_NE(verify + 1, lines.end());
    EXPECT_EQ(*(verify + 1), "UPDATED");
    // The worker swapped the installation and cleaned up after itself.
    EXPECT_EQ(Package::VerifyDirectory(installation).Manifest.ReleaseId(), kNewReleaseId);
    EXPECT_EQ(ListDirectory(parent.path()), nothing_beside);
  }
  {
    SCOPED_TRACE("an update without a caller");
    // Starts from release 2, which is now installed, and keeps its release id. Only the higher
    // sequence makes this one an update, and so the sequence is what is checked at the end.
    ManifestSpec third = next;
    third.launcher_sequence = 3;
    third.files[0].content += "# release 3\n";
    const std::string third_archive = ReleaseArchive(third);
    serve(3, third_archive);
    const ProcessResult result = check({"--self-update-check"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Without a caller there are no progress lines, so the final word comes first. What the
    // started launcher prints may follow, hence the comparison of the beginning alone.
    EXPECT_TRUE(result.out.starts_with("UPDATED\n")) << result.out;
    EXPECT_EQ(Package::VerifyDirectory(installation).Manifest.LauncherSequence(), 3);
    EXPECT_EQ(ListDirectory(parent.path()), nothing_beside);
  }
}

}  // namespace
}  // namespace nivalet::SelfUpdate
