/*
 * Checks that a stage is either published whole by a rename or removed, and which failure the
 * caller gets when a step goes wrong. Files go in through CreateFile, Write and Finish, and
 * Publish then gives the tree its final name. Cleanup is exercised by three routes: WithStaging
 * around a body, an explicit Discard, and the destructor as the last resort. The usual proof is a
 * listing of the parent directory, where a leftover hidden stage would show up.
 * FailingFileOperations makes the nth call of one operation fail and counts the calls.
 */
#include "installation/staging_directory.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file_system.h"
#include "support/failing_file_operations.h"
#include "support/test_support.h"

namespace nivalet::installation {
namespace {

using testing::FailingFileOperations;
using testing::FileOperation;
using testing::ListDirectory;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;

// Uses lstat, so a symbolic link would report its own mode. The mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type. A failed lstat is recorded as a test failure and
// yields 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

class StagingDirectoryTest : public ::testing::Test {
 protected:
  // Must stay declared before parent_, whose initializer opens this directory: members are
  // initialized in order of declaration.
  TempDir temp_;
  platform::Fd parent_ = platform::OpenDirectory(temp_.path());
};

TEST_F(StagingDirectoryTest, IsAHiddenRandomSiblingWithTheDefaultMode) {
  // With this umask a directory asked for as 0777 comes out as 0750, the mode expected below. The
  // old umask is put back before the first assertion, since an ASSERT that fails returns at once
  // and would leave it changed for later tests.
  const mode_t previous = umask(0027);
  StagingDirectory first(parent_.get(), temp_.path(), "update");
  StagingDirectory second(parent_.get(), temp_.path(), "update");
  umask(previous);
  for (const StagingDirectory* stage : {&first, &second}) {
    const std::string& name = stage->name();
    // The prefix ".nivalet-update-" has 16 characters and 32 random hex digits follow, which makes
    // 48. The digit check below therefore starts at offset 16.
    ASSERT_EQ(name.size(), 48u) << name;
    EXPECT_TRUE(name.starts_with(".nivalet-update-")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 16), std::string::npos) << name;
    EXPECT_EQ(stage->path(), temp_ / name);
    EXPECT_EQ(ModeOf(stage->path()), 0750);
  }
  EXPECT_NE(first.name(), second.name());
  first.Discard();
  second.Discard();
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

TEST_F(StagingDirectoryTest, PublishMovesTheWholeTreeIntoPlace) {
  WithStaging(parent_.get(), temp_.path(), "repair", [&](StagingDirectory& stage) {
    // Neither "bin" nor "bin/deep" exists yet, so CreateFile has to make the missing parents
    // itself.
    StagedFile game = stage.CreateFile("bin/deep/game");
    game.Write(Bytes("#!/bin/sh\n"));
    game.Finish(0755);
    StagedFile data = stage.CreateFile("bin/data");
    data.Write(Bytes("data"));
    data.Finish();
    stage.Publish("installation");
  });
  // A single entry shows that the stage was moved and not copied: its hidden name is gone.
  EXPECT_EQ(ListDirectory(temp_.path()), (std::vector<std::string>{"installation"}));
  EXPECT_EQ(ReadFile(temp_ / "installation/bin/deep/game"), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(temp_ / "installation/bin/deep/game"), 0755);
  EXPECT_EQ(ReadFile(temp_ / "installation/bin/data"), "data");
}

TEST_F(StagingDirectoryTest, PublishNeverReplacesAndTheStageGoesAfterAFailure) {
  testing::MakeDirectories(temp_ / "empty-directory");
  ASSERT_EQ(symlink("nowhere", (temp_ / "dangling").c_str()), 0);
  // Both are destinations that a careless publish would take as free. A plain rename replaces an
  // empty directory with another directory, and an existence check that follows links sees nothing
  // behind a dangling one.
  for (const std::string destination : {"empty-directory", "dangling"}) {
    EXPECT_THROW(WithStaging(parent_.get(), temp_.path(), "repair",
                             [&](StagingDirectory& stage) {
                               stage.CreateFile("file").Finish();
                               stage.Publish(destination);
                             }),
                 IoError)
        << destination;
    EXPECT_EQ(ListDirectory(temp_.path()), (std::vector<std::string>{"dangling", "empty-directory"}));
  }
  EXPECT_TRUE(ListDirectory(temp_ / "empty-directory").empty());
}

TEST_F(StagingDirectoryTest, TheBodysFailureGoesOnAfterTheStageIsRemoved) {
  TempDir outside;
  testing::WriteFile(outside / "precious", "keep");
  try {
    WithStaging(parent_.get(), temp_.path(), "update", [&](StagingDirectory& stage) {
      stage.CreateFile("a/b/c").Finish(0644);
      // The link points out of the stage. Removal has to delete the link itself; following it
      // would delete "precious".
      ASSERT_EQ(symlink(outside.path().c_str(), (stage.path() + "/a/outside").c_str()), 0);
      throw InvalidDataError("Chunk unavailable: x");
    });
    ADD_FAILURE() << "no failure";
  } catch (const InvalidDataError& failure) {
    EXPECT_STREQ(failure.what(), "Chunk unavailable: x");
  }
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  EXPECT_EQ(ReadFile(outside / "precious"), "keep");
}

TEST_F(StagingDirectoryTest, FilesAreCreatedThroughDescriptorsOnly) {
  TempDir outside;
  StagingDirectory stage(parent_.get(), temp_.path(), "repair");
  ASSERT_EQ(symlink(outside.path().c_str(), (stage.path() + "/linked").c_str()), 0);
  stage.CreateFile("plain").Finish();
  // Three paths that must be refused: one leading through a symbolic link, a name already taken,
  // and one that uses a regular file as a directory. The listing of the outside directory then
  // shows that the first attempt created nothing behind the link.
  EXPECT_THROW(stage.CreateFile("linked/file"), Error);
  EXPECT_THROW(stage.CreateFile("plain"), Error);
  EXPECT_THROW(stage.CreateFile("plain/below"), Error);
  EXPECT_TRUE(ListDirectory(outside.path()).empty());
}

TEST_F(StagingDirectoryTest, DestructorRemovesAStageThatWasNeverSettled) {
  {
    StagingDirectory stage(parent_.get(), temp_.path(), "repair");
    stage.CreateFile("x/y").Finish();
  }
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

// Each write, flush and rename of a stage failing in turn: the failure
// reaches the caller as the system raised it, nothing is published and no
// hidden stage is left, also when the rename had already been made.
TEST_F(StagingDirectoryTest, AFailingWriteFlushOrRenameLeavesNothingBehind) {
  struct Row {
    std::string label;
    FileOperation operation;
    int nth;
    int error;
    // The failure's message, "<stage>" and "<parent>" standing for the paths.
    std::string message;
  };
  // The counts follow the order of the calls below: writes 1 and 2 go to bin/game and write 3 to
  // data. In the last row the tree already bears the name "installation", so cleanup has to remove
  // it from there.
  const std::vector<Row> rows = {
      {"the second write of a file", FileOperation::kWrite, 2, ENOSPC,
       "Cannot write '<stage>/bin/game': No space left on device"},
      {"the last write", FileOperation::kWrite, 3, EIO, "Cannot write '<stage>/data': Input/output error"},
      {"the flush before the publishing rename", FileOperation::kSyncTree, 1, EIO,
       "Cannot flush '<stage>': Input/output error"},
      {"the publishing rename of the complete stage", FileOperation::kRename, 1, EIO,
       "Cannot rename to '<parent>/installation': Input/output error"},
      {"the parent's flush after the rename", FileOperation::kSync, 1, EIO,
       "Cannot flush '<parent>': Input/output error"},
  };
  // Fills in paths known only at run time, because the stage's name is random. The first
  // occurrence of each mark is replaced, which is enough as no message holds a mark twice.
  const auto replaced = [](std::string text, const std::string& stage, const std::string& parent) {
    for (const auto& [mark, path] : {std::pair{std::string("<stage>"), stage}, {"<parent>", parent}}) {
      const std::size_t at = text.find(mark);
      if (at != std::string::npos) text.replace(at, mark.size(), path);
    }
    return text;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Declared outside the try block so that it outlives the stage, which uses it until its
    // destructor has run.
    FailingFileOperations files(row.operation, row.nth, row.error);
    std::string stage_path;
    try {
      StagingDirectory stage(parent_.get(), temp_.path(), "repair", files);
      // Kept for the handler below, where the stage no longer exists.
      stage_path = stage.path();
      try {
        StagedFile game = stage.CreateFile("bin/game");
        game.Write(Bytes("#!/bin/sh\n"));
        game.Write(Bytes("exit 0\n"));
        game.Finish(0755);
        StagedFile data = stage.CreateFile("data");
        data.Write(Bytes("data"));
        data.Finish();
        stage.Publish("installation");
      } catch (...) {
        stage.Discard();
        throw;
      }
      ADD_FAILURE() << "published";
    } catch (const IoError& failure) {
      EXPECT_EQ(failure.what(), replaced(row.message, stage_path, temp_.path()));
    }
    // The count stops at the failing call, so nothing retried it or went on to another of its
    // kind: when write 2 fails, the write to data is never made.
    EXPECT_EQ(files.Calls(row.operation), row.nth);
    EXPECT_TRUE(ListDirectory(temp_.path()).empty());
  }

  // And with nothing failing, each of them is made through the interface.
  FailingFileOperations files;
  {
    StagingDirectory stage(parent_.get(), temp_.path(), "repair", files);
    StagedFile data = stage.CreateFile("data");
    data.Write(Bytes("data"));
    data.Finish();
    stage.Publish("installation");
  }
  EXPECT_EQ(ListDirectory(temp_.path()), (std::vector<std::string>{"installation"}));
  for (const FileOperation operation :
       {FileOperation::kWrite, FileOperation::kSyncTree, FileOperation::kRename, FileOperation::kSync}) {
    EXPECT_EQ(files.Calls(operation), 1) << testing::NameOf(operation);
  }
}

// The same promise without a mount: the removal fails once. Its failure is
// what the caller sees, and the stage's last resort, the destructor, then
// removes what the failed removal left.
TEST_F(StagingDirectoryTest, AFailedRemovalReplacesTheBodysFailureAndTheDestructorStillRemoves) {
  // Only the first removal fails; the second goes through.
  FailingFileOperations files(FileOperation::kRemoveTree, 1, EBUSY);
  std::string stage_path;
  try {
    StagingDirectory stage(parent_.get(), temp_.path(), "repair", files);
    stage_path = stage.path();
    try {
      stage.CreateFile("a/b").Finish();
      throw InvalidDataError("Installed file changed: a/b");
    } catch (...) {
      // Discard throws here, before the rethrow is reached, so its IoError leaves the handler in
      // place of the InvalidDataError. Unwinding then destroys the stage, and the destructor makes
      // the second removal call, which gives the count of 2 below.
      stage.Discard();
      throw;
    }
  } catch (const InvalidDataError&) {
    ADD_FAILURE() << "the original failure went on";
  } catch (const IoError& failure) {
    EXPECT_EQ(failure.what(), "Cannot remove '" + stage_path + "': Device or resource busy");
  }
  EXPECT_EQ(files.Calls(FileOperation::kRemoveTree), 2);
  EXPECT_TRUE(ListDirectory(temp_.path()).empty());
}

// A mount point inside the stage cannot be removed (EBUSY): the removal's
// failure is what the caller sees, not the failure that led to it.
TEST_F(StagingDirectoryTest, AFailedRemovalReplacesTheOriginalFailure) {
  // Both variables live outside the try block because the unmounting at the end needs them after
  // the stage object is gone.
  std::string mount_point;
  bool mounted = false;
  try {
    WithStaging(parent_.get(), temp_.path(), "repair", [&](StagingDirectory& stage) {
      stage.CreateFile("busy/inner").Finish();
      mount_point = stage.path() + "/busy";
      if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        throw std::runtime_error("no mount");
      }
      mounted = true;
      throw InvalidDataError("Installed file changed: x");
    });
  } catch (const InvalidDataError&) {
    ADD_FAILURE() << "the original failure went on";
  } catch (const IoError& failure) {
    EXPECT_TRUE(mounted);
    EXPECT_NE(std::string(failure.what()).find("busy"), std::string::npos) << failure.what();
  } catch (const std::runtime_error&) {
    // Where mounting is not permitted, the "no mount" error thrown in the body arrives here with
    // the flag still false, and the test is skipped.
    if (!mounted) GTEST_SKIP() << "mounting needs privileges";
  }
  if (mounted) {
    // The mount has to go before the test ends, or the temporary directory could not be removed
    // either.
    ASSERT_EQ(umount(mount_point.c_str()), 0);
    EXPECT_TRUE(PathExists(mount_point));  // what the failed removal left
  }
}

}  // namespace
}  // namespace nivalet::installation
