/*
 * Runs the launcher binary's update commands as child processes on signed releases in a temporary
 * directory and checks exit codes, output and what is left on disk. The fixture writes a manifest
 * with its signature, Plan reports which chunks the cache still lacks, and Install builds a tree
 * from the cache. The expected report uses the manifest last written through the fixture, so a
 * changed release must be written before the command whose output is compared. Other tests damage
 * inputs, kill the launcher through strace, run plans side by side or fill up a small file system.
 */
#include "installation/game_update.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "support/test_support.h"

extern char** environ;

namespace nivalet {
namespace {

using testing::ListDirectory;
using testing::ManifestSpec;
using testing::PathExists;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProgram;
using testing::Sha256Hex;
using testing::TempDir;
using testing::WriteFile;

constexpr char kStrace[] = "/usr/bin/strace";
// A sanitizer build's leak check cannot run under ptrace.
const testing::RunOptions kUnderStrace{.set_environment = {{"ASAN_OPTIONS", "detect_leaks=0"}}};
constexpr char kAdvice[] = "Restore the official signed distribution or use --repair.";

std::string FailureReport(const std::string& message) {
  return "Nivalet could not start: " + message + "\n" + kAdvice + "\n";
}

// A release with three files, chunked so that one digest recurs: "big" is
// AAAA BBBB AAAA, "small" is BBBB CC, and "empty" has no chunk at all.
constexpr char kGame[] = "#!/bin/sh\nexit 0\n";
constexpr char kLauncher[] = "launcher bytes";

// The order of the files matters: AllChunks lists the digests in this order, and the damaged-files
// test replaces entries 2 and 3 by index. Seven chunk places hold five different chunks, since
// AAAA recurs within one file and BBBB in another.
ManifestSpec Release() {
  ManifestSpec spec;
  spec.update_protocol = 1;
  spec.launcher_handoff = 1;
  // Each of these two is one chunk of its own.
  spec.files.push_back({"game", kGame, true, {}});
  spec.files.push_back({"Nivalet", kLauncher, true, {}});
  spec.files.push_back({"data/big.pak", "AAAABBBBAAAA", false, {4, 4, 4}});
  spec.files.push_back({"data/small.pak", "BBBBCC", false, {4, 2}});
  spec.files.push_back({"empty", "", false, {}});
  return spec;
}

struct Chunk {
  std::string sha256;
  std::size_t bytes;
};

Chunk Of(const std::string& content) { return {Sha256Hex(content), content.size()}; }

// Every chunk of Release(), in the order the manifest first lists it.
std::vector<Chunk> AllChunks() { return {Of(kGame), Of(kLauncher), Of("AAAA"), Of("BBBB"), Of("CC")}; }

// A program run in the background, its standard output going to a file.
class BackgroundProgram {
 public:
  // The words are taken by value because posix_spawn wants writable char pointers; they need to
  // last only until the call returns. It makes no PATH search, so the first word must be a path.
  BackgroundProgram(std::vector<std::string> argv, const std::string& output) {
    std::vector<char*> pointers;
    for (std::string& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After a failure the pid is not to be relied on, so it is set back to -1, which the other
    // methods read as no child.
    if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BackgroundProgram() {
    // A child already reaped is skipped, because the kernel may have given its number to another
    // process. One still tracked is killed first and then reaped, so that the wait ends and no
    // zombie stays.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool Running() {
    if (pid_ <= 0) return false;
    // WNOHANG makes waitpid return 0 while the child runs. Any other result ends the tracking, and
    // the exit status stays in status_ for Wait to read.
    if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // The exit code once it has ended; -1 when it could not start or was killed.
  int Wait() {
    // Once Running has reaped the child, pid_ is -1 and no second waitpid is made; the stored
    // status is read instead.
    if (pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return pid_ == -1 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  // WIFEXITED is false for -1, so a child that never started gives -1 from Wait and not an exit
  // code.
  int status_ = -1;
};

class GameUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeDirectories(cache_);
    WriteRelease(Release());
  }

  // The signature is made over the very bytes that were written, and manifest_ keeps them for the
  // digest in Report.
  void WriteRelease(const ManifestSpec& spec) {
    manifest_ = testing::ManifestJson(spec);
    WriteFile(manifest_path_, manifest_);
    WriteFile(signature_path_, testing::Sign(manifest_));
  }

  // "-" stands for no previous installation. The last word must be "-" too, as a plan has no
  // destination.
  ProcessResult Plan(const std::string& previous = "-") {
    return RunProgram({testing::LauncherBinary(), "--update-plan", manifest_path_, signature_path_,
                       previous, cache_, "-"});
  }

  ProcessResult Install(const std::string& destination) {
    return RunProgram({testing::LauncherBinary(), "--update-install", manifest_path_,
                       signature_path_, "-", cache_, destination});
  }

  // Compared byte for byte: no spaces, no line end, entries in the order given, with "bytes":2 for
  // "CC". The release id comes from Release(), so a test that changes the release must keep its
  // id.
  std::string Report(const std::vector<Chunk>& missing) const {
    std::string text = "{\"release_id\":\"" + Release().release_id + "\",\"manifest_sha256\":\"" +
                       Sha256Hex(manifest_) + "\",\"missing\":[";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i) text += ",";
      text += "{\"sha256\":\"" + missing[i].sha256 + "\",\"bytes\":" + std::to_string(missing[i].bytes) + "}";
    }
    return text + "]}";
  }

  void FillCache(const std::vector<std::string>& contents) {
    for (const auto& content : contents) WriteFile(cache_ + "/" + Sha256Hex(content), content);
  }

  std::map<std::string, std::string> CacheContents() const {
    std::map<std::string, std::string> contents;
    for (const auto& name : ListDirectory(cache_)) contents[name] = ReadFile(cache_ + "/" + name);
    return contents;
  }

  // Looks only directly under root_, so an install into a deeper directory has to be checked in
  // that directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& name : ListDirectory(root_.path())) {
      if (name.rfind(".nivalet-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // Declared first because the initializers below are built from it, and members are initialized
  // in the order of their declaration.
  TempDir root_;
  std::string cache_ = root_ / "cache";
  std::string manifest_path_ = root_ / "new/MANIFEST.json";
  std::string signature_path_ = root_ / "new/MANIFEST.json.minisig";
  std::string manifest_;
};

TEST_F(GameUpdateTest, ArgumentsAreCheckedAroundAuthentication) {
  const std::string binary = testing::LauncherBinary();
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The signature case has a wrong last word as well, and still the signature is what the failure
  // names, so authentication comes first. An empty message means that only the exit code and the
  // empty output are checked.
  const std::vector<Case> cases = {
      {{"--update-plan"}, "Invalid update arguments"},
      {{"--update-plan", "a", "b", "c", "d"}, "Invalid update arguments"},
      {{"--update-install", "a", "b", "c", "d", "e", "f"}, "Invalid update arguments"},
      // The fixed words are looked at only after the manifest has passed.
      {{"--update-plan", manifest_path_, signature_path_, "-", cache_, root_.path()}, "Invalid plan arguments"},
      {{"--update-install", manifest_path_, signature_path_, root_.path(), cache_, root_ / "dest"},
       "Invalid install arguments"},
      {{"--update-plan", manifest_path_, manifest_path_, "-", cache_, root_.path()},
       "Invalid distribution signature"},
      {{"--update-plan", root_ / "absent", signature_path_, "-", cache_, "-"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ProcessResult result = RunProgram(argv);
    EXPECT_EQ(result.exit_code, 1) << c.arguments[0];
    EXPECT_EQ(result.out, "");
    if (!c.message.empty()) {
      EXPECT_EQ(result.err, FailureReport(c.message));
    }
  }

  // Both features are required: handoff 0 with protocol 1 and handoff 1 with protocol 0 are each
  // refused, by plan and install alike.
  for (auto [handoff, protocol] : {std::pair{0, 1}, std::pair{1, 0}}) {
    ManifestSpec spec = Release();
    spec.launcher_handoff = handoff;
    spec.update_protocol = protocol;
    if (protocol == 0) {
      for (auto& file : spec.files) file.chunk_sizes.clear();
    }
    WriteRelease(spec);
    EXPECT_EQ(Plan().err, FailureReport("Release does not support incremental updates"));
    EXPECT_EQ(Install(root_ / "dest").err, FailureReport("Release does not support incremental updates"));
  }
}

TEST_F(GameUpdateTest, PlanReportsEachMissingDigestOnceAtItsFirstPlace) {
  ProcessResult result = Plan();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, Report(AllChunks()));

  // With every chunk cached there is nothing left to look for, and a previous installation that
  // does not exist changes nothing in the report.
  FillCache({kGame, kLauncher, "AAAA", "BBBB", "CC"});
  result = Plan(root_ / "no such previous installation");
  EXPECT_EQ(result.out, Report({}));
}

TEST_F(GameUpdateTest, PlanDeletesStaleEntriesButNeverALinkTarget) {
  WriteFile(cache_ + "/" + Of("AAAA").sha256, "AAA");  // wrong size
  WriteFile(root_ / "target", "BBBB");
  ASSERT_EQ(symlink((root_ / "target").c_str(), (cache_ + "/" + Of("BBBB").sha256).c_str()), 0);
  // A socket cannot even be opened; it is no chunk file all the same.
  ASSERT_EQ(mknod((cache_ + "/" + Of("CC").sha256).c_str(), S_IFSOCK | 0644, 0), 0);
  WriteFile(cache_ + "/unrelated", "left alone");

  ProcessResult result = Plan();
  // All five chunks are reported: the three names planted above count as absent, even the link
  // that leads to the right bytes, and the other two were never cached.
  EXPECT_EQ(result.out, Report(AllChunks()));
  EXPECT_EQ(ListDirectory(cache_), std::vector<std::string>{"unrelated"});
  EXPECT_EQ(ReadFile(root_ / "target"), "BBBB");
}

TEST_F(GameUpdateTest, PlansNeverRemoveChunksThatAnotherProcessStoresMeanwhile) {
  // Thousands of small chunks, so that plans running over the cache meet
  // the other process's moves into place many times.
  std::vector<std::string> chunks;
  std::string data;
  for (int i = 0; i < 6000; ++i) {
    std::string chunk = "chunk " + std::to_string(i) + " ";
    // The number is followed by a space before the dots, so padding keeps all chunks different.
    // The whole file has 6000 times 64, or 384,000, bytes.
    chunk.resize(64, '.');
    data += chunk;
    chunks.push_back(std::move(chunk));
  }
  ManifestSpec spec = Release();
  spec.files.push_back({"data/many.pak", data, false, std::vector<std::size_t>(chunks.size(), 64)});
  WriteRelease(spec);
  const std::string previous = root_ / "previous";
  testing::WriteInstallation(previous, spec);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::RunProgram({"/bin/rm", "-rf", cache_});
    testing::MakeDirectories(cache_);
    // The storing plan takes every chunk from the previous installation,
    // each by a non-replacing move; meanwhile plans without one keep
    // looking at the same names until it is done.
    BackgroundProgram storing({testing::LauncherBinary(), "--update-plan", manifest_path_, signature_path_,
                               previous, cache_, "-"},
                              root_ / "storing.out");
    // Running turns false as soon as the child has ended. The bound of 1000 plans keeps the loop
    // finite; if it is reached, Wait blocks until the storing plan is done.
    for (int plans = 0; storing.Running() && plans < 1000; ++plans) {
      const ProcessResult looking = Plan();
      ASSERT_EQ(looking.exit_code, 0) << looking.err;
    }
    ASSERT_EQ(storing.Wait(), 0);
    EXPECT_EQ(ReadFile(root_ / "storing.out"), Report({}));

    // Losses are counted and checked once, so that a failure gives one line and not thousands.
    std::size_t lost = 0;
    for (const std::string& chunk : chunks) {
      const std::string path = cache_ + "/" + Sha256Hex(chunk);
      if (!PathExists(path) || ReadFile(path) != chunk) ++lost;
    }
    EXPECT_EQ(lost, 0u);
    // Without a previous installation an empty report must come from the cache alone. This also
    // covers the five chunks of Release(), which the loop above leaves out.
    EXPECT_EQ(Plan().out, Report({}));
  }
}

TEST_F(GameUpdateTest, ADirectoryUnderANeededChunkNameEndsThePlan) {
  // A directory is never removed from the cache; the plan cannot go on.
  testing::MakeDirectories(cache_ + "/" + Of("BBBB").sha256 + "/inside");
  ProcessResult result = Plan();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Nivalet could not start: "), std::string::npos);
  // The inner directory still stands, so the plan did not clear the tree out of its way.
  EXPECT_TRUE(PathExists(cache_ + "/" + Of("BBBB").sha256 + "/inside"));
}

TEST_F(GameUpdateTest, PlanReusesTheSignedChunksOfAPreviousInstallation) {
  const std::string previous = root_ / "previous";
  testing::WriteInstallation(previous, Release());

  ProcessResult result = Plan(previous);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, Report({}));
  EXPECT_EQ(CacheContents().size(), AllChunks().size());
  for (const auto& name : ListDirectory(cache_)) EXPECT_EQ(name.rfind(".chunk-", 0), std::string::npos);
}

// Each chunk is written into a file without a name and linked under its
// own; where the kernel refuses the direct link, through the file's entry in
// /proc, and where both fail, through a named temporary file and a rename.
// Every way stores the same complete files with the usual mode, one name
// each.
TEST_F(GameUpdateTest, PlanStoresTheSameChunkFilesWhicheverWayTheyAreLinked) {
  const std::string previous = root_ / "previous";
  testing::WriteInstallation(previous, Release());
  // An ordinary file made under the current umask. The launcher inherits that umask, so the stored
  // chunks should end up with the same mode bits.
  WriteFile(root_ / "reference", "x");
  struct stat reference;
  ASSERT_EQ(stat((root_ / "reference").c_str(), &reference), 0);
  const std::size_t chunks = AllChunks().size();

  struct Case {
    const char* what;
    std::vector<std::string> injection;  // strace options
    std::size_t links;                   // successful linkat calls
    std::size_t renames;                 // successful renameat2 calls
  };
  // There are five chunks. The second case makes ten linkat calls, of which 1, 3, 5, 7 and 9 fail
  // and the other five succeed, so it still counts five links. With every linkat refused, five
  // renames take their place.
  const Case cases[] = {
      {"the descriptor linked directly", {}, chunks, 0},
      // Odd calls are each chunk's direct link, even ones its /proc link.
      {"the direct link refused", {"-e", "inject=linkat:error=ENOENT:when=1+2"}, chunks, 0},
      {"no link at all", {"-e", "inject=linkat:error=ENOENT"}, 0, chunks},
      {"no hard links on the file system", {"-e", "inject=linkat:error=EPERM"}, 0, chunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RunProgram({"/bin/rm", "-rf", cache_});
    testing::MakeDirectories(cache_);
    const std::string trace = root_ / "trace";
    // Without -f strace puts no process id in front of a line, so the counting below can match a
    // call's name at the start.
    std::vector<std::string> argv = {kStrace, "-qq", "-o", trace, "-e", "trace=linkat,renameat2"};
    argv.insert(argv.end(), c.injection.begin(), c.injection.end());
    argv.insert(argv.end(), {"--", testing::LauncherBinary(), "--update-plan", manifest_path_, signature_path_,
                             previous, cache_, "-"});
    const ProcessResult result = RunProgram(argv, kUnderStrace);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, Report({}));

    const std::map<std::string, std::string> contents = CacheContents();
    ASSERT_EQ(contents.size(), chunks);
    for (const auto& [name, content] : contents) {
      EXPECT_EQ(name, Sha256Hex(content));
      struct stat status;
      ASSERT_EQ(lstat((cache_ + "/" + name).c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(status.st_mode & 07777, reference.st_mode & 07777) << name;
      EXPECT_EQ(status.st_nlink, 1u) << name;
    }

    std::size_t links = 0, renames = 0;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      // A refused call returns -1 and its line does not end in " = 0", so only calls that took
      // effect are counted.
      if (line.ends_with(" = 0")) {
        if (line.starts_with("linkat(")) ++links;
        if (line.starts_with("renameat2(")) ++renames;
      }
    }
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(renames, c.renames);
  }
}

// A plan killed while it stores a chunk, in the middle of a write or at a
// link, leaves no half-written file and no temporary name in the cache: the
// unfinished file never had a name. The next plan stores the rest.
TEST_F(GameUpdateTest, APlanKilledWhileStoringLeavesOnlyCompleteChunks) {
  const std::string previous = root_ / "previous";
  testing::WriteInstallation(previous, Release());
  const std::vector<std::string> plan = {testing::LauncherBinary(), "--update-plan", manifest_path_,
                                         signature_path_, previous, cache_, "-"};
  // Which call of `syscall` is the `nth` one on the cache, from a run
  // without injection: a sanitizer's runtime makes calls of its own.
  const auto nth_on_cache = [&](const std::string& syscall, int nth) {
    testing::RunProgram({"/bin/rm", "-rf", cache_});
    testing::MakeDirectories(cache_);
    const std::string trace = root_ / "trace";
    // With -y strace prints the path behind each descriptor, which is how a line is recognised as
    // a call on the cache.
    std::vector<std::string> argv = {kStrace, "-qq", "-y", "-o", trace, "-e", "trace=" + syscall, "--"};
    argv.insert(argv.end(), plan.begin(), plan.end());
    EXPECT_EQ(RunProgram(argv, kUnderStrace).exit_code, 0);
    std::istringstream lines(ReadFile(trace));
    int call = 0, found = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(syscall + "(")) continue;
      ++call;
      if (line.find(cache_) != std::string::npos && ++found == nth) return call;
    }
    ADD_FAILURE() << "no " << nth << ". " << syscall << " on the cache";
    return 0;
  };
  struct Case {
    const char* syscall;
    int nth;  // of the calls on the cache; each chunk is one write and one link
  };
  const Case cases[] = {{"write", 1}, {"write", 3}, {"write", 5}, {"linkat", 1}, {"linkat", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.syscall) + " " + std::to_string(c.nth));
    const int when = nth_on_cache(c.syscall, c.nth);
    // The measuring run has filled the cache, so it is emptied again; otherwise the run to be
    // killed would have nothing to store.
    testing::RunProgram({"/bin/rm", "-rf", cache_});
    testing::MakeDirectories(cache_);
    std::vector<std::string> argv = {kStrace, "-qq", "-o", "/dev/null", "-e", std::string("trace=") + c.syscall, "-e",
                                     std::string("inject=") + c.syscall + ":signal=KILL:when=" + std::to_string(when),
                                     "--"};
    argv.insert(argv.end(), plan.begin(), plan.end());
    const ProcessResult killed = RunProgram(argv, kUnderStrace);
    // strace ends itself with the signal that ended the traced program, which shows here as 128 +
    // 9 = 137.
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
    const std::map<std::string, std::string> contents = CacheContents();
    // The nth write or link belongs to the nth chunk, which has no name yet: a kill at write 3
    // leaves two chunks, one at linkat 4 leaves three.
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(c.nth - 1)) << "the chunks stored before the kill";
    for (const auto& [name, content] : contents) EXPECT_EQ(name, Sha256Hex(content));
    EXPECT_EQ(Plan(previous).out, Report({}));
    EXPECT_EQ(CacheContents().size(), AllChunks().size());
  }
}

TEST_F(GameUpdateTest, PlanTakesOnlyWhatStillMatchesFromDamagedPreviousFiles) {
  // The previous release keeps its chunks in one file each so that each
  // kind of damage touches exactly one place.
  ManifestSpec previous_spec = Release();
  // Indexes 2 and 3 are the two .pak entries of Release(). In this older release AAAA and CC stand
  // only in big.pak, while BBBB stands in small.pak too.
  previous_spec.files[2] = {"data/big.pak", "AAAABBBBCC", false, {4, 4, 2}};
  previous_spec.files[3] = {"data/small.pak", "BBBB", false, {4}};
  const std::string previous = root_ / "previous";

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::vector<Chunk> missing;
  };
  // In big.pak AAAA is bytes 0 to 3, BBBB 4 to 7 and CC 8 to 9, so a cut at 6 leaves only the
  // first whole. The link leads to intact bytes, and still nothing is taken through it. Without a
  // signed manifest no previous file is used, yet the plan itself succeeds.
  const Case cases[] = {
      {"cut short inside the second chunk",
       [&] { testing::RunProgram({"/usr/bin/truncate", "-s", "6", previous + "/data/big.pak"}); },
       // BBBB comes from small.pak instead; CC lay after the cut.
       {Of("CC")}},
      {"one byte changed inside the first chunk",
       [&] { WriteFile(previous + "/data/big.pak", "AAxABBBBCC"); },
       {Of("AAAA")}},
      {"replaced by a link",
       [&] {
         // The name has to be free first, as symlink fails on an existing one. A failing ASSERT_EQ
         // leaves only this lambda, so the plan below still runs.
         std::remove((previous + "/data/big.pak").c_str());
         ASSERT_EQ(symlink((root_ / "copy").c_str(), (previous + "/data/big.pak").c_str()), 0);
         WriteFile(root_ / "copy", "AAAABBBBCC");
       },
       {Of("AAAA"), Of("CC")}},
      {"unsigned manifest",
       [&] { WriteFile(previous + "/MANIFEST.json.minisig", "not a signature"); },
       AllChunks()},
      {"manifest missing",
       [&] { std::remove((previous + "/MANIFEST.json").c_str()); },
       AllChunks()},
  };
  for (const Case& c : cases) {
    // Each case starts anew, because a cache filled by one case would hide the damage done in the
    // next.
    testing::RunProgram({"/bin/rm", "-rf", previous, cache_});
    testing::MakeDirectories(cache_);
    testing::WriteInstallation(previous, previous_spec);
    c.damage();
    ProcessResult result = Plan(previous);
    EXPECT_EQ(result.exit_code, 0) << c.what << ": " << result.err;
    EXPECT_EQ(result.out, Report(c.missing)) << c.what;
  }

  // Without update_protocol 1 the previous files are not read at all.
  testing::RunProgram({"/bin/rm", "-rf", previous, cache_});
  testing::MakeDirectories(cache_);
  ManifestSpec unchunked = Release();
  unchunked.update_protocol = 0;
  for (auto& file : unchunked.files) file.chunk_sizes.clear();
  testing::WriteInstallation(previous, unchunked);
  EXPECT_EQ(Plan(previous).out, Report(AllChunks()));
}

TEST_F(GameUpdateTest, InstallAssemblesAVerifiedTreeAndLeavesTheCacheAsItWas) {
  FillCache({kGame, kLauncher, "AAAA", "BBBB", "CC"});
  const auto cache_before = CacheContents();
  // The launcher inherits this mask. Under 0077 a plain create would give at most 0700 and 0600,
  // so the 0755 and 0644 expected below show that the modes do not depend on the mask.
  const mode_t old_mask = umask(0077);
  ProcessResult result = Install(root_ / "installed");
  // Restored at once, since the mask belongs to the whole test process and would change the files
  // that later tests make.
  umask(old_mask);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");

  const std::string installed = root_ / "installed";
  EXPECT_EQ(ReadFile(installed + "/data/big.pak"), "AAAABBBBAAAA");
  EXPECT_EQ(ReadFile(installed + "/data/small.pak"), "BBBBCC");
  EXPECT_EQ(ReadFile(installed + "/empty"), "");
  EXPECT_EQ(ReadFile(installed + "/MANIFEST.json"), manifest_);
  EXPECT_EQ(ReadFile(installed + "/MANIFEST.json.minisig"), ReadFile(signature_path_));
  struct stat status;
  ASSERT_EQ(stat((installed + "/game").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((installed + "/empty").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(ListDirectory(installed),
            (std::vector<std::string>{"MANIFEST.json", "MANIFEST.json.minisig", "Nivalet", "data", "empty", "game"}));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(CacheContents(), cache_before);
}

TEST_F(GameUpdateTest, InstallFailuresLeaveNothingBehind) {
  FillCache({kGame, kLauncher, "AAAA", "CC"});
  const auto cache_before = CacheContents();
  ProcessResult result = Install(root_ / "installed");
  EXPECT_EQ(result.err, FailureReport("Chunk unavailable: " + Of("BBBB").sha256));
  EXPECT_FALSE(PathExists(root_ / "installed"));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(CacheContents(), cache_before);

  // Completes the cache, so that the refusals below come from the destination alone.
  FillCache({"BBBB"});
  testing::MakeDirectories(root_ / "existing");
  ASSERT_EQ(symlink((root_ / "nowhere").c_str(), (root_ / "dangling").c_str()), 0);
  testing::MakeDirectories(root_ / "real-parent");
  ASSERT_EQ(symlink((root_ / "real-parent").c_str(), (root_ / "linked-parent").c_str()), 0);
  testing::MakeDirectories(root_ / "far/deep");
  ASSERT_EQ(symlink((root_ / "far/deep").c_str(), (root_ / "deep-link").c_str()), 0);
  // A dangling link counts as an existing destination: the name is taken though nothing stands
  // behind it. The kernel would resolve deep-link/../existing to far/existing, which does not
  // exist, but by its text the path is the existing directory under root_. A parent that is a link
  // is refused even where it leads to a real directory.
  const std::pair<std::string, std::string> refused[] = {
      {root_ / "existing", "Install destination already exists"},
      {root_ / "dangling", "Install destination already exists"},
      // Named by its text below the parent, where "existing" stands, however
      // the kernel would resolve the spelling.
      {root_ / "nonexistent/../existing", "Install destination already exists"},
      {root_ / "deep-link/../existing", "Install destination already exists"},
      {root_ / "fresh/", "Directory must be real"},
      {root_ / "linked-parent/new", "Directory must be real"},
  };
  for (const auto& [destination, message] : refused) {
    EXPECT_EQ(Install(destination).err, FailureReport(message)) << destination;
  }
  EXPECT_EQ(ListDirectory(root_ / "existing"), std::vector<std::string>{});
  EXPECT_TRUE(Leftovers().empty());
  // Nothing was created behind the links either, where the kernel's reading of a path would have
  // led.
  EXPECT_TRUE(ListDirectory(root_ / "real-parent").empty());
  EXPECT_EQ(ListDirectory(root_ / "far"), std::vector<std::string>{"deep"});
}

TEST_F(GameUpdateTest, AFailedInstallOfADeepTreeRemovesItsWorkDirectoryUnderTheUsualLimit) {
  // 1,100 nested directories, one more descriptor each than the usual
  // limit of 1,024 allows; the signed digest of the file at the bottom is
  // that of other bytes than its chunks hold, so the assembled tree fails
  // its verification.
  std::string deep;
  for (int i = 0; i < 1100; ++i) deep += "d/";
  deep += "file";
  ManifestSpec spec = Release();
  spec.files.push_back({deep, "DDDDEEEE", false, {4, 4}});
  std::string manifest = testing::ManifestJson(spec);
  const std::string signed_digest = Sha256Hex("DDDDEEEE");
  // Only the digest of the whole file is exchanged. The chunk digests still match, so the chunks
  // pass and the assembled file does not. The change comes before signing, so the signature holds.
  manifest.replace(manifest.find(signed_digest), signed_digest.size(), Sha256Hex("DDDDFFFF"));
  WriteFile(manifest_path_, manifest);
  WriteFile(signature_path_, testing::Sign(manifest));
  FillCache({kGame, kLauncher, "AAAA", "BBBB", "CC", "DDDD", "EEEE"});

  // The shell sets the limit so that it binds the launcher and not the test process. exec puts the
  // launcher in the shell's place, and the word after the script only fills $0.
  const ProcessResult result = RunProgram(
      {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$@\"", "sh", testing::LauncherBinary(), "--update-install",
       manifest_path_, signature_path_, "-", cache_, root_ / "installed"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, FailureReport("Installed file changed: " + deep));
  EXPECT_FALSE(PathExists(root_ / "installed"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(GameUpdateTest, InstallOnAFullDiskRemovesItsWorkDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string small = root_ / "small";
  testing::MakeDirectories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs here";
  ManifestSpec spec = Release();
  // One chunk of 256 KiB, four times what the file system holds, so the install is bound to run
  // out of space.
  const std::string big(256 * 1024, 'z');
  spec.files.push_back({"huge.pak", big, false, {big.size()}});
  WriteRelease(spec);
  FillCache({kGame, kLauncher, "AAAA", "BBBB", "CC", big});
  const auto cache_before = CacheContents();

  ProcessResult result = Install(small + "/installed");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Nivalet could not start: "), std::string::npos);
  EXPECT_TRUE(ListDirectory(small).empty()) << "work directory removed";
  EXPECT_EQ(CacheContents(), cache_before);
  // The checks since the mount are EXPECTs, so a failing one still gets here. A mount left behind
  // would keep the temporary directory from being removed.
  umount(small.c_str());
}

}  // namespace
}  // namespace nivalet
