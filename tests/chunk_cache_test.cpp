/*
 * Checks a directory that holds one file per chunk, named by the hex of its SHA-256, through the
 * calls that read, store, inspect and remove entries. MakeChunks signs and authenticates a
 * manifest to get the chunk records; the tests then put files in a fresh TempDir and compare what
 * the calls return or throw with what the directory holds afterwards. Two tests pass in file
 * operations that fail, or run other code, at a chosen call. Two others use child processes, to
 * read without privileges and to write at the same time.
 */
#include "installation/chunk_cache.h"

#include <fcntl.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <functional>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "support/child_process.h"
#include "support/failing_file_operations.h"
#include "support/test_support.h"
#include "verification/manifest_authentication.h"
#include "verification/path_rules.h"

namespace nivalet {
namespace {

using testing::ListDirectory;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Chunk records come only from authenticated manifests.
struct SignedChunks {
  // Runs parallel to chunks: contents[i] holds the bytes that chunks[i] describes.
  std::vector<std::string> contents;
  std::vector<Chunk> chunks;
};

// Joins the contents into one file, data.bin, and lists their sizes as its chunk split, so that
// the manifest yields one record per content in the same order. For {"hello chunk", "second"} the
// data is "hello chunksecond" and the sizes are {11, 6}.
SignedChunks MakeChunks(const std::vector<std::string>& contents) {
  testing::UseTestKey();
  testing::ManifestSpec spec;
  spec.update_protocol = 1;
  spec.launcher_handoff = 1;
  spec.files.push_back({"game", "g", true, {}});
  spec.files.push_back({"Nivalet", "n", true, {}});
  std::string data;
  std::vector<std::size_t> sizes;
  for (const auto& content : contents) {
    data += content;
    sizes.push_back(content.size());
  }
  spec.files.push_back({"data.bin", data, false, sizes});
  const std::string manifest = testing::ManifestJson(spec);
  const std::string signature = testing::Sign(manifest);
  PackageManifest record = Package::Authenticate(testing::ToBytes(manifest), testing::ToBytes(signature));
  // Index 2 is data.bin, the third file pushed above; a file added before it would shift the
  // index.
  return {contents, record.Files()[2].Chunks()};
}

// A view, not a copy: the text must outlive the span. A literal passed here makes a temporary
// string that lives until the end of the full expression, long enough for a Store call but not for
// a span kept in a variable.
std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ChunkCache, CachedGivesOnlyValidFiles) {
  SignedChunks signed_chunks = MakeChunks({"hello chunk", "second"});
  const Chunk& chunk = signed_chunks.chunks[0];
  TempDir cache;
  const std::string entry = cache / chunk.Sha256().Hex();

  platform::AlignedBuffer buffer;
  EXPECT_FALSE(GameUpdate::Cached(cache.path(), chunk, buffer)) << "no entry";

  WriteFile(entry, "hello chunk");
  auto bytes = GameUpdate::Cached(cache.path(), chunk, buffer);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello chunk");

  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // The first case keeps the 11 bytes of the valid file, so only the content can give it away; the
  // next two differ in size already. The last three are no regular files at all. A plain blocking
  // open of the fifo would wait for a writer and hang the test.
  const Case invalid[] = {
      {"one byte changed", [&] { WriteFile(entry, "hellO chunk"); }},
      {"one byte longer", [&] { WriteFile(entry, "hello chunk!"); }},
      {"empty", [&] { WriteFile(entry, ""); }},
      {"link to a valid file",
       [&] {
         WriteFile(cache / "elsewhere", "hello chunk");
         ASSERT_EQ(symlink((cache / "elsewhere").c_str(), entry.c_str()), 0);
       }},
      {"directory", [&] { ASSERT_EQ(mkdir(entry.c_str(), 0755), 0); }},
      {"fifo", [&] { ASSERT_EQ(mkfifo(entry.c_str(), 0644), 0); }},
  };
  for (const Case& c : invalid) {
    // Clears whatever the case before left, be it file, link or directory: symlink, mkdir and
    // mkfifo all fail on a name that is taken. rm removes a link itself, not the file it points
    // to.
    testing::RunProgram({"/bin/rm", "-rf", entry});
    c.make();
    EXPECT_FALSE(GameUpdate::Cached(cache.path(), chunk, buffer)) << c.what;
  }
}

TEST(ChunkCache, UnreadableChunkIsAccessDenied) {
  SignedChunks signed_chunks = MakeChunks({"secret"});
  TempDir cache;
  // Lets other users search the directory, so that the child is stopped by the entry's own mode
  // 0600 and not on the way to it.
  chmod(cache.path().c_str(), 0755);
  WriteFile(cache / signed_chunks.chunks[0].Sha256().Hex(), "secret", 0600);
  // As a player would run it: the file belongs to someone else.
  const std::string outcome = testing::RunInChild(
      [&] {
        platform::AlignedBuffer buffer;
        GameUpdate::Cached(cache.path(), signed_chunks.chunks[0], buffer);
      },
      {.unprivileged = true});
  // Looking from position 0 only, rfind gives 0 exactly when the outcome starts with the prefix.
  EXPECT_EQ(outcome.rfind("AccessDeniedError: ", 0), 0u) << outcome;
}

// Covers the three ways a store can meet the cache: wrong bytes are refused before an entry
// appears, a valid entry makes the store a success without a new file, and an invalid entry under
// the name makes it fail.
TEST(ChunkCache, StoreChecksBytesAndNeverReplaces) {
  SignedChunks signed_chunks = MakeChunks({"payload-1", "payload-2"});
  const Chunk& chunk = signed_chunks.chunks[0];
  TempDir cache;

  // The first is one byte short of the 9 in "payload-1"; the second has the right size, so only
  // its digest is wrong.
  for (const char* bad : {"payload-", "payload-X"}) {
    try {
      GameUpdate::Store(cache.path(), chunk, AsBytes(bad));
      FAIL() << bad;
    } catch (const InvalidDataError& error) {
      EXPECT_STREQ(error.what(), "Invalid reused chunk");
    }
    EXPECT_TRUE(ListDirectory(cache.path()).empty());
  }

  GameUpdate::Store(cache.path(), chunk, AsBytes("payload-1"));
  EXPECT_EQ(ListDirectory(cache.path()), std::vector<std::string>{chunk.Sha256().Hex()});
  EXPECT_EQ(ReadFile(cache / chunk.Sha256().Hex()), "payload-1");

  // A valid file is left untouched: same inode, no temporary file.
  struct stat before, after;
  ASSERT_EQ(stat((cache / chunk.Sha256().Hex()).c_str(), &before), 0);
  GameUpdate::Store(cache.path(), chunk, AsBytes("payload-1"));
  ASSERT_EQ(stat((cache / chunk.Sha256().Hex()).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ListDirectory(cache.path()).size(), 1u);

  // A stale entry under the name is never replaced.
  const Chunk& second = signed_chunks.chunks[1];
  WriteFile(cache / second.Sha256().Hex(), "stale, wrong size");
  EXPECT_THROW(GameUpdate::Store(cache.path(), second, AsBytes("payload-2")), IoError);
  EXPECT_EQ(ReadFile(cache / second.Sha256().Hex()), "stale, wrong size");
  // The two entries are the first chunk and the stale file.
  EXPECT_EQ(ListDirectory(cache.path()).size(), 2u) << "no temporary file remains";
}

// Three chunks stored in turn while a write, the link of the unnamed file or
// the move of the named temporary file fails, on a file system that makes
// unnamed files or, in the later rows, one that makes none or cannot link
// them: the chunks stored before it stay valid, the failing one is absent,
// no temporary file is left, and the cache takes that chunk again
// afterwards.
TEST(ChunkCache, AFailingWriteLinkOrMoveDuringAStoreLeavesNoTemporaryFile) {
  using testing::FailingFileOperations;
  using testing::FileOperation;
  constexpr int kAlways = FailingFileOperations::kAlways;
  // Calls of the operation are counted from 1; the nth fails with the given errno, as do those
  // after it until `times` have failed. {kWrite, 3, EIO, 1} lets two writes through and fails the
  // third alone.
  struct Fault {
    FileOperation operation;
    int nth;
    int error;
    int times;
  };
  struct Row {
    std::string label;
    std::vector<Fault> faults;
    std::size_t failing;  // the chunk whose store fails
    // Only the two ends are compared, because the name of a temporary file has a part after its
    // prefix that the test cannot foresee.
    std::string message_start, message_end;
  };
  const SignedChunks signed_chunks = MakeChunks({"chunk one", "chunk two", "chunk three"});
  const std::vector<Chunk>& chunks = signed_chunks.chunks;
  const auto name = [&](std::size_t i) { return chunks[i].Sha256().Hex(); };
  const std::string temporary = GameUpdate::kTemporaryChunkPrefix;
  // Every attempt to open an unnamed file fails, so each chunk takes the other path: written once
  // to a named temporary file, then moved to its final name.
  const auto no_unnamed_files = [&](int error) { return Fault{FileOperation::kOpenUnnamed, 1, error, kAlways}; };
  // Every link fails with an error that makes the store fall back to a named temporary file. A
  // link that fails with EIO or ENOSPC does not lead there: it ends the store, as the rows for the
  // second and first link expect.
  const auto no_links = [&](int error) { return Fault{FileOperation::kLinkUnnamed, 1, error, kAlways}; };
  // The write counts follow from the path taken. Without faults each chunk takes one write, so
  // write 3 belongs to the third chunk. With no_links each takes two: writes 1 and 2 are the first
  // chunk, 3 and 4 the second, so write 4 is the second chunk's named file and write 5 the third
  // chunk's unnamed one. A failed write to an unnamed file is reported under the chunk's name, one
  // to a named file under the temporary name.
  const std::vector<Row> rows = {
      {"the first write, on a full disk", {{FileOperation::kWrite, 1, ENOSPC, 1}}, 0,
       "Cannot write '" + name(0) + "'", ": No space left on device"},
      {"the third write", {{FileOperation::kWrite, 3, EIO, 1}}, 2, "Cannot write '" + name(2) + "'",
       ": Input/output error"},
      {"the second link", {{FileOperation::kLinkUnnamed, 2, EIO, 1}}, 1, "Could not store chunk '" + name(1) + "'",
       ": Input/output error"},
      {"the first link, on a full disk", {{FileOperation::kLinkUnnamed, 1, ENOSPC, 1}}, 0,
       "Could not store chunk '" + name(0) + "'", ": No space left on device"},
      {"no unnamed files (EOPNOTSUPP), the second move", {no_unnamed_files(EOPNOTSUPP), {FileOperation::kMoveFile, 2, EIO, 1}},
       1, "Could not store chunk '" + name(1) + "'", ": Input/output error"},
      {"no unnamed files (EISDIR), the second write", {no_unnamed_files(EISDIR), {FileOperation::kWrite, 2, ENOSPC, 1}}, 1,
       "Cannot write '" + temporary, "': No space left on device"},
      {"no unnamed files (EINVAL), the third write", {no_unnamed_files(EINVAL), {FileOperation::kWrite, 3, EIO, 1}}, 2,
       "Cannot write '" + temporary, "': Input/output error"},
      // Each chunk is written twice: into the unnamed file that could not be
      // linked, then into the named temporary file.
      {"no /proc to link through, the first move", {no_links(ENOENT), {FileOperation::kMoveFile, 1, EIO, 1}}, 0,
       "Could not store chunk '" + name(0) + "'", ": Input/output error"},
      {"no hard links, the named write of the second chunk", {no_links(EPERM), {FileOperation::kWrite, 4, EIO, 1}}, 1,
       "Cannot write '" + temporary, "': Input/output error"},
      {"no links (EOPNOTSUPP), the unnamed write of the third chunk",
       {no_links(EOPNOTSUPP), {FileOperation::kWrite, 5, ENOSPC, 1}}, 2, "Cannot write '" + name(2) + "'",
       ": No space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir cache;
    const platform::Fd directory = platform::OpenDirectory(cache.path());
    FailingFileOperations files;
    for (const Fault& fault : row.faults) files.Fail(fault.operation, fault.nth, fault.error, fault.times);
    platform::AlignedBuffer scratch;
    // Declared outside the try so that it outlives the exception: it is then both the number of
    // chunks stored and the index of the one that failed.
    std::size_t stored = 0;
    try {
      for (; stored < chunks.size(); ++stored) {
        GameUpdate::Store(directory.get(), chunks[stored], AsBytes(signed_chunks.contents[stored]), scratch,
                          files);
      }
      ADD_FAILURE() << "every chunk was stored";
    } catch (const IoError& failure) {
      const std::string message = failure.what();
      EXPECT_TRUE(message.starts_with(row.message_start) && message.ends_with(row.message_end)) << message;
    }
    EXPECT_EQ(stored, row.failing);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < stored; ++i) expected.push_back(name(i));
    // The names are digests, so their sorted order has nothing to do with the order in which the
    // chunks were stored.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDirectory(cache.path()), expected);
    for (std::size_t i = 0; i < stored; ++i) EXPECT_TRUE(GameUpdate::Cached(directory.get(), chunks[i], scratch));

    // Leaves out `files`, so that the faults set to last for every call no longer apply and the
    // same chunk can be stored.
    GameUpdate::Store(directory.get(), chunks[stored], AsBytes(signed_chunks.contents[stored]), scratch);
    EXPECT_TRUE(GameUpdate::Cached(directory.get(), chunks[stored], scratch));
  }
}

// Another process puts an entry under the chunk's name between the store's
// look at the cache and its link: a valid copy is kept and the store
// succeeds; anything else is never replaced and the store fails. Either way
// the unnamed file leaves nothing behind.
TEST(ChunkCache, AnEntryThatAppearsBeforeTheLinkIsNeverReplaced) {
  const SignedChunks signed_chunks = MakeChunks({"the chunk"});
  const Chunk& chunk = signed_chunks.chunks[0];
  const std::string name = chunk.Sha256().Hex();

  // Runs the given function just before the real link. By then the store has found no entry and
  // has written its unnamed file, so the function plays a writer who wins at the last moment. The
  // call is then passed on, and the "File exists" error comes from the file system itself.
  class OtherWriterFirst final : public platform::FileOperationsWrapper {
   public:
    OtherWriterFirst(std::function<void()> other) : FileOperationsWrapper(platform::RealFileOperations()), other_(other) {}
    int LinkUnnamedFileAt(int fd, int directory, const std::string& name) override {
      other_();
      return FileOperationsWrapper::LinkUnnamedFileAt(fd, directory, name);
    }

   private:
    std::function<void()> other_;
  };
  struct Case {
    const char* what;
    const char* content;  // what the other process writes
    bool stored;
  };
  // The last case has the 9 bytes of the real chunk, so a store that compared only sizes would
  // wrongly accept it.
  const Case cases[] = {
      {"a valid copy", "the chunk", true},
      {"a stale file", "stale", false},
      {"a file of the right size with other bytes", "the chunK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cache;
    const platform::Fd directory = platform::OpenDirectory(cache.path());
    OtherWriterFirst files([&] { WriteFile(cache / name, c.content); });
    platform::AlignedBuffer scratch;
    if (c.stored) {
      GameUpdate::Store(directory.get(), chunk, AsBytes("the chunk"), scratch, files);
    } else {
      try {
        GameUpdate::Store(directory.get(), chunk, AsBytes("the chunk"), scratch, files);
        ADD_FAILURE() << "stored over the entry";
      } catch (const IoError& failure) {
        // The link's own error is what the caller sees when the entry in the way turns out to be
        // invalid.
        EXPECT_EQ(std::string(failure.what()), "Could not store chunk '" + name + "': File exists");
      }
    }
    struct stat entry;
    ASSERT_EQ(stat((cache / name).c_str(), &entry), 0);
    EXPECT_EQ(entry.st_nlink, 1u) << "the unnamed file was linked as well";
    EXPECT_EQ(ReadFile(cache / name), c.content);
    EXPECT_EQ(ListDirectory(cache.path()), std::vector<std::string>{name});
  }
}

// Each case makes an invalid entry, has Inspect find it, changes the directory, and then calls
// RemoveInvalid with what was found. The entry may go only if the name still holds that same file
// and it is still invalid.
TEST(ChunkCache, AnInvalidEntryIsRemovedOnlyWhileItIsStillTheOneFound) {
  SignedChunks signed_chunks = MakeChunks({"the chunk"});
  const Chunk& chunk = signed_chunks.chunks[0];
  struct Case {
    const char* what;
    std::function<void(const std::string& entry)> make;      // the invalid entry found
    std::function<void(const std::string& entry)> meanwhile;  // between finding and removing
    const char* left;  // what the name holds afterwards, or nullptr for nothing
  };
  const auto nothing = [](const std::string&) {};
  // Lies outside the cache, so that a file moved here does not show up in the cache's listing. A
  // rename works only within one file system, which both temporary directories must therefore
  // share.
  TempDir elsewhere;
  const Case cases[] = {
      {"still the stale file", [](const std::string& e) { WriteFile(e, "the chunX"); }, nothing, nullptr},
      {"still the link", [](const std::string& e) { ASSERT_EQ(symlink("the chunk", e.c_str()), 0); }, nothing,
       nullptr},
      {"gone already", [](const std::string& e) { WriteFile(e, "stale"); },
       [](const std::string& e) { ASSERT_EQ(unlink(e.c_str()), 0); }, nullptr},
      {"removed and the chunk stored by another process", [](const std::string& e) { WriteFile(e, "stale"); },
       [&](const std::string& e) {
         ASSERT_EQ(unlink(e.c_str()), 0);
         // Cuts the entry's path at its last slash to get the cache directory, as the case does
         // not know the cache made in the loop below.
         GameUpdate::Store(e.substr(0, e.rfind('/')), chunk, AsBytes("the chunk"));
       },
       "the chunk"},
      // The same device and inode, as when a freed inode number comes back
      // with a writer's new file: its content decides.
      {"the same file, valid now", [](const std::string& e) { WriteFile(e, "the chunX"); },
       [](const std::string& e) { WriteFile(e, "the chunk"); }, "the chunk"},
      // Moved away, not removed, so that its inode number cannot come back:
      // another entry, even an invalid one, is not the one found.
      {"replaced by another invalid file", [](const std::string& e) { WriteFile(e, "stale"); },
       [&](const std::string& e) {
         ASSERT_EQ(rename(e.c_str(), (elsewhere / "found").c_str()), 0);
         WriteFile(e, "other stale");
       },
       "other stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cache;
    // A bystander that has to survive each case unchanged.
    WriteFile(cache / "link target", "kept");
    const std::string entry = cache / chunk.Sha256().Hex();
    c.make(entry);
    const platform::Fd directory(open(cache.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::AlignedBuffer buffer;
    const GameUpdate::Inspection found = GameUpdate::Inspect(directory.get(), chunk, buffer);
    ASSERT_FALSE(found.bytes);
    // An invalid entry gives no bytes but does set `invalid`; a missing one sets neither, as the
    // end of the test shows. Stopping here also guards the dereference in the RemoveInvalid call.
    ASSERT_TRUE(found.invalid);
    c.meanwhile(entry);
    GameUpdate::RemoveInvalid(directory.get(), chunk, *found.invalid, buffer);
    if (c.left) {
      EXPECT_EQ(ReadFile(entry), c.left);
    } else {
      EXPECT_FALSE(testing::PathExists(entry));
    }
    std::vector<std::string> expected = {"link target"};
    // Goes in front because a hex name starts with a digit or a letter up to f, which sorts before
    // the l of "link target".
    if (c.left) expected.insert(expected.begin(), chunk.Sha256().Hex());
    EXPECT_EQ(ListDirectory(cache.path()), expected) << "nothing left aside";
    EXPECT_EQ(ReadFile(cache / "link target"), "kept");
  }

  // Nothing under the name: nothing was found to remove.
  TempDir cache;
  const platform::Fd directory(open(cache.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  platform::AlignedBuffer buffer;
  const GameUpdate::Inspection absent = GameUpdate::Inspect(directory.get(), chunk, buffer);
  EXPECT_FALSE(absent.bytes);
  EXPECT_FALSE(absent.invalid);
}

// Four processes store the same 64 chunks in the same order, so they keep meeting at the same
// names. Ten rounds, each with an empty cache, give the races more chances to occur.
TEST(ChunkCache, ConcurrentWritersOfOneChunkBothSucceed) {
  std::vector<std::string> contents;
  // The number makes each content, and so each entry name, different; the padding brings them to
  // 4110 or 4111 bytes.
  for (int i = 0; i < 64; ++i) contents.push_back("chunk number " + std::to_string(i) + std::string(4096, 'x'));
  SignedChunks signed_chunks = MakeChunks(contents);
  for (int round = 0; round < 10; ++round) {
    TempDir cache;
    std::vector<pid_t> writers;
    for (int w = 0; w < 4; ++w) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int failures = 0;
        for (std::size_t i = 0; i < signed_chunks.chunks.size(); ++i) {
          try {
            GameUpdate::Store(cache.path(), signed_chunks.chunks[i], AsBytes(signed_chunks.contents[i]));
          } catch (...) {
            // Counted, not passed on: an exception leaving the child's loop would carry on into
            // the test framework in the wrong process. The parent learns of it from the exit
            // status.
            ++failures;
          }
        }
        // Ends the child without running destructors or exit handlers, since the TempDir and the
        // rest of the test run belong to the parent.
        _exit(failures == 0 ? 0 : 1);
      }
      writers.push_back(pid);
    }
    for (pid_t pid : writers) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto names = ListDirectory(cache.path());
    // Exactly 64 names means that no chunk is missing and no writer left a temporary file.
    EXPECT_EQ(names.size(), signed_chunks.chunks.size());
    platform::AlignedBuffer buffer;
    for (std::size_t i = 0; i < signed_chunks.chunks.size(); ++i) {
      EXPECT_TRUE(GameUpdate::Cached(cache.path(), signed_chunks.chunks[i], buffer));
    }
  }
}

// The offset is passed by reference and moves past the bytes read, so it is set anew before each
// further call. Ten bytes of a ten-byte file succeed and leave it at 10; asking for eleven gives
// false, not an exception.
TEST(ChunkCache, ReadExactlyOrFalse) {
  TempDir dir;
  WriteFile(dir / "ten", "0123456789");
  int fd = open((dir / "ten").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::int64_t offset = 0;
  std::vector<std::uint8_t> ten(10), eleven(11), none;
  EXPECT_TRUE(GameUpdate::ReadExactlyOrFalse(fd, offset, ten));
  EXPECT_EQ(offset, 10);
  offset = 0;
  EXPECT_FALSE(GameUpdate::ReadExactlyOrFalse(fd, offset, eleven));
  offset = 100;
  // Asking for no bytes succeeds even at offset 100, far past the end, because nothing is missing.
  EXPECT_TRUE(GameUpdate::ReadExactlyOrFalse(fd, offset, none));
  close(fd);
}

}  // namespace
}  // namespace nivalet
