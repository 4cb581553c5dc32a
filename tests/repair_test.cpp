/*
 * Drives Repair end to end against archives built on the spot, and judges it by what is left on
 * disk and by the exact failure message. A test usually starts from Release(), turns it into
 * archive entries plus a signed manifest with Entries(), alters some of them, and has WriteZip()
 * hand the result to a Python script. After a success ExpectInstalled() compares the destination
 * with the specification and the remembered manifest and signature; after a failure
 * ExpectNothingLeft() looks at the parent directory. The fixture's manifest_ and signature_ link
 * the two halves, so they must hold the archived bytes before ExpectInstalled() runs.
 */
#include "installation/repair.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/sha256.h"
#include "platform/zip_reader.h"
#include "support/test_support.h"
#include "verification/manifest_authentication.h"

namespace nivalet::Package {
namespace {

using testing::FileSpec;
using testing::ListDirectory;
using testing::ManifestSpec;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Several tests spell this folder out as a literal in entry names and messages, so a new value
// here has to be carried into them too.
constexpr std::string_view kTop = "Release";

// Writes a ZIP archive with Python's zipfile from a JSON description, then
// patches the written headers where asked: declared (uncompressed) length
// and CRC-32 in both the central directory and the local header, and a
// first compressed byte of 0xFF, which makes DEFLATE data invalid (block
// type 3).
constexpr std::string_view kZipWriter = R"PY(
import json, struct, sys, zipfile
with open(sys.argv[1], encoding="utf-8") as f:
    spec = json.load(f)
methods = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2}
with zipfile.ZipFile(spec["out"], "w") as archive:
    for e in spec["entries"]:
        if "source" in e:
            archive.write(e["source"], e["name"], compress_type=methods[e["method"]])
            continue
        info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = methods[e["method"]]
        info.create_system = e["create_system"]
        info.external_attr = e["external_attr"]
        with open(e["data"], "rb") as f:
            archive.writestr(info, f.read())
with open(spec["out"], "rb") as f:
    data = bytearray(f.read())
eocd = data.rfind(b"PK\x05\x06")
position = struct.unpack_from("<I", data, eocd + 16)[0]
for e in spec["entries"]:
    assert data[position:position + 4] == b"PK\x01\x02"
    name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, position + 28)
    local = struct.unpack_from("<I", data, position + 42)[0]
    if "declared" in e:
        struct.pack_into("<I", data, position + 24, e["declared"])
        struct.pack_into("<I", data, local + 22, e["declared"])
    if "crc" in e:
        struct.pack_into("<I", data, position + 16, e["crc"])
        struct.pack_into("<I", data, local + 14, e["crc"])
    if e.get("corrupt"):
        local_name, local_extra = struct.unpack_from("<HH", data, local + 26)
        data[local + 30 + local_name + local_extra] = 0xFF
    position += 46 + name_length + extra_length + comment_length
with open(spec["out"], "wb") as f:
    f.write(data)
)PY";

// Built by position as {name, data} in Entries() and Named(), so these two members must stay first
// and in this order. When source is set, WriteZip passes on neither data, create_system nor
// external_attr: zipfile takes content and mode from the file on disk.
struct Entry {
  std::string name;  // full name in the archive, UTF-8
  std::string data;
  std::string method = "deflate";
  int create_system = 3;                    // Unix
  // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4, so the field holds 0x81A40000, a
  // regular file with mode 0644.
  std::uint32_t external_attr = 0100644u << 16;
  // Patched into the headers after zipfile has written the real data, which is how an entry can
  // declare one length and hold another.
  std::optional<std::uint32_t> declared;    // patched uncompressed length
  std::optional<std::uint32_t> crc;         // patched CRC-32
  bool corrupt = false;
  std::string source;                       // add this file as it is on disk
};

std::string Json(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the terminator need seven bytes, so eight are enough for any control
      // character. The unsigned cast in the test above matters where char is signed: there the
      // byte 0xC3 would be negative and count as a control character.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void RunOrFail(const std::vector<std::string>& argv, const std::string& directory = "") {
  testing::RunOptions options;
  options.working_directory = directory;
  const testing::ProcessResult result = testing::RunProgram(argv, options);
  // A fatal assertion returns from this function only. The test is marked as failed, but its
  // caller goes on with the next statement.
  ASSERT_EQ(result.exit_code, 0) << argv[0] << ": " << result.out << result.err;
}

// Turns the entries into a JSON specification, one data file for each entry without a source, and
// a copy of the script, then runs it. Content travels in files because a JSON string cannot carry
// arbitrary bytes. The entries must be listed in archive order: the script walks the central
// directory alongside them when it patches headers.
void WriteZip(const std::string& out, const std::vector<Entry>& entries) {
  TempDir scratch;
  std::ostringstream spec;
  spec << "{\"out\":" << Json(out) << ",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i) spec << ",";
    spec << "{\"name\":" << Json(e.name) << ",\"method\":" << Json(e.method);
    if (!e.source.empty()) {
      spec << ",\"source\":" << Json(e.source);
    } else {
      // Numbered by position and not by entry name, so names that repeat, contain slashes or are
      // meant to be refused never reach the file system here.
      const std::string data = scratch / ("data" + std::to_string(i));
      WriteFile(data, e.data);
      spec << ",\"data\":" << Json(data) << ",\"create_system\":" << e.create_system
           << ",\"external_attr\":" << e.external_attr;
    }
    // The optional patches are left out when unset, because the script acts on the mere presence
    // of the declared and crc keys. A declared length of 0 is therefore still a patch.
    if (e.declared) spec << ",\"declared\":" << *e.declared;
    if (e.crc) spec << ",\"crc\":" << *e.crc;
    if (e.corrupt) spec << ",\"corrupt\":true";
    spec << "}";
  }
  spec << "]}";
  WriteFile(scratch / "spec.json", spec.str());
  WriteFile(scratch / "zip_writer.py", std::string(kZipWriter));
  RunOrFail({"/usr/bin/python3", scratch / "zip_writer.py", scratch / "spec.json"});
}

// Returns exactly count bytes, the same ones on every run for a given seed, as mt19937 produces a
// fixed sequence.
std::string Bytes(std::size_t count, std::uint32_t seed) {
  // Half random, half repeated text: DEFLATE has work to do either way.
  std::mt19937 random(seed);
  std::string bytes;
  bytes.reserve(count);
  while (bytes.size() < count) {
    // The current size picks the kind of block: bytes 0 to 4095 come from the generator one at a
    // time, then text is added 11 bytes at a time. The 373rd repeat brings the size to 8199, past
    // the 8192 boundary, and random bytes resume there.
    if ((bytes.size() / 4096) % 2 == 0) {
      bytes += static_cast<char>(random());
    } else {
      bytes += "level data ";
    }
  }
  // The last text append can overshoot count by up to 10 bytes; this cuts them off.
  bytes.resize(count);
  return bytes;
}

// A release with a nested tree, an empty file and a file larger than the
// copy buffer, so the copy goes round more than once.
ManifestSpec Release() {
  // The order is relied upon: tests address entries[0] as game, entries[1] as data/level.pck,
  // entries[2] as the library and entries[3] as data/empty. Append new files at the end, or adjust
  // those indices.
  ManifestSpec spec;
  spec.files.push_back({"game", "#!/bin/sh\necho game\n", true, {}});
  spec.files.push_back({"data/level.pck", Bytes(2'500'000, 1), false, {}});
  spec.files.push_back({"lib/x86_64/libengine.so", Bytes(70'000, 2), true, {}});
  spec.files.push_back({"data/empty", "", false, {}});
  spec.files.push_back({"Nivalet.png", "\x89PNG\r\n\x1a\n-image-", false, {}});
  spec.files.push_back({"Nivalet", "#!/bin/sh\necho launcher\n", true, {}});
  return spec;
}

// The installation's parent and the archives live in separate directories of one temporary tree,
// so a listing of the parent shows only what Repair, or the test itself, put there.
class RepairTest : public ::testing::Test {
 protected:
  // Creates the parent but not the destination, because Repair refuses a destination that already
  // exists.
  void SetUp() override {
    testing::UseTestKey();
    testing::MakeDirectories(parent());
    testing::MakeDirectories(temp_ / "archives");
  }

  std::string parent() const { return temp_ / "parent"; }
  std::string destination() const { return temp_ / "parent/installation"; }
  std::string archive(const std::string& name = "release.zip") const {
    return temp_ / ("archives/" + name);
  }

  // The archive entries of a release: every listed file, then the manifest
  // and its signature, under the top folder.
  std::vector<Entry> Entries(const ManifestSpec& spec) {
    // Also stores the manifest and signature for ExpectInstalled(). A test that later replaces the
    // archived metadata must assign both members again, or the comparison uses the earlier bytes.
    manifest_ = testing::ManifestJson(spec);
    signature_ = testing::Sign(manifest_);
    std::vector<Entry> entries;
    for (const FileSpec& file : spec.files) {
      entries.push_back({std::string(kTop) + "/" + file.path, file.content});
      // 0100000 marks a regular file and the rest is the permission bits, moved into the upper
      // half where a Unix archiver records them.
      entries.back().external_attr = (file.executable ? 0100755u : 0100644u) << 16;
    }
    entries.push_back({std::string(kTop) + "/MANIFEST.json", manifest_});
    entries.push_back({std::string(kTop) + "/MANIFEST.json.minisig", signature_});
    return entries;
  }

  // The destination holds exactly the release, byte for byte, with exact
  // modes, and the parent holds nothing else.
  void ExpectInstalled(const ManifestSpec& spec) {
    EXPECT_EQ(ListDirectory(parent()), (std::vector<std::string>{"installation"}));
    std::vector<std::string> expected = {"MANIFEST.json", "MANIFEST.json.minisig"};
    for (const FileSpec& file : spec.files) {
      const std::string path = destination() + "/" + file.path;
      EXPECT_EQ(ReadFile(path), file.content) << file.path;
      // Modes are compared for listed files only. Those of directories and of the two metadata
      // files follow the process's file creation mask, and have their own test.
      EXPECT_EQ(Mode(path), file.executable ? 0755u : 0644u) << file.path;
      expected.push_back(file.path);
    }
    EXPECT_EQ(ReadFile(destination() + "/MANIFEST.json"), manifest_);
    EXPECT_EQ(ReadFile(destination() + "/MANIFEST.json.minisig"), signature_);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesBelow(destination()), expected);
  }

  // After a failure: no destination and no staging directory.
  void ExpectNothingLeft(const std::vector<std::string>& before = {}) {
    // The argument names what the parent is expected to hold besides an installation; by default
    // it must be empty, which also rules out a staging directory under any name.
    EXPECT_EQ(ListDirectory(parent()), before);
    EXPECT_FALSE(PathExists(destination()));
  }

  // Uses lstat, so a link is reported as itself and not as its target. The mask 07777 drops the
  // file type but keeps the set-user-ID, set-group-ID and sticky bits, so an unwanted one makes an
  // exact comparison fail.
  static mode_t Mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  // Walks the tree recursively and returns paths relative to the starting directory: the prefix
  // grows from "" to "lib/" to "lib/x86_64/" on the way to libengine.so. Directories themselves
  // are not listed, and a link to a directory counts as a file because lstat does not follow it.
  static std::vector<std::string> FilesBelow(const std::string& directory, const std::string& prefix = "") {
    std::vector<std::string> files;
    for (const std::string& name : ListDirectory(directory)) {
      const std::string path = directory + "/" + name;
      struct stat status {};
      lstat(path.c_str(), &status);
      if (S_ISDIR(status.st_mode)) {
        for (const std::string& below : FilesBelow(path, prefix + name + "/")) files.push_back(below);
      } else {
        files.push_back(prefix + name);
      }
    }
    // Whole paths must be sorted again after the recursion: "data-x" sorts before "data/x",
    // although the directory "data" comes before "data-x" by name.
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir temp_;
  std::string manifest_;
  std::string signature_;
};

// Reduces the outcome of an action to one string, so a single comparison checks both kind and
// wording. An exception of another kind gets a prefix and cannot equal the expected message, and a
// normal return has its own text. Failure must be named at the call, as nothing lets the compiler
// deduce it.
template <typename Failure>
std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.what();
  } catch (const std::exception& other) {
    return std::string("other failure: ") + other.what();
  }
  return "no failure";
}

// ---- Archives made by real archivers ------------------------------------------

TEST_F(RepairTest, InfoZipAndPythonArchivesInstallWithExactModes) {
  const ManifestSpec spec = Release();
  const std::string tree = temp_ / "tree";
  testing::WriteInstallation(tree + "/" + std::string(kTop), spec);
  // Entries() is not used here, so the expected metadata is read back from the tree that the
  // archivers will pack.
  manifest_ = ReadFile(tree + "/Release/MANIFEST.json");
  signature_ = ReadFile(tree + "/Release/MANIFEST.json.minisig");
  // Modes stored in the archives must not reach the disk.
  ASSERT_EQ(chmod((tree + "/Release/game").c_str(), 0700), 0);
  // The executable game is archived as 0700 and must arrive as 0755; this plain image is archived
  // as 0777 and must arrive as 0644.
  ASSERT_EQ(chmod((tree + "/Release/Nivalet.png").c_str(), 0777), 0);

  // The -D option keeps zip from adding directory entries, which Repair refuses. Running inside
  // the tree makes every name start with the top folder.
  RunOrFail({"/usr/bin/zip", "-q", "-r", "-D", archive("info.zip"), std::string(kTop)}, tree);
  std::vector<Entry> from_tree;
  for (const std::string& path : FilesBelow(tree + "/Release")) {
    from_tree.push_back({std::string(kTop) + "/" + path});
    // With a source the script calls zipfile's write(), which records the file's mode from disk,
    // so the altered permissions really are in this archive too.
    from_tree.back().source = tree + "/Release/" + path;
  }
  WriteZip(archive("python.zip"), from_tree);

  for (const std::string name : {"info.zip", "python.zip"}) {
    SCOPED_TRACE(name);
    Repair(archive(name), destination());
    ExpectInstalled(spec);
    testing::TempDir cleaner;  // keeps the next run's parent empty
    // The second archive needs a free destination, so the finished installation is moved out of
    // the parent in one step.
    ASSERT_EQ(rename(destination().c_str(), (cleaner / "done").c_str()), 0);
  }
}

TEST_F(RepairTest, ArchiversThatWriteDirectoryEntriesAreRefused) {
  const std::string tree = temp_ / "tree";
  testing::WriteInstallation(tree + "/" + std::string(kTop), Release());
  // All three commands are given the folder itself and record it, and those below it, as entries
  // of their own.
  RunOrFail({"/usr/bin/bsdtar", "--format", "zip", "-cf", archive("bsdtar.zip"), std::string(kTop)}, tree);
  RunOrFail({"/usr/bin/7z", "a", "-tzip", "-bd", archive("7z.zip"), std::string(kTop)}, tree);
  RunOrFail({"/usr/bin/zip", "-q", "-r", archive("zip-with-directories.zip"), std::string(kTop)}, tree);
  for (const std::string name : {"bsdtar.zip", "7z.zip", "zip-with-directories.zip"}) {
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { Repair(archive(name), destination()); }),
              kUnexpectedArchiveEntryMessage)
        << name;
    ExpectNothingLeft();
  }
}

// ---- What the archive may look like ------------------------------------------

TEST_F(RepairTest, LetterCaseOfArchiveNamesDoesNotCarryOver) {
  const ManifestSpec spec = Release();
  std::vector<Entry> entries = Entries(spec);
  // The files are still expected under the spelling of the manifest: GAME in the archive has to be
  // installed as game.
  entries[0].name = "Release/GAME";
  entries[2].name = "Release/LIB/x86_64/LibEngine.SO";
  // The last two entries are the manifest and then its signature, as Entries() appends them.
  entries[entries.size() - 2].name = "Release/manifest.json";
  entries[entries.size() - 1].name = "Release/Manifest.Json.MINISIG";
  WriteZip(archive(), entries);
  Repair(archive(), destination());
  ExpectInstalled(spec);
}

TEST_F(RepairTest, TypeZeroEntriesAWrongCrcAndAnyEntryOrderAreAccepted) {
  const ManifestSpec spec = Release();
  std::vector<Entry> entries = Entries(spec);
  entries[0].external_attr = 0;            // no Unix mode recorded
  entries[1].crc = 0x12345678;             // content is proved by SHA-256 only
  entries[3].method = "stored";
  // The entry is data/empty, whose true CRC-32 is 0, so the patched value is certain to be wrong.
  entries[3].crc = 0xFFFFFFFF;
  // This has to come after the edits by index, since it moves game to the end and the signature to
  // the front.
  std::swap(entries.front(), entries.back());  // signature first
  WriteZip(archive(), entries);
  Repair(archive(), destination());
  ExpectInstalled(spec);
}

TEST_F(RepairTest, MetadataAtTheirBoundsIsRead) {
  ManifestSpec spec = Release();
  std::vector<Entry> entries = Entries(spec);
  // White space after the JSON document and a long untrusted comment keep
  // both files valid at exactly their bounds.
  manifest_.resize(16'777'216, ' ');
  // The padding is part of the signed bytes, so the manifest has to be signed again.
  signature_ = testing::Sign(manifest_);
  const std::string head = "untrusted comment: ";
  const std::size_t first_line_end = signature_.find('\n');
  // The filler is what remains of 16384 after the 19-character head and everything from the first
  // newline on, so the total comes out at the bound. In minisign's format the first line is not
  // covered by the signature, which therefore stays valid.
  signature_ = head + std::string(16'384 - (signature_.size() - first_line_end) - head.size(), 'x') +
               signature_.substr(first_line_end);
  ASSERT_EQ(signature_.size(), 16'384u);
  // The entries were filled before the padding and still hold the shorter metadata; without these
  // two assignments the bounds would not be tested.
  entries[entries.size() - 2].data = manifest_;
  entries[entries.size() - 1].data = signature_;
  WriteZip(archive(), entries);
  Repair(archive(), destination());
  ExpectInstalled(spec);
}

TEST_F(RepairTest, ListedModesAreExactUnderAnyFileCreationMask) {
  const ManifestSpec spec = Release();
  WriteZip(archive(), Entries(spec));
  // The mask belongs to the whole process, so it is put back before the checks and the tests that
  // follow.
  const mode_t previous = umask(0077);
  Repair(archive(), destination());
  umask(previous);
  ExpectInstalled(spec);
  // ExpectInstalled() has shown listed files at 0755 and 0644 in spite of the mask. Directories
  // and metadata do obey it: 0077 removes all rights of group and others, leaving 0700 and 0600.
  EXPECT_EQ(Mode(destination()), 0700u);
  EXPECT_EQ(Mode(destination() + "/lib/x86_64"), 0700u);
  EXPECT_EQ(Mode(destination() + "/MANIFEST.json"), 0600u);
  EXPECT_EQ(Mode(destination() + "/MANIFEST.json.minisig"), 0600u);
}

TEST_F(RepairTest, RelativePathsAreTakenAgainstTheWorkingDirectory) {
  const ManifestSpec spec = Release();
  WriteZip(archive(), Entries(spec));
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(parent().c_str()), 0);
  // The outcome is kept as text so that the working directory is restored even when Repair throws,
  // and before anything is asserted. No directory "sub" exists, so the destination can only be
  // found by resolving ".." in the text.
  const std::string failure =
      FailureOf<Error>([&] { Repair("../archives/release.zip", "./sub/../installation"); });
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(failure, "no failure");
  ExpectInstalled(spec);
}

// ---- Refused archives -----------------------------------------------------------

struct Refusal {
  std::string label;
  std::function<void(std::vector<Entry>&)> change;
  std::string message;  // empty: any message of the kind
};

Entry Named(std::string name, std::string data = "x") { return Entry{std::move(name), std::move(data)}; }

// Looks a name up below the top folder, with exact case. The reference points into the vector, so
// it must not be used after entries are added or removed.
Entry& Find(std::vector<Entry>& entries, std::string_view name) {
  for (Entry& entry : entries) {
    if (entry.name == std::string(kTop) + "/" + std::string(name)) return entry;
  }
  // A misspelled name in a row stops the test here, where it might otherwise leave the archive
  // unchanged.
  throw std::logic_error("no entry " + std::string(name));
}

void Remove(std::vector<Entry>& entries, std::string_view name) {
  Entry& entry = Find(entries, name);
  // The distance from the first element turns the reference back into an index, which erase needs
  // as an iterator.
  entries.erase(entries.begin() + (&entry - entries.data()));
}

TEST_F(RepairTest, RefusedArchivesLeaveNothingBehind) {
  const std::string manifest_name = "MANIFEST.json";
  const std::string signature_name = "MANIFEST.json.minisig";
  const auto unix_type = [](std::uint32_t type) {
    // Only the recorded file type changes, while the content stays as signed. For a symbolic link
    // the mode is 0120644, or 0xA1A4, in the upper 16 bits.
    return [type](std::vector<Entry>& e) { Find(e, "data/level.pck").external_attr = (type | 0644u) << 16; };
  };
  const auto added = [](std::string name, int create_system = 3) {
    // Both values are captured by copy, because the returned function runs long after added() has
    // returned. The entry goes behind the signature and leaves the signed files as they were.
    return [name, create_system](std::vector<Entry>& e) {
      e.push_back(Named(name));
      e.back().create_system = create_system;
    };
  };
  const std::string missing(kArchiveFileMissingMessage);
  const std::vector<Refusal> refusals = {
      // The top folder.
      {"only the metadata", [&](auto& e) { e.erase(e.begin(), e.end() - 2); }, "Invalid archive root"},
      {"two top folders", [](auto& e) { e[1].name = "Other/data/level.pck"; }, "Invalid archive root"},
      {"top folder in two cases", [](auto& e) { e[1].name = "release/data/level.pck"; },
       "Invalid archive root"},
      {"a file beside the top folder", added("README"), "Invalid archive root"},
      // Entries.
      {"directory entry of the top folder", [](auto& e) { e.insert(e.begin(), Named("Release/", "")); },
       "Unexpected archive entry"},
      {"directory entry below", added("Release/data/"), "Unexpected archive entry"},
      {"directory outside the top folder", added("Other/"), "Unexpected archive entry"},
      {"MS-DOS name ending in a backslash", added("Release/data\\", 0), "Unsafe archive entry"},
      {"dot-dot", added("Release/../escape"), "Unsafe archive entry"},
      {"dot", added("Release/data/./x"), "Unsafe archive entry"},
      {"empty segment", added("Release//x"), "Unsafe archive entry"},
      {"backslash", added("Release/a\\b"), "Unsafe archive entry"},
      {"colon", added("Release/a:b"), "Unsafe archive entry"},
      {"trailing dot", added("Release/data."), "Unsafe archive entry"},
      {"device name", added("Release/lib/con.txt"), "Unsafe archive entry"},
      {"non-ASCII", added("Release/caf\xc3\xa9"), "Unsafe archive entry"},
      {"names differing in case", added("Release/Game"), "Unsafe archive entry"},
      {"symbolic link", unix_type(0120000), "Unsafe archive entry"},
      {"directory type", unix_type(0040000), "Unsafe archive entry"},
      {"pipe", unix_type(0010000), "Unsafe archive entry"},
      {"character device", unix_type(0020000), "Unsafe archive entry"},
      {"block device", unix_type(0060000), "Unsafe archive entry"},
      {"socket", unix_type(0140000), "Unsafe archive entry"},
      // Metadata.
      {"no manifest", [&](auto& e) { Remove(e, manifest_name); }, "Archive metadata missing"},
      {"no signature", [&](auto& e) { Remove(e, signature_name); }, "Archive metadata missing"},
      {"manifest declared above its bound",
       [&](auto& e) { Find(e, manifest_name).data = std::string(16'777'217, ' '); },
       "Archive metadata missing"},
      {"signature declared above its bound",
       [&](auto& e) { Find(e, signature_name).data = std::string(16'385, ' '); }, "Archive metadata missing"},
      {"stored signature longer than declared",
       [&](auto& e) {
         Entry& signature = Find(e, signature_name);
         // The declared 100 bytes pass the test of the declared length, so the bound of 16384 has
         // to be enforced again while the data is read. Storing without compression keeps all
         // 16385 bytes in the archive as they are.
         signature.data = std::string(16'385, 'x');
         signature.method = "stored";
         signature.declared = 100;
       },
       "Archive metadata too large"},
      {"corrupt DEFLATE data in the manifest", [&](auto& e) { Find(e, manifest_name).corrupt = true; }, ""},
      {"manifest changed after signing", [&](auto& e) { Find(e, manifest_name).data[20] ^= 1; }, ""},
      {"bundle layout",
       [&](auto& e) {
         // Named() takes its data by value, so the copy is complete before push_back can move the
         // vector's elements.
         e.push_back(Named("Release/Contents/Resources/MANIFEST.json", Find(e, manifest_name).data));
         e.push_back(Named("Release/Contents/Resources/MANIFEST.json.minisig", Find(e, signature_name).data));
       },
       "Invalid manifest placement"},
      {"bundle layout without its signature",
       [&](auto& e) {
         // Only the manifest is added in this place, in a different letter case, and the row
         // expects the missing signature to be reported even though a complete pair lies directly
         // under the top folder.
         e.push_back(Named("Release/contents/resources/manifest.JSON", Find(e, manifest_name).data));
       },
       "Archive metadata missing"},
      // Listed files.
      {"an extra entry", added("Release/extra"), "Archive differs from manifest"},
      {"a listed file missing", [](auto& e) { Find(e, "data/empty").name = "Release/data/other"; },
       missing + "data/empty"},
      {"declared length differs", [](auto& e) { Find(e, "data/level.pck").data += "!"; },
       missing + "data/level.pck"},
      {"content differs", [](auto& e) { Find(e, "lib/x86_64/libengine.so").data[5] ^= 1; },
       "Installed file changed: lib/x86_64/libengine.so"},
      {"stored entry longer than declared",
       [](auto& e) {
         Entry& file = Find(e, "Nivalet.png");
         // The length is taken before the surplus is added, so the declared 15 bytes agree with
         // the manifest while 22 are stored. The difference shows only when the content is read.
         file.declared = static_cast<std::uint32_t>(file.data.size());
         file.data += "surplus";
         file.method = "stored";
       },
       "Installed file size differs: Nivalet.png"},
      {"corrupt DEFLATE data in a listed file",
       [](auto& e) { Find(e, "data/level.pck").corrupt = true; }, ""},
      {"compression method the reader lacks",
       [](auto& e) { Find(e, "lib/x86_64/libengine.so").method = "bzip2"; },
       std::string(platform::kUnsupportedCompressionMessage)},
  };

  const ManifestSpec spec = Release();
  const std::vector<Entry> release = Entries(spec);
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    // Each row starts from the same signed release, so changes do not add up and the signing is
    // done once.
    std::vector<Entry> entries = release;
    refusal.change(entries);
    WriteZip(archive(), entries);
    const std::string failure = FailureOf<InvalidDataError>([&] { Repair(archive(), destination()); });
    // An empty message accepts any wording, but still requires InvalidDataError: the two texts
    // excluded here are those FailureOf() returns for another kind or for success.
    if (refusal.message.empty()) {
      // The reader's or the authentication's own wording.
      EXPECT_FALSE(failure.starts_with("other failure") || failure == "no failure") << failure;
    } else if (refusal.message == platform::kUnsupportedCompressionMessage) {
      // The message is searched for and not compared whole, so the failure may carry further text
      // around it.
      EXPECT_NE(failure.find(refusal.message), std::string::npos) << failure;
    } else {
      EXPECT_EQ(failure, refusal.message);
    }
    ExpectNothingLeft();
  }
}

// No manifest lists more than kMaxFiles files, so an archive with
// more entries than those and the two metadata files can only fail. Its
// entries are read window by window, in bounded memory, and it fails as the
// checks say, with the first failure in their order; these rows end in
// different checks. Python's zipfile writes a base of that many files once and
// appends each row's entries to a copy.
TEST_F(RepairTest, MoreEntriesThanAnyManifestListsFailAtTheirFirstFailingCheck) {
  // The script writes the shared base once, then one process per row copies it and appends that
  // row's entries. Contents arrive as hexadecimal digits, which lets any bytes pass through JSON.
  constexpr std::string_view kVariants = R"PY(
import json, multiprocessing, shutil, sys, zipfile
base, count, spec = sys.argv[1], int(sys.argv[2]), json.load(open(sys.argv[3]))
def append(item):
    out, entries = item
    shutil.copyfile(base, out)
    with zipfile.ZipFile(out, "a") as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name), bytes.fromhex(data))
with zipfile.ZipFile(base, "w") as archive:
    for i in range(count):
        archive.writestr(zipfile.ZipInfo("Release/f%06d" % i), b"")
with multiprocessing.Pool(len(spec)) as pool:
    pool.map(append, spec.items())
)PY";
  const ManifestSpec spec = Release();
  const std::vector<Entry> release = Entries(spec);
  std::vector<std::pair<std::string, std::string>> release_entries;
  for (const Entry& entry : release) release_entries.push_back({entry.name, entry.data});

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> appended;
    std::string message;
  };
  // Rows with two faults pin the order of the checks. In the third, Release/F000007 clashes with
  // the base's f000007 and comes before a directory entry, so the clash is what must be reported.
  const std::vector<Case> cases = {
      {"no manifest", {{"Release/x", ""}, {"Release/y", ""}}, "Archive metadata missing"},
      {"a directory entry, last", {{"Release/x", ""}, {"Release/dir/", ""}}, "Unexpected archive entry"},
      {"names differing in case before a directory entry", {{"Release/F000007", ""}, {"Release/dir/", ""}},
       "Unsafe archive entry"},
      {"a file beside the top folder, last", {{"Release/x", ""}, {"README", ""}}, "Invalid archive root"},
      // Read, authenticated and placed from its windows, then counted.
      {"a signed release among them", release_entries, "Archive differs from manifest"},
  };

  TempDir scratch;
  std::ostringstream variants;
  variants << "{";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The output path is the key, and its number is the row's index, by which the loop below finds
    // the archive again.
    variants << (i ? "," : "") << Json(archive("many-" + std::to_string(i) + ".zip")) << ":[";
    for (std::size_t j = 0; j < cases[i].appended.size(); ++j) {
      const auto& [name, data] = cases[i].appended[j];
      variants << (j ? "," : "") << "[" << Json(name) << ","
               << Json(platform::ToHex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}))
               << "]";
    }
    variants << "]";
  }
  variants << "}";
  WriteFile(scratch / "variants.json", variants.str());
  WriteFile(scratch / "variants.py", std::string(kVariants));
  // With kMaxFiles + 1 files in the base and at least two appended, every archive has at least
  // kMaxFiles + 3 entries, one more than a full manifest with its two metadata files would need.
  RunOrFail({"/usr/bin/python3", scratch / "variants.py", archive("base.zip"),
             std::to_string(kMaxFiles + 1), scratch / "variants.json"});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(FailureOf<InvalidDataError>(
                  [&] { Repair(archive("many-" + std::to_string(i) + ".zip"), destination()); }),
              cases[i].message);
    ExpectNothingLeft();
  }
}

// ---- Destination and parent -------------------------------------------------------

TEST_F(RepairTest, AnythingAtTheDestinationIsRefusedBeforeTheArchiveIsOpened) {
  TempDir outside;
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"empty directory", [](const std::string& p) { testing::MakeDirectories(p); }},
      {"installation", [](const std::string& p) { WriteFile(p + "/game", "old"); }},
      {"file", [](const std::string& p) { WriteFile(p, "file"); }},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }},
      {"link to a directory",
       [&](const std::string& p) { ASSERT_EQ(symlink(outside.path().c_str(), p.c_str()), 0); }},
      {"pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [label, make] : cases) {
    SCOPED_TRACE(label);
    make(destination());
    // The archive does not exist, so a Repair that opened it first would fail for that reason
    // instead; the expected message proves the order.
    EXPECT_EQ(FailureOf<IoError>([&] { Repair(archive("missing.zip"), destination()); }),
              kRepairDestinationExistsMessage);
    EXPECT_EQ(ListDirectory(parent()), (std::vector<std::string>{"installation"}));
    if (label == "installation") {
      EXPECT_EQ(ReadFile(destination() + "/game"), "old");
    }
    TempDir trash;
    // rename acts on the name itself, so it clears away links and pipes as well as directories
    // without following or opening them.
    ASSERT_EQ(rename(destination().c_str(), (trash / "x").c_str()), 0);
  }
  // Nothing was written through the link that pointed here.
  EXPECT_TRUE(ListDirectory(outside.path()).empty());
}

TEST_F(RepairTest, TheDestinationIsTestedByTheTextThatNamesIt) {
  // The kernel would take both spellings elsewhere than the parent's
  // "installation", which the stage would be renamed to: they are refused
  // before the archive is opened, as the plain spelling is.
  WriteFile(destination() + "/game", "old");
  TempDir outside;
  testing::MakeDirectories(outside / "deep");
  ASSERT_EQ(symlink((outside / "deep").c_str(), (parent() + "/deep-link").c_str()), 0);
  // By text both spellings reduce to the parent's "installation". The kernel would fail on the
  // first, as "missing" does not exist, and would follow the link in the second and end up in the
  // outside directory.
  for (const std::string& spelled : {parent() + "/missing/../installation", parent() + "/deep-link/../installation"}) {
    EXPECT_EQ(FailureOf<IoError>([&] { Repair(archive("missing.zip"), spelled); }),
              kRepairDestinationExistsMessage)
        << spelled;
  }
  EXPECT_EQ(ListDirectory(parent()), (std::vector<std::string>{"deep-link", "installation"}));
  EXPECT_EQ(ListDirectory(outside.path()), std::vector<std::string>{"deep"});
  EXPECT_EQ(ReadFile(destination() + "/game"), "old");

  // A fresh name spelled so is created where its text names it.
  WriteZip(archive(), Entries(Release()));
  // Following the link would create "fresh" in the outside directory; the two listings below show
  // that it appears in the parent instead.
  Repair(archive(), parent() + "/deep-link/../fresh");
  EXPECT_EQ(ListDirectory(parent()), (std::vector<std::string>{"deep-link", "fresh", "installation"}));
  EXPECT_EQ(ListDirectory(outside.path()), std::vector<std::string>{"deep"});
}

TEST_F(RepairTest, TheParentMustBeARealDirectory) {
  WriteZip(archive(), Entries(Release()));
  testing::MakeDirectories(temp_ / "real");
  ASSERT_EQ(symlink((temp_ / "real").c_str(), (temp_ / "linked").c_str()), 0);
  WriteFile(temp_ / "file", "x");
  // The parents are, in turn, a link, a missing directory and a regular file. The last path ends
  // in a slash and must fail likewise, so "missing" counts as its parent and not the existing
  // temporary directory.
  for (const std::string& destination :
       {temp_ / "linked/installation", temp_ / "missing/installation", temp_ / "file/installation",
        temp_ / "missing/"}) {
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { Repair(archive(), destination); }), "Directory must be real")
        << destination;
  }
  EXPECT_TRUE(ListDirectory(temp_ / "real").empty());

  // A link higher up the parent's path is fine.
  testing::MakeDirectories(temp_ / "real/parent");
  // Here only an ancestor is a link; the last component of the parent's path is a real directory,
  // and that is what counts.
  Repair(archive(), temp_ / "linked/parent/installation");
  EXPECT_EQ(ListDirectory(temp_ / "real/parent"), (std::vector<std::string>{"installation"}));
}

TEST_F(RepairTest, EmptyOrMissingPathsFailInThePlatformsKinds) {
  WriteZip(archive(), Entries(Release()));
  WriteFile(archive("garbage.zip"), "this is not a ZIP archive");
  EXPECT_THROW(Repair(archive(), ""), ArgumentError);
  EXPECT_THROW(Repair("", destination()), ArgumentError);
  // The destination is free at this point, so the failure comes from the archive and not from the
  // earlier destination test.
  EXPECT_THROW(Repair(archive("missing.zip"), destination()), FileMissingError);
  EXPECT_THROW(Repair(archive("garbage.zip"), destination()), InvalidDataError);
  ExpectNothingLeft();
}

// Repairs that race for one destination: exactly one wins, the others fail
// (at the first test or at the rename), and no staging directory remains.
TEST_F(RepairTest, ConcurrentRepairsLeaveExactlyOneInstallation) {
  const ManifestSpec spec = Release();
  WriteZip(archive(), Entries(spec));
  constexpr int kRacers = 4;
  std::vector<pid_t> racers;
  for (int i = 0; i < kRacers; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exit status carries the outcome to the parent process: 0 for success, 1 for an
      // IoError, and 3 stays in place for any other exception, which no racer may end with.
      int code = 3;
      try {
        Repair(archive(), destination());
        code = 0;
      } catch (const IoError&) {
        code = 1;
      } catch (...) {
      }
      // Ends the child at once. Returning from the test would run the fixture's teardown and the
      // remaining tests in the child as well.
      _exit(code);
    }
    racers.push_back(pid);
  }
  int succeeded = 0;
  for (const pid_t pid : racers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A racer killed by a signal has no exit status to read, so that case is caught first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3);
    if (WEXITSTATUS(status) == 0) ++succeeded;
  }
  EXPECT_EQ(succeeded, 1);
  // The expected metadata was stored by Entries() before the forks, so this process can check the
  // winner's installation.
  ExpectInstalled(spec);
}

// ---- Faults while writing -------------------------------------------------------

// A full disk midway through the listed files: the stage goes, the failure is
// the platform's. Needs the privilege to mount a small tmpfs.
TEST_F(RepairTest, AFullDiskLeavesNoStagingDirectory) {
  WriteZip(archive(), Entries(Release()));
  // The mount covers only the parent, so the archive stays readable outside it. One mebibyte,
  // 1'048'576 bytes, cannot hold data/level.pck with its 2'500'000.
  if (mount("tmpfs", parent().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs privileges";
  }
  // Unmounts on every way out of the test, and does so before the fixture's temporary directory,
  // which contains the mount point, is destroyed.
  struct Unmount {
    std::string path;
    ~Unmount() { umount(path.c_str()); }
  } unmount{parent()};
  const std::string failure = FailureOf<IoError>([&] { Repair(archive(), destination()); });
  EXPECT_NE(failure.find("No space left"), std::string::npos) << failure;
  // Must run while the small file system is still mounted; after the unmount it would list the
  // directory underneath, which Repair never wrote to.
  ExpectNothingLeft();
}

}  // namespace
}  // namespace nivalet::Package
