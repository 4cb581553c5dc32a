/*
 * Checks how a startup failure reaches the user, both as text on a descriptor and as a dialog. The
 * text is captured through a pipe and compared byte for byte. The dialog is a fake program that
 * writes the arguments it was given to a file named by an environment variable, and the test polls
 * that file because the dialog runs separately from the caller.
 */
#include "launcher/startup_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace nivalet::Program {
namespace {

using testing::TempDir;

const std::string kFakeDialog = NIVALET_SOURCE_DIR "/tests/support/fake_zenity";

// What ReportStartupFailure writes to its descriptor, with no dialog program.
std::string ReportedLines(const std::vector<std::string>& arguments, const std::string& message) {
  // The dialog path names nothing inside a fresh directory, so only the descriptor output is
  // exercised.
  TempDir temp;
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ReportStartupFailure(arguments, message, temp / "no-dialog-here", fds[1]);
  // The write end must be closed before the loop below, since read returns 0 only once no write
  // end is open.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t count;
  while ((count = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(count));
  close(fds[0]);
  return out;
}

TEST(ReportStartupFailure, WritesTheMessageAndTheAdviceAsTwoLines) {
  const std::string expected =
      "Nivalet could not start: Installed file changed: game\n"
      "Restore the official signed distribution or use --repair.\n";
  // Every argument list, with or without the trailing "42" and "es", must yield the same English
  // text.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--verify"},
        {"--self-update-apply", "a", "b", "c", "d", "42", "es"},
        {"--self-update-apply", "a", "b", "c", "d"}}) {
    EXPECT_EQ(ReportedLines(arguments, "Installed file changed: game"), expected);
  }
  // A platform message is printed unchanged, line feeds and all.
  EXPECT_EQ(ReportedLines({}, "first\nsecond"),
            "Nivalet could not start: first\nsecond\n"
            "Restore the official signed distribution or use --repair.\n");
}

// Waits for the fake dialog, which runs on its own, to finish its record.
std::string WaitForRecord(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::PathExists(path)) {
      const std::string record = testing::ReadFile(path);
      // The record is complete once it ends in a NUL and a line feed. The explicit length 2
      // matters, because a constructor without it would stop at the NUL and the test would match
      // any file.
      if (record.ends_with(std::string("\0\n", 2))) return record;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(ShowStartupError, StartsTheDialogWithErrorAndTheVerbatimText) {
  TempDir temp;
  const std::string record = temp / "dialog";
  // Set before the call because a new process gets its environment when it starts.
  setenv("NIVALET_FAKE_DIALOG_RECORD", record.c_str(), 1);
  ShowStartupError("line one\nline \"two\" $HOME *", kFakeDialog);
  unsetenv("NIVALET_FAKE_DIALOG_RECORD");
  // Quotes, $HOME and * must arrive untouched, which shows that no shell expands the text.
  EXPECT_EQ(WaitForRecord(record),
            std::string("--error") + '\0' + "--text=line one\nline \"two\" $HOME *" + '\0' + '\n');
}

TEST(ShowStartupError, ReturnsQuietlyWithoutAUsableDialogProgram) {
  TempDir temp;
  testing::MakeDirectories(temp / "directory");
  testing::WriteFile(temp / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  // Mode 0644 has no execute bit, so even root cannot run that file.
  for (const std::string& program :
       {temp / "missing", temp / "directory", temp / "not-executable", std::string()}) {
    EXPECT_NO_THROW(ShowStartupError("message", program)) << program;
  }
}

}  // namespace
}  // namespace nivalet::Program
