/*
 * Exercises the ZIP reader against real files on disk: archives made by the zip and bsdtar
 * programs, and archives built byte by byte with Python's zipfile and then patched into shapes a
 * normal archiver would not write. A test usually crafts an archive at the fixture's path, opens
 * it, looks entries up in the listing and drains their streams into strings to compare with known
 * content. Failures are checked by exception type and often by message text, since callers can
 * tell them apart only that way. The later tests cover opening: descriptor handling, entry limits,
 * and reading the central directory in windows, which has to agree with reading it whole. The
 * tests need python3, zip and bsdtar on the PATH, and a Linux /proc.
 */
#include "platform/zip_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "support/test_support.h"

namespace nivalet::platform {
namespace {

using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// These are the file type bits of a Unix mode. Archives made on Unix keep the mode in the upper 16
// bits of the external attributes, so a value is shifted right by 16 before it is compared. For
// example 0100755 masked with kUnixTypeMask leaves 0100000, a regular file.
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixSymlink = 0120000;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint8_t kHostUnix = 3;

// Runs a program to its end and turns a non-zero exit into an exception, which fails the running
// test with the program's own error output. Output on stderr alone is no failure. An empty
// working_directory is handed on to RunProgram as it is.
void RunTool(const std::vector<std::string>& argv, const std::string& working_directory = "") {
  testing::ProcessResult result = RunProgram(argv, {.working_directory = working_directory});
  if (result.exit_code != 0) {
    // The message names argv[1] because the callers put /usr/bin/env in argv[0], so argv needs at
    // least two elements.
    throw std::runtime_error(argv[1] + " failed (" + std::to_string(result.exit_code) +
                             "): " + result.err);
  }
}

// Archive-crafting helpers for Python's zipfile; each script writes the
// archive to sys.argv[1] with save().
constexpr const char* kPythonHelpers = R"PY(
import io, os, struct, sys, zipfile, zlib

def build(entries):
    """entries: (name, data, method) or dicts with name, data, method,
    create_system, external_attr."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w') as archive:
        for entry in entries:
            if not isinstance(entry, dict):
                entry = dict(name=entry[0], data=entry[1], method=entry[2])
            info = zipfile.ZipInfo(entry['name'])
            info.compress_type = entry.get('method', zipfile.ZIP_STORED)
            if 'create_system' in entry:
                info.create_system = entry['create_system']
            info.external_attr = entry.get('external_attr', 0)
            archive.writestr(info, entry['data'])
    return bytearray(buffer.getvalue())

def headers(data, signature, name_at, name):
    """Offsets of the central records (b'PK\\x01\\x02', name at 46) or local
    headers (b'PK\\x03\\x04', name at 30) that carry the name."""
    found = []
    at = data.find(signature)
    while at >= 0:
        length = struct.unpack_from('<H', data, at + name_at - (18 if name_at == 46 else 4))[0]
        if bytes(data[at + name_at:at + name_at + length]) == name:
            found.append(at)
        at = data.find(signature, at + 4)
    assert found, name
    return found

CENTRAL = {'made_by': (4, '<H'), 'flags': (8, '<H'), 'method': (10, '<H'), 'crc': (16, '<I'),
           'stored': (20, '<I'), 'declared': (24, '<I'), 'external_attr': (38, '<I')}
LOCAL = {'flags': (6, '<H'), 'method': (8, '<H'), 'crc': (14, '<I'), 'stored': (18, '<I'),
         'declared': (22, '<I')}

def patch(data, name, **fields):
    """Sets fields in the central record and the local header of the entry."""
    name = name.encode() if isinstance(name, str) else name
    for at in headers(data, b'PK\x01\x02', 46, name):
        for key, value in fields.items():
            offset, form = CENTRAL[key]
            struct.pack_into(form, data, at + offset, value)
    for at in headers(data, b'PK\x03\x04', 30, name):
        for key, value in fields.items():
            if key in LOCAL:
                offset, form = LOCAL[key]
                struct.pack_into(form, data, at + offset, value)

def data_offset(data, name):
    at = headers(data, b'PK\x03\x04', 30, name.encode())[0]
    name_length, extra_length = struct.unpack_from('<HH', data, at + 26)
    return at + 30 + name_length + extra_length

def rename(data, old, new):
    """Replaces a name by bytes of the same length everywhere it is stored."""
    assert len(old) == len(new)
    return bytearray(bytes(data).replace(old, new))

def zip64_sizes(data, name, declared, stored):
    """Moves the entry's lengths into a ZIP64 extra field of its central record."""
    at = headers(data, b'PK\x01\x02', 46, name.encode())[0]
    name_length, extra_length = struct.unpack_from('<HH', data, at + 28)
    struct.pack_into('<II', data, at + 20, 0xFFFFFFFF, 0xFFFFFFFF)
    struct.pack_into('<H', data, at + 30, extra_length + 20)
    end = at + 46 + name_length + extra_length
    data[end:end] = struct.pack('<HHQQ', 1, 16, declared, stored)
    eocd = data.find(b'PK\x05\x06')
    struct.pack_into('<I', data, eocd + 12, struct.unpack_from('<I', data, eocd + 12)[0] + 20)

def build64(entries):
    """As build, with a ZIP64 end record as zipfile writes one past 65,535
    entries."""
    limit = zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP_FILECOUNT_LIMIT = 0
    try:
        return build(entries)
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit

def announce(data, count):
    """Sets the entry counts of the ZIP64 end record, or of the end record."""
    locator = data.rfind(b'PK\x06\x07')
    if locator >= 0:
        record = struct.unpack_from('<Q', data, locator + 8)[0]
        struct.pack_into('<QQ', data, record + 24, count, count)
    else:
        eocd = data.rfind(b'PK\x05\x06')
        struct.pack_into('<HH', data, eocd + 8, count, count)

def save(data):
    with open(sys.argv[1], 'wb') as out:
        out.write(data)
)PY";

// Gives each test its own directory and one archive path in it. dir has to stay declared before
// archive_path, because members are initialised in declaration order and the path is built from
// dir.
struct ZipReaderTest : ::testing::Test {
  TempDir dir;
  std::string archive_path = dir / "archive.zip";

  // Runs a Python snippet after kPythonHelpers, to write archive_path.
  void Craft(const std::string& script) {
    // With -c, Python puts the first argument after the script into sys.argv[1], which is where
    // save() writes. Helpers and snippet travel together as one program argument, whose size Linux
    // limits, so large contents are generated inside the snippet and not pasted into it.
    RunTool({"/usr/bin/env", "python3", "-c", std::string(kPythonHelpers) + script, archive_path});
  }
};

// Drains the stream until Read returns 0, which is the only sign of its end; a short count just
// means another round. The stream is taken by reference, so a caller can go on to check how it
// behaves after its end. The buffer needs room for at least one byte.
std::string ReadAll(ZipEntryStream& stream, std::size_t buffer_size = 65536) {
  std::vector<std::uint8_t> buffer(buffer_size);
  std::string content;
  while (std::size_t count = stream.Read(buffer)) {
    EXPECT_LE(count, buffer.size());
    content.append(reinterpret_cast<const char*>(buffer.data()), count);
  }
  return content;
}

// Opens a fresh stream on every call, so reading one entry repeatedly with different buffer sizes
// starts at its first byte each time. Failures of the open and of the reads both reach the caller
// as exceptions.
std::string ReadEntry(const ZipArchive& archive, const ZipEntry& entry,
                      std::size_t buffer_size = 65536) {
  ZipEntryStream stream = archive.OpenEntry(entry);
  return ReadAll(stream, buffer_size);
}

// Returns the first entry with the name, so of two entries that share one the later can be reached
// only by position. The result refers into the archive's own list and must not outlive the
// archive. A missing name throws instead of giving a placeholder, which ends the test at once.
const ZipEntry& Named(const ZipArchive& archive, const std::string& name) {
  for (const ZipEntry& entry : archive.Entries()) {
    if (entry.full_name == name) return entry;
  }
  throw std::runtime_error("no entry " + name);
}

// Keeps the archive's order and any duplicates; tests that do not care about order sort the result
// themselves.
std::vector<std::string> Names(const ZipArchive& archive) {
  std::vector<std::string> names;
  for (const ZipEntry& entry : archive.Entries()) names.push_back(entry.full_name);
  return names;
}

// Content that DEFLATE shrinks, long enough to need many reads.
std::string Compressible(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(length);
  return text;
}

// Fills the string from a xorshift generator with a fixed seed, so each run gets the same bytes
// while DEFLATE finds next to nothing to shorten. The state must not start at zero, because
// xorshift would then yield zeros for ever.
std::string Incompressible(std::size_t length) {
  std::string bytes(length, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Only the low eight bits of each 32-bit state are used.
    byte = static_cast<char>(state);
  }
  return bytes;
}

// ---- Real archivers ---------------------------------------------------------

class ZipReaderInfoZip : public ZipReaderTest {
 protected:
  // Builds a small tree that mixes the cases an archiver treats differently: an executable script,
  // text that shrinks, noise that does not, and an empty file. The files written without a mode
  // are expected to be 0644 in the listing test.
  void SetUp() override {
    WriteFile(dir / "tree/top/readme.txt", "Read me.\n");
    WriteFile(dir / "tree/top/bin/game", "#!/bin/sh\necho game\n", 0755);
    WriteFile(dir / "tree/top/data/text.txt", Compressible(300000));
    WriteFile(dir / "tree/top/data/noise.bin", Incompressible(200000));
    WriteFile(dir / "tree/top/data/empty", "");
  }
  // The names as the archive should hold them. They start at top/ because the archivers run inside
  // tree, and a lookup on disk therefore needs "tree/" in front.
  const std::vector<std::string> files_ = {"top/readme.txt", "top/bin/game", "top/data/text.txt",
                                           "top/data/noise.bin", "top/data/empty"};
};

TEST_F(ZipReaderInfoZip, ListsAndReadsFilesOfStoredAndDeflatedArchives) {
  // Level -6 compresses and -0 only stores, so the same tree goes through both decoding paths.
  for (const char* level : {"-6", "-0"}) {
    SCOPED_TRACE(level);
    // zip updates an archive that already exists, so the one from the first pass has to go for the
    // second pass to start from nothing.
    std::remove(archive_path.c_str());
    RunTool({"/usr/bin/env", "zip", "-q", "-r", "-D", level, archive_path, "top"}, dir / "tree");
    ZipArchive archive = ZipArchive::Open(archive_path);

    std::vector<std::string> names = Names(archive);
    // zip lists files in the order the directory hands them out, which is not fixed, so both sides
    // are sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = files_;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);  // -D: no directory entries

    for (const std::string& name : files_) {
      SCOPED_TRACE(name);
      const ZipEntry& entry = Named(archive, name);
      const std::string content = ReadFile(dir / ("tree/" + name));
      EXPECT_EQ(entry.declared_length, static_cast<std::int64_t>(content.size()));
      EXPECT_EQ(entry.last_name_part, name.substr(name.rfind('/') + 1));
      EXPECT_EQ(entry.host_system, kHostUnix);
      // The upper half of the attributes holds the type bits as well as the permissions, so the
      // script must come out as 0100755 and the others as 0100644.
      const std::uint32_t mode = kUnixRegular | (name == "top/bin/game" ? 0755 : 0644);
      EXPECT_EQ(entry.external_attributes >> 16, mode);
      EXPECT_EQ(ReadEntry(archive, entry), content);
      // A second pass with a small buffer makes the 300000-byte text take at least 300 reads, so
      // state carried from one read to the next is tested too.
      EXPECT_EQ(ReadEntry(archive, entry, 1000), content);
    }
    // Only the text file is checked for its method. zip stores a file that DEFLATE would not
    // shrink even at level -6, so the noise and the empty file say nothing about the level.
    const std::uint16_t text_method = std::string(level) == "-0" ? kZipMethodStored
                                                                 : kZipMethodDeflate;
    EXPECT_EQ(Named(archive, "top/data/text.txt").compression_method, text_method);
  }
}

TEST_F(ZipReaderInfoZip, ReportsAStoredSymbolicLinkAsSuch) {
  ASSERT_EQ(symlink("readme.txt", (dir / "tree/top/link").c_str()), 0);
  // The -y option makes zip store the link itself; without it zip would follow the link and store
  // a second copy of readme.txt as a regular file.
  RunTool({"/usr/bin/env", "zip", "-q", "-r", "-D", "-y", archive_path, "top"}, dir / "tree");
  ZipArchive archive = ZipArchive::Open(archive_path);
  const ZipEntry& link = Named(archive, "top/link");
  // The mask drops the permission bits, so only the type decides.
  EXPECT_EQ((link.external_attributes >> 16) & kUnixTypeMask, kUnixSymlink);
  EXPECT_EQ(ReadEntry(archive, link), "readme.txt");  // the link's target, as data
}

// Unlike zip with -D, bsdtar records directories as entries of their own. Their names end in a
// slash, so nothing is left for the last name part, and their content reads as empty without a
// failure.
TEST_F(ZipReaderTest, BsdtarArchivesListTheirDirectoryEntriesWithAnEmptyLastNamePart) {
  WriteFile(dir / "tree/top/sub/file.txt", Compressible(5000));
  WriteFile(dir / "tree/top/run", "#!/bin/sh\n", 0755);
  RunTool({"/usr/bin/env", "bsdtar", "--format", "zip", "-cf", archive_path, "top"}, dir / "tree");
  ZipArchive archive = ZipArchive::Open(archive_path);

  std::vector<std::string> names = Names(archive);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"top/", "top/run", "top/sub/", "top/sub/file.txt"}));
  for (const char* name : {"top/", "top/sub/"}) {
    const ZipEntry& directory = Named(archive, name);
    EXPECT_EQ(directory.last_name_part, "");
    EXPECT_EQ((directory.external_attributes >> 16) & kUnixTypeMask, kUnixDirectory);
    EXPECT_EQ(ReadEntry(archive, directory), "");
  }
  EXPECT_EQ(Named(archive, "top/sub/file.txt").last_name_part, "file.txt");
  EXPECT_EQ(ReadEntry(archive, Named(archive, "top/sub/file.txt")), Compressible(5000));
  EXPECT_EQ(ReadEntry(archive, Named(archive, "top/run")), "#!/bin/sh\n");
  EXPECT_EQ(Named(archive, "top/run").external_attributes >> 16, kUnixRegular | 0755);
}

// ---- Names and attributes ---------------------------------------------------------

TEST_F(ZipReaderTest, ListsEntriesInCentralDirectoryOrderWithTheirRecords) {
  // zipfile only warns on stderr about the repeated name and still exits with 0, so RunTool lets
  // it pass. It writes the central directory in the order of the list, which is the order the
  // archive must report.
  Craft(R"PY(
save(build([
    ('top/zeta.txt', b'z' * 1000, zipfile.ZIP_DEFLATED),
    ('top/alpha/b.bin', b'', zipfile.ZIP_STORED),
    ('top/MANIFEST.json', b'{}', zipfile.ZIP_STORED),
    ('top/alpha/a', b'A' * 70000, zipfile.ZIP_DEFLATED),
    ('top/zeta.txt', b'second of the same name', zipfile.ZIP_STORED),
]))
)PY");
  ZipArchive archive = ZipArchive::Open(archive_path);
  ASSERT_EQ(Names(archive),
            (std::vector<std::string>{"top/zeta.txt", "top/alpha/b.bin", "top/MANIFEST.json",
                                      "top/alpha/a", "top/zeta.txt"}));
  const std::vector<ZipEntry>& entries = archive.Entries();
  // The index must equal the position in the list, also for the two entries of one name, since the
  // name alone could not tell OpenEntry which of them is meant.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].index, i);
  EXPECT_EQ(entries[0].compression_method, kZipMethodDeflate);
  EXPECT_EQ(entries[0].declared_length, 1000);
  EXPECT_LT(entries[0].stored_length, 1000);
  EXPECT_EQ(entries[1].declared_length, 0);
  EXPECT_EQ(entries[1].compression_method, kZipMethodStored);
  EXPECT_EQ(entries[3].declared_length, 70000);
  // Both entries of one name are there, each with its own content.
  EXPECT_EQ(ReadEntry(archive, entries[0]), std::string(1000, 'z'));
  // The fifth entry shares its name with the first, so getting its own text shows that it was
  // opened by position and not looked up by name.
  EXPECT_EQ(ReadEntry(archive, entries[4]), "second of the same name");
  EXPECT_EQ(ReadEntry(archive, entries[1]), "");
  // The 70000 bytes fit a 7-byte buffer exactly 10000 times, so the last read with data fills the
  // buffer and the end shows only in one further read that returns 0.
  EXPECT_EQ(ReadEntry(archive, entries[3], 7), std::string(70000, 'A'));
}

// The host system decides which characters separate name parts. For host 0 these are slash,
// backslash and colon, while hosts 3 and 11 split at the slash only. So "top/c:file.txt" gives
// "file.txt" for host 0 but "c:file.txt" for host 3.
TEST_F(ZipReaderTest, LastNamePartFollowsTheHostSystem) {
  struct Case {
    const char* name;
    int host_system;
    const char* last_part;
  };
  const Case cases[] = {
      {"top/dir/file.txt", 3, "file.txt"},
      {"top\\dir\\file.txt", 3, "top\\dir\\file.txt"},
      {"top\\dir\\file.txt", 0, "file.txt"},
      {"top/dir\\file.txt", 0, "file.txt"},
      {"top/c:file.txt", 0, "file.txt"},
      {"top/c:file.txt", 3, "c:file.txt"},
      {"top\\dir\\", 0, ""},
      {"top/dir/", 3, ""},
      {"plain", 0, "plain"},
      {"top/dir\\file.txt", 11, "dir\\file.txt"},  // NTFS: '/' only
  };
  std::string script = "save(build([\n";
  for (const Case& c : cases) {
    std::string name;
    // The name is pasted into a quoted Python literal, where a lone backslash could start an
    // escape. Each one is doubled, so the archive holds the same single backslash as the C++
    // string. A quote character in a name would need handling of its own.
    for (const char* p = c.name; *p; ++p) name += *p == '\\' ? std::string("\\\\") : std::string(1, *p);
    script += "    dict(name='" + name + "', data=b'', create_system=" +
              std::to_string(c.host_system) + "),\n";
  }
  Craft(script + "]))\n");
  ZipArchive archive = ZipArchive::Open(archive_path);
  // The loop below indexes both lists by the same number, so a wrong size has to stop the test
  // here.
  ASSERT_EQ(archive.Entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ZipEntry& entry = archive.Entries()[i];
    SCOPED_TRACE(entry.full_name);
    // The full name keeps its separators as stored; only the derived last part depends on the
    // host.
    EXPECT_EQ(entry.full_name, cases[i].name);
    EXPECT_EQ(entry.host_system, cases[i].host_system);
    EXPECT_EQ(entry.last_name_part, cases[i].last_part);
    // The free function must agree with what the listing has already computed from the same two
    // inputs.
    EXPECT_EQ(ZipLastNamePart(entry.full_name, entry.host_system), cases[i].last_part);
  }
}

// zipfile would encode a non-ASCII name as UTF-8 and flag it as such, so the archive is built with
// a plain X that is then replaced by the byte 0x82. The replacement has the same length, which
// keeps the offsets in the archive valid.
TEST_F(ZipReaderTest, NamesAreTheStoredBytesWhateverTheirEncoding) {
  // 0x82 is 'é' in CP437; without the UTF-8 flag libzip would convert it
  // unless asked for the raw name.
  Craft(R"PY(
data = build([('top/cafX.txt', b'cp437', zipfile.ZIP_STORED),
              ('top/caf\u00e9-utf8.txt', b'utf8', zipfile.ZIP_STORED)])
save(rename(data, b'top/cafX.txt', b'top/caf\x82.txt'))
)PY");
  ZipArchive archive = ZipArchive::Open(archive_path);
  ASSERT_EQ(archive.Entries().size(), 2u);
  // A hexadecimal escape takes in every hex digit that follows. Here a full stop ends it; a name
  // such as "caf\x82e" would need the literal split in two.
  EXPECT_EQ(archive.Entries()[0].full_name, "top/caf\x82.txt");
  EXPECT_EQ(archive.Entries()[0].last_name_part, "caf\x82.txt");
  EXPECT_EQ(archive.Entries()[1].full_name, "top/caf\xc3\xa9-utf8.txt");
  EXPECT_EQ(ReadEntry(archive, archive.Entries()[0]), "cp437");
}

TEST_F(ZipReaderTest, ReportsExternalAttributesAsStored) {
  Craft(R"PY(
data = build([
    dict(name='top/link', data=b'target', external_attr=(0o120777 << 16)),
    dict(name='top/odd', data=b'x', external_attr=0xA000 << 16),
    dict(name='top/fifo', data=b'', external_attr=(0o010644 << 16) | 0x20),
    dict(name='top/dos', data=b'x', external_attr=0x20, create_system=0),
    dict(name='top/none', data=b'x'),
    dict(name='top/all', data=b'x', external_attr=0xFFFFFFFF),
])
patch(data, 'top/none', external_attr=0)  # zipfile would store 0o600 << 16
save(data)
)PY");
  ZipArchive archive = ZipArchive::Open(archive_path);
  // One value for each entry, in archive order. The shift fills the upper half exactly: 0120777 is
  // 0xA1FF, which gives 0xA1FF0000. The fifo row also sets bits in the lower half, and the last
  // row sets all 32, so a reader that drops one half or loses the top bit is noticed.
  const std::uint32_t expected[] = {0120777u << 16, 0xA000u << 16, (0010644u << 16) | 0x20,
                                    0x20, 0, 0xFFFFFFFFu};
  ASSERT_EQ(archive.Entries().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(archive.Entries()[i].external_attributes, expected[i]) << i;
  }
  EXPECT_EQ(archive.Entries()[3].host_system, kZipHostMsDos);
  EXPECT_EQ(ReadEntry(archive, archive.Entries()[0]), "target");
}

// ---- Entry data -------------------------------------------------------------------

TEST_F(ZipReaderTest, AWrongStoredCrcDoesNotStopAnEntryWithTheRightContent) {
  // patch overwrites the CRC in both the central record and the local header but leaves the data
  // alone. The content is therefore right and only the checksum disagrees, and the reader must
  // deliver every byte without throwing, for stored and deflated entries alike.
  Craft(R"PY(
text = ''.join('line %d\n' % i for i in range(100000)).encode()[:300000]
entries = [('top/small.txt', b'small stored text', zipfile.ZIP_STORED),
           ('top/big-stored.txt', text, zipfile.ZIP_STORED),
           ('top/small.def', b'small deflated text' * 3, zipfile.ZIP_DEFLATED),
           ('top/big.def', text, zipfile.ZIP_DEFLATED)]
data = build(entries)
for name, _, _ in entries:
    patch(data, name, crc=0x12345678)
save(data)
)PY");
  const std::string text = Compressible(300000);
  ZipArchive archive = ZipArchive::Open(archive_path);
  // The sizes lie below, exactly at and above the 300000 bytes of the large entries. At an exact
  // fit the content ends together with the buffer, which is where a check made only at the end of
  // the data could turn a complete read into a failure.
  for (std::size_t buffer : {std::size_t{1} << 16, std::size_t{4096}, std::size_t{300000},
                             std::size_t{1} << 20}) {
    SCOPED_TRACE(buffer);
    EXPECT_EQ(ReadEntry(archive, Named(archive, "top/small.txt"), buffer), "small stored text");
    EXPECT_EQ(ReadEntry(archive, Named(archive, "top/big-stored.txt"), buffer), text);
    std::string small;
    for (int i = 0; i < 3; ++i) small += "small deflated text";
    EXPECT_EQ(ReadEntry(archive, Named(archive, "top/small.def"), buffer), small);
    EXPECT_EQ(ReadEntry(archive, Named(archive, "top/big.def"), buffer), text);
  }
}

// Stored and declared lengths are made to disagree in both directions. A stored entry follows its
// stored length, while a deflated one ends at its declared length or at the end of its data,
// whichever comes first. The caller has to compare what it received with declared_length, because
// the stream reports no mismatch.
TEST_F(ZipReaderTest, EntryLengthsDecideWhereAStreamEnds) {
  Craft(R"PY(
digits = b'0123456789'
data = build([('top/stored-long', digits, zipfile.ZIP_STORED),
              ('top/stored-short', digits, zipfile.ZIP_STORED),
              ('top/deflate-long', digits * 10, zipfile.ZIP_DEFLATED),
              ('top/deflate-short', digits * 10, zipfile.ZIP_DEFLATED)])
patch(data, 'top/stored-long', declared=4)     # stored length 10 > declared 4
patch(data, 'top/stored-short', stored=4)      # stored length 4 < declared 10
patch(data, 'top/deflate-long', declared=7)    # inflates to 100, declares 7
patch(data, 'top/deflate-short', declared=1000)  # inflates to 100, declares 1000
save(data)
)PY");
  ZipArchive archive = ZipArchive::Open(archive_path);
  struct Case {
    const char* name;
    std::int64_t declared;
    std::string content;
  };
  std::string hundred;
  for (int i = 0; i < 10; ++i) hundred += "0123456789";
  const Case cases[] = {
      // The surplus of a stored entry comes through, for the caller to see.
      {"top/stored-long", 4, "0123456789"},
      {"top/stored-short", 10, "0123"},
      // A compressed entry stops at its declared length...
      {"top/deflate-long", 7, "0123456"},
      // ...or where its data ends.
      {"top/deflate-short", 1000, hundred},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZipEntry& entry = Named(archive, c.name);
    EXPECT_EQ(entry.declared_length, c.declared);
    // With a 3-byte buffer the declared length of 7 falls inside the third read (3, 3, 1), so the
    // limit has to be applied within a read and not just between two.
    for (std::size_t buffer : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
      EXPECT_EQ(ReadEntry(archive, entry, buffer), c.content) << buffer;
    }
    // After the end a stream stays at its end.
    ZipEntryStream stream = archive.OpenEntry(entry);
    // The stream is drained first, and one more read must again return 0 instead of throwing or
    // starting over.
    ReadAll(stream);
    std::vector<std::uint8_t> buffer(16);
    EXPECT_EQ(stream.Read(buffer), 0u);
  }
}

// zlib can take in the last raw bytes while it still owes output for them
// (the rest of a long match); that output must come out although no raw
// data is left, whatever the caller's buffer size.
TEST_F(ZipReaderTest, DeflatedEntriesComeOutWholeThroughAnyBufferSize) {
  // A DEFLATE match covers at most 258 bytes, and a run of zeros consists almost entirely of such
  // matches, so a single code can owe more output than a small buffer takes.
  const std::string zeros(1000000, '\0');
  const std::string text = Compressible(538890);
  WriteFile(dir / "zeros", zeros);
  WriteFile(dir / "text", text);
  RunTool({"/usr/bin/env", "zip", "-q", "-9", archive_path, "zeros", "text"}, dir.path());
  ZipArchive archive = ZipArchive::Open(archive_path);
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"zeros", zeros}, {"text", text}}) {
    const ZipEntry& entry = Named(archive, name);
    ASSERT_EQ(entry.compression_method, kZipMethodDeflate);
    // All sizes but the last are below the longest match, 257 by just one byte, so a match has to
    // be handed out over several reads.
    for (const std::size_t buffer : {1, 2, 7, 100, 257, 4096}) {
      // The comparison is made inside EXPECT_TRUE, so a mismatch prints the name and buffer size
      // and not a megabyte of content.
      EXPECT_TRUE(ReadEntry(archive, entry, buffer) == content) << name << " through " << buffer;
    }
  }
}

// Raw data cut short gives a prefix of the content and no failure (the
// caller's length check sees it); raw data that runs on past the end of the
// DEFLATE stream adds nothing to it.
TEST_F(ZipReaderTest, DeflateDataCutShortOrRunningOnEndsWhereTheStreamEnds) {
  // Only the recorded lengths change; the bytes of the archive stay as they are. The 200 surplus
  // bytes exist in the file: the next entry has a local header of 30 + 9 bytes followed by 500
  // bytes of stored data, so the longer range does not reach past it.
  Craft(R"PY(
text = ''.join('line %d\n' % i for i in range(20000)).encode()
data = build([('top/cut', text, zipfile.ZIP_DEFLATED), ('top/runs-on', text, zipfile.ZIP_DEFLATED),
              ('top/after', b'after' * 100, zipfile.ZIP_STORED)])
def stored(name):
    return struct.unpack_from('<I', data, headers(data, b'PK\x01\x02', 46, name)[0] + 20)[0]
patch(data, 'top/cut', stored=stored(b'top/cut') // 2)
patch(data, 'top/runs-on', stored=stored(b'top/runs-on') + 200)  # into the next local header
save(data)
)PY");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  ZipArchive archive = ZipArchive::Open(archive_path);
  for (const std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    SCOPED_TRACE(buffer);
    const std::string cut = ReadEntry(archive, Named(archive, "top/cut"), buffer);
    // Half of the raw data should give very roughly half of the text. The bounds are wide because
    // the exact point depends on how the compressor laid out its blocks; that it is a true prefix
    // is checked separately.
    EXPECT_GT(cut.size(), text.size() / 4);
    EXPECT_LT(cut.size(), text.size());
    EXPECT_TRUE(text.starts_with(cut));
    EXPECT_TRUE(ReadEntry(archive, Named(archive, "top/runs-on"), buffer) == text);
  }
}

// Changes 38 bytes near the start of the entry's compressed data and leaves its lengths and
// headers intact. The archive and the entry therefore open normally, and the failure comes from a
// read.
TEST_F(ZipReaderTest, CorruptDeflateDataIsInvalidData) {
  Craft(R"PY(
text = ''.join('line %d\n' % i for i in range(20000)).encode()
data = build([('top/good', text, zipfile.ZIP_DEFLATED), ('top/bad', text, zipfile.ZIP_DEFLATED)])
start = data_offset(data, 'top/bad')
for i in range(start + 2, start + 40):
    data[i] ^= 0x5A
save(data)
)PY");
  ZipArchive archive = ZipArchive::Open(archive_path);
  ZipEntryStream stream = archive.OpenEntry(Named(archive, "top/bad"));
  try {
    ReadAll(stream);
    FAIL() << "corrupt data was read";
  } catch (const InvalidDataError& error) {
    const std::string message = error.what();
    // A search that may only match at position 0 serves as a starts-with test. The text after the
    // prefix is only required not to be empty, because the wording of the decoder's reason is not
    // fixed here.
    EXPECT_EQ(message.rfind("Cannot read ZIP archive '" + archive_path + "': ", 0), 0u) << message;
    EXPECT_GT(message.size(), ("Cannot read ZIP archive '" + archive_path + "': ").size());
  }
  // The other entry is still readable afterwards.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(ReadEntry(archive, Named(archive, "top/good")), text);
}

// Entries the reader cannot decode are still listed with their method and encryption flag, and the
// refusal comes when one of them is opened. One such entry must not spoil the others, so top/plain
// is read from the same archive at the end.
TEST_F(ZipReaderTest, RefusesEntriesItCannotDecode) {
  Craft(R"PY(
data = build([('top/bzip2', b'bzip2 data' * 10, zipfile.ZIP_BZIP2),
              ('top/lzma', b'lzma data' * 10, zipfile.ZIP_LZMA),
              ('top/odd-method', b'stored', zipfile.ZIP_STORED),
              ('top/encrypted', b'secret', zipfile.ZIP_STORED),
              ('top/plain', b'plain', zipfile.ZIP_STORED)])
patch(data, 'top/odd-method', method=98)
patch(data, 'top/encrypted', flags=1)
save(data)
)PY");
  ZipArchive archive = ZipArchive::Open(archive_path);
  struct Case {
    const char* name;
    std::uint16_t method;
    std::string_view reason;
  };
  const Case cases[] = {
      {"top/bzip2", 12, kUnsupportedCompressionMessage},
      {"top/lzma", 14, kUnsupportedCompressionMessage},
      {"top/odd-method", 98, kUnsupportedCompressionMessage},
      {"top/encrypted", 0, kEncryptedEntryMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZipEntry& entry = Named(archive, c.name);
    EXPECT_EQ(entry.compression_method, c.method);
    try {
      // The exception has to come from OpenEntry itself, before any stream exists; a reader that
      // put it off until the first read would land in the failure below.
      archive.OpenEntry(entry);
      ADD_FAILURE() << "opened";
    } catch (const InvalidDataError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot read ZIP archive '" + archive_path + "': " + std::string(c.reason));
    }
  }
  EXPECT_TRUE(Named(archive, "top/encrypted").encrypted);
  EXPECT_FALSE(Named(archive, "top/plain").encrypted);
  EXPECT_EQ(ReadEntry(archive, Named(archive, "top/plain")), "plain");

  // A copied entry whose index is one past the end, 5 for these five entries, stands for an entry
  // of some other archive. That is a mistake of the caller and not bad data, hence the different
  // exception type.
  ZipEntry stranger = Named(archive, "top/plain");
  stranger.index = archive.Entries().size();
  EXPECT_THROW(archive.OpenEntry(stranger), ArgumentError);
}

// The replacement name has the same 9 bytes as the old one, so the data of the entry still starts
// where it did. Names and lengths must come from the central directory, and the local header
// serves only to find that start.
TEST_F(ZipReaderTest, LocalHeadersAreNotComparedWithTheCentralDirectory) {
  // Without extra consistency checks a local header that names another file
  // or declares other lengths does not stop the archive or the entry.
  Craft(R"PY(
data = build([('top/a.txt', b'alpha', zipfile.ZIP_STORED), ('top/b.txt', b'bravo', zipfile.ZIP_DEFLATED)])
at = headers(data, b'PK\x03\x04', 30, b'top/a.txt')[0]
data[at + 30:at + 39] = b'top/z.txt'
at = headers(data, b'PK\x03\x04', 30, b'top/b.txt')[0]
struct.pack_into('<I', data, at + 22, 123456)
save(data)
)PY");
  ZipArchive archive = ZipArchive::Open(archive_path);
  EXPECT_EQ(Names(archive), (std::vector<std::string>{"top/a.txt", "top/b.txt"}));
  EXPECT_EQ(ReadEntry(archive, archive.Entries()[0]), "alpha");
  EXPECT_EQ(ReadEntry(archive, archive.Entries()[1]), "bravo");
}

// Two streams of one archive are read in turn, so a read position shared between them would mix
// their contents. Both are opened before the archive object is moved and read only afterwards, so
// they must not depend on the address of the object that opened them.
TEST_F(ZipReaderTest, StreamsAreIndependentAndSurviveAMoveOfTheArchive) {
  Craft(R"PY(
text = ''.join('line %d\n' % i for i in range(100000)).encode()[:300000]
save(build([('top/one', text, zipfile.ZIP_DEFLATED), ('top/two', text[::-1], zipfile.ZIP_STORED)]))
)PY");
  const std::string text = Compressible(300000);
  const std::string reversed(text.rbegin(), text.rend());
  ZipArchive first = ZipArchive::Open(archive_path);
  ZipEntryStream one = first.OpenEntry(first.Entries()[0]);
  ZipEntryStream two = first.OpenEntry(first.Entries()[1]);
  ZipArchive archive = std::move(first);

  std::string read_one, read_two;
  std::vector<std::uint8_t> buffer(1000);
  // Both streams use the same buffer, so each result is copied out before the next read. The loop
  // ends only when both return 0 in the same round, which relies on a finished stream going on
  // returning 0.
  for (;;) {
    std::size_t a = one.Read(buffer);
    read_one.append(reinterpret_cast<const char*>(buffer.data()), a);
    std::size_t b = two.Read(buffer);
    read_two.append(reinterpret_cast<const char*>(buffer.data()), b);
    if (a == 0 && b == 0) break;
  }
  EXPECT_EQ(read_one, text);
  EXPECT_EQ(read_two, reversed);

  ZipEntryStream moved = archive.OpenEntry(archive.Entries()[1]);
  ZipEntryStream target = std::move(moved);
  EXPECT_EQ(ReadAll(target), reversed);
  EXPECT_EQ(moved.Read(buffer), 0u);  // NOLINT(bugprone-use-after-move): moved-from reads nothing
}

// ---- Opening ------------------------------------------------------------------------

std::vector<int> DescriptorsOf(const std::string& path) {
  // Lists the descriptors of this process that refer to the file by comparing link targets under
  // /proc/self/fd, which holds one link per open descriptor. A path that does not resolve gives an
  // empty list, so a caller that expects a match has to check for that.
  std::vector<int> found;
  // The kernel reports resolved paths, so the given one is resolved first; otherwise a temporary
  // directory behind a symbolic link would never match. realpath allocates the result here, and it
  // is freed after the copy.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return found;
  const std::string target = real;
  std::free(real);
  // The descriptor of this listing shows up in it too, but it refers to the /proc directory and so
  // never equals the target.
  DIR* directory = opendir("/proc/self/fd");
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    // readlink does not end its result with a zero. The zeroed array with one byte to spare does
    // that, even for a link of PATH_MAX bytes.
    char link[PATH_MAX + 1] = {};
    const std::string name = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(name.c_str(), link, PATH_MAX) > 0 && target == link) {
      found.push_back(std::atoi(entry->d_name));
    }
  }
  closedir(directory);
  return found;
}

TEST_F(ZipReaderTest, EveryDescriptorOfAnOpenArchiveClosesOnExecAndIsReleased) {
  Craft("save(build([('top/a', b'abc' * 1000, zipfile.ZIP_DEFLATED)]))\n");
  {
    ZipArchive archive = ZipArchive::Open(archive_path);
    // The stream is kept alive during the check, after a first read, so that a descriptor it may
    // open for itself is counted as well.
    ZipEntryStream stream = archive.OpenEntry(archive.Entries()[0]);
    std::vector<std::uint8_t> buffer(10);
    stream.Read(buffer);
    const std::vector<int> descriptors = DescriptorsOf(archive_path);
    // Without this an empty list would let the loop below pass without having checked anything.
    ASSERT_FALSE(descriptors.empty());
    for (int fd : descriptors) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  // Archive and stream are gone at the end of the block, and their descriptors must be gone with
  // them.
  EXPECT_TRUE(DescriptorsOf(archive_path).empty());
  try {
    // Replaces the archive by plain text, so that the open fails after the file has been opened.
    // The descriptor must be released on that path as well, although no archive object is ever
    // handed out.
    WriteFile(archive_path, "not a zip archive at all, just text");
    ZipArchive::Open(archive_path);
  } catch (const InvalidDataError&) {
  }
  EXPECT_TRUE(DescriptorsOf(archive_path).empty());
}

// Opens the path and expects an exception of type Failure, or of a type derived from it, whose
// message contains the reason. It returns an assertion result instead of a bool, so EXPECT_TRUE
// can show the message that came or the other exception that was thrown.
template <typename Failure>
::testing::AssertionResult OpenFailsWith(const std::string& path, const std::string& reason) {
  try {
    ZipArchive::Open(path);
    return ::testing::AssertionFailure() << "opened " << path;
  } catch (const Failure& error) {
    const std::string message = error.what();
    if (message.find(reason) == std::string::npos) {
      return ::testing::AssertionFailure() << "message: " << message;
    }
    return ::testing::AssertionSuccess();
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "other failure: " << error.what();
  }
}

// Each kind of unusable path or file has to surface as its own exception type, so that callers can
// tell a missing file from a forbidden, unsuitable or damaged one.
TEST_F(ZipReaderTest, OpenFailuresMapToTheFailureKinds) {
  Craft("save(build([('top/a', b'abc' * 1000, zipfile.ZIP_DEFLATED), ('top/b', b'b', 0)]))\n");
  const std::string whole = ReadFile(archive_path);
  WriteFile(dir / "text.zip", "This is plain text and no archive.\n");
  WriteFile(dir / "empty.zip", "");
  WriteFile(dir / "truncated.zip", whole.substr(0, whole.size() / 2));
  // The end record of an archive without a comment takes 22 bytes, so losing the last 10 leaves
  // its signature in place but the record incomplete.
  WriteFile(dir / "tail-cut.zip", whole.substr(0, whole.size() - 10));
  // A plain open of a FIFO for reading waits until a writer appears. None ever does here, so a
  // reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo.zip").c_str(), 0644), 0);
  ASSERT_EQ(symlink("archive.zip", (dir / "link.zip").c_str()), 0);

  EXPECT_TRUE(OpenFailsWith<FileMissingError>(dir / "missing.zip", "missing.zip"));
  // A regular file used as a directory in the path counts as missing, just like a name that is not
  // there, while a directory given as the archive counts as access denied.
  EXPECT_TRUE(OpenFailsWith<FileMissingError>(dir / "text.zip/inside.zip", "text.zip"));
  EXPECT_TRUE(OpenFailsWith<AccessDeniedError>(dir.path(), dir.path()));
  EXPECT_TRUE(OpenFailsWith<IoError>(dir / "fifo.zip", std::string(kNotRegularFileMessage)));
  EXPECT_TRUE(OpenFailsWith<IoError>("/dev/null", std::string(kNotRegularFileMessage)));
  EXPECT_TRUE(OpenFailsWith<InvalidDataError>(dir / "text.zip", "Not a zip archive"));
  EXPECT_TRUE(OpenFailsWith<InvalidDataError>(dir / "empty.zip", "Not a zip archive"));
  // For the two cut archives only the file name is looked for in the message, because which defect
  // is met first depends on where the cut falls.
  EXPECT_TRUE(OpenFailsWith<InvalidDataError>(dir / "truncated.zip", "truncated.zip"));
  EXPECT_TRUE(OpenFailsWith<InvalidDataError>(dir / "tail-cut.zip", "tail-cut.zip"));
  EXPECT_TRUE(OpenFailsWith<ArgumentError>("", std::string(kEmptyArchivePathMessage)));
  // The archive path itself may be a link.
  EXPECT_EQ(ZipArchive::Open(dir / "link.zip").Entries().size(), 2u);
}

// The rows hit, in order, the stored length, the offset of the local header, the offset of the
// directory, the total entry count (9 for two entries), the name length in the local header, the
// file's tail including its directory, and the method. Some of these show at the open and others
// only once an entry is located or decoded.
TEST_F(ZipReaderTest, DamagedStructuresAreInvalidData) {
  // Each row damages one field of a good archive; every one must fail as
  // invalid data, at the open or when the entry is read, and never as
  // anything else.
  const char* damages[] = {
      "patch(data, 'top/b', stored=0x7FFFFFFF, method=0)",
      "struct.pack_into('<I', data, headers(data, b'PK\\x01\\x02', 46, b'top/b')[0] + 42, 0x7FFFFFF0)",
      "struct.pack_into('<I', data, data.find(b'PK\\x05\\x06') + 16, 0x7FFFFFF0)",
      "struct.pack_into('<H', data, data.find(b'PK\\x05\\x06') + 10, 9)",
      "struct.pack_into('<H', data, headers(data, b'PK\\x03\\x04', 30, b'top/b')[0] + 26, 0xFFFF)",
      "data[data_offset(data, 'top/a'):] = b''",
      // A WinZip AES method without its extra field.
      "patch(data, 'top/b', method=99)",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    // The row's statement runs between build and save, so it can use data and all the Python
    // helpers.
    Craft(std::string("data = build([('top/a', b'abc' * 1000, zipfile.ZIP_DEFLATED), "
                      "('top/b', b'bravo', zipfile.ZIP_STORED)])\n") +
          damage + "\nsave(data)\n");
    try {
      ZipArchive archive = ZipArchive::Open(archive_path);
      // Every entry is read, since a bad offset or length in one record may go unnoticed until
      // that entry is used.
      for (const ZipEntry& entry : archive.Entries()) ReadEntry(archive, entry);
      // A damage that leaves every entry readable is no failure either,
      // but the rows above are chosen to break something.
      ADD_FAILURE() << "read without failure";
    } catch (const InvalidDataError&) {
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not invalid data: " << error.what();
    }
  }
}

// Lengths that do not fit 32 bits sit in an extra field of 20 bytes, a 4-byte header and two
// 8-byte values, which zip64_sizes inserts into the central record. A declared 2^40 has to arrive
// whole, while 2^63 + 5 would turn negative in the signed declared_length and is refused at the
// open.
TEST_F(ZipReaderTest, Zip64LengthsAreReadAndThoseBeyondASigned64BitCountRefused) {
  Craft(R"PY(
data = build([('top/a', b'hello', zipfile.ZIP_STORED), ('top/b', b'world', zipfile.ZIP_STORED)])
zip64_sizes(data, 'top/a', 1 << 40, 5)
save(data)
)PY");
  {
    ZipArchive archive = ZipArchive::Open(archive_path);
    EXPECT_EQ(archive.Entries()[0].declared_length, std::int64_t{1} << 40);
    EXPECT_EQ(archive.Entries()[0].stored_length, 5);
    // The entry declares 2^40 bytes but stores 5, and a stored entry ends with its stored data, so
    // the read stops after "hello" without any failure.
    EXPECT_EQ(ReadEntry(archive, archive.Entries()[0]), "hello");
    EXPECT_EQ(ReadEntry(archive, archive.Entries()[1]), "world");
  }
  Craft(R"PY(
data = build([('top/a', b'hello', zipfile.ZIP_STORED), ('top/b', b'world', zipfile.ZIP_STORED)])
zip64_sizes(data, 'top/a', (1 << 63) + 5, 5)
save(data)
)PY");
  EXPECT_TRUE(OpenFailsWith<InvalidDataError>(archive_path,
                                               std::string(kEntryLengthOutOfRangeMessage)));
}

// OpenAtMost has three outcomes that must stay apart: an archive, an empty optional when the
// announced count is above the limit, and an exception for invalid data. The limit is inclusive,
// so three entries pass a limit of 3 and fail a limit of 2. In the last row the real end record
// gets a comment of 22 bytes, which is a second end record announcing 60000 entries, and that
// count alone is enough for a refusal.
TEST_F(ZipReaderTest, AnEntryLimitRefusesAnArchiveBeforeItsCentralDirectoryIsRead) {
  const std::string three = "[('top/a', b'a', 0), ('top/b', b'b', 0), ('top/c', b'c', 0)]";
  struct Case {
    const char* what;
    std::string script;
    std::uint64_t limit;
    // "opened", "refused", or "invalid" (libzip's own verdict at the open).
    std::string outcome;
  };
  const Case cases[] = {
      {"end record at the limit", "data = build(" + three + ")", 3, "opened"},
      {"end record above the limit", "data = build(" + three + ")", 2, "refused"},
      {"ZIP64 end record at the limit", "data = build64(" + three + ")", 3, "opened"},
      {"ZIP64 end record above the limit", "data = build64(" + three + ")", 2, "refused"},
      // The directory holds 3 records; only the count says otherwise. Within
      // the limit libzip reads the directory and finds it short; above it the
      // directory is never read.
      {"a count within the limit that the directory lacks",
       "data = build(" + three + ")\nannounce(data, 60000)", 100'002, "invalid"},
      {"a ZIP64 count of a million", "data = build64(" + three + ")\nannounce(data, 1000000)",
       100'002, "refused"},
      // libzip weighs every end-record signature in the last 64 KiB.
      {"a second end record in the comment",
       "data = build(" + three + ")\n"
       "data[-2:] = struct.pack('<H', 22)\n"
       "data += b'PK\\x05\\x06' + struct.pack('<HHHHIIH', 0, 0, 60000, 60000, 0, 0, 0)",
       3, "refused"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    Craft(row.script + "\nsave(data)\n");
    std::string outcome;
    try {
      const std::optional<ZipArchive> archive = ZipArchive::OpenAtMost(archive_path, row.limit);
      // An empty optional means refused by the limit; an invalid archive never gets here, because
      // it throws and is recorded in the handler below.
      outcome = archive ? "opened" : "refused";
      if (archive) {
        // An archive that passes the limit must come with its complete listing, not one cut down
        // to the limit.
        EXPECT_EQ(Names(*archive), (std::vector<std::string>{"top/a", "top/b", "top/c"}));
      }
    } catch (const InvalidDataError& error) {
      outcome = "invalid";
    }
    EXPECT_EQ(outcome, row.outcome);
  }

  // Without a limit the million is libzip's to judge, from the directory.
  Craft("data = build64(" + three + ")\nannounce(data, 1000000)\nsave(data)\n");
  EXPECT_THROW(ZipArchive::Open(archive_path), InvalidDataError);
}

// Windows of a directory give what the whole archive gives: every entry in
// order with its record, readable, and libzip's own failure for a damaged
// record or a count that the directory does not hold.
TEST_F(ZipReaderTest, WindowsOfTheDirectoryMatchTheWholeArchive) {
  // A window holds 16384 records, as the name expected at the start of window 1 shows, so this
  // makes 32868 entries: two full windows and one of 100. Record 20000, which the damage below
  // hits, lies in the second window.
  const std::uint64_t count = 2 * kZipWindowRecords + 100;  // three windows, the last short
  // The intact archive, then damaged copies of it (below), in one run.
  const std::string second = "headers(data, b'PK\\x01\\x02', 46, b'top/f020000')[0]";
  struct Case {
    const char* what;
    std::string damage;
  };
  // The first two rows damage a record itself, and the others make the announced count differ by
  // one from the records present, in either direction. Each statement works on a fresh copy of the
  // intact archive.
  const Case damaged[] = {
      {"a record without its signature", "data[" + second + "] = 0"},
      {"a record whose extra field overruns it",
       "struct.pack_into('<H', data, " + second + " + 30, 0xFFFF)"},
      {"one record more announced", "announce(data, " + std::to_string(count + 1) + ")"},
      {"one record fewer announced", "announce(data, " + std::to_string(count - 1) + ")"},
  };
  // Method, host system and attributes vary with different periods (2, 4 and 7), so a window that
  // starts one record too early or too late shows up in these fields as well as in the names.
  std::string script =
      "entries = [dict(name='top/f%06d' % i, data=b'd%d' % i, method=zipfile.ZIP_DEFLATED if i % 2 else 0,\n"
      "                create_system=i % 4, external_attr=(i % 7) << 16) for i in range(" +
      std::to_string(count) + ")]\nintact = build64(entries)\nsave(intact)\n";
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    // The damaged copies are saved beside the archive with their row number as a suffix, for
    // instance ".0", and the check further down forms the same paths. Building the entries once
    // and copying them spares a Python run for each row.
    script += "data = bytearray(intact)\n" + damaged[i].damage + "\nopen(sys.argv[1] + '." +
              std::to_string(i) + "', 'wb').write(data)\n";
  }
  Craft(script);
  const ZipArchive whole = ZipArchive::Open(archive_path);
  std::optional<ZipWindows> windows = ZipWindows::Open(archive_path);
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->entry_count(), count);
  ASSERT_EQ(windows->window_count(), 3u);
  // Counts on through all the windows, so each entry is compared with the one at the same place in
  // the whole archive. If the windows returned too many entries, at() would throw instead of
  // reading past the list.
  std::size_t at = 0;
  for (std::uint64_t w = 0; w < windows->window_count(); ++w) {
    const ZipArchive window = windows->OpenWindow(w);
    ASSERT_LE(window.Entries().size(), kZipWindowRecords);
    for (const ZipEntry& entry : window.Entries()) {
      const ZipEntry& expected = whole.Entries().at(at++);
      ASSERT_EQ(entry.full_name, expected.full_name);
      EXPECT_EQ(entry.last_name_part, expected.last_name_part);
      EXPECT_EQ(entry.declared_length, expected.declared_length);
      EXPECT_EQ(entry.stored_length, expected.stored_length);
      EXPECT_EQ(entry.external_attributes, expected.external_attributes);
      EXPECT_EQ(entry.host_system, expected.host_system);
      EXPECT_EQ(entry.compression_method, expected.compression_method);
    }
    const ZipEntry& last = window.Entries().back();
    // at has already moved past the last entry of this window, hence the minus one. Reading that
    // entry through the window and through the whole archive shows that its data is found from
    // either.
    EXPECT_EQ(ReadEntry(window, last), ReadEntry(whole, whole.Entries()[at - 1]));
  }
  // Together with the bounds check above this proves that no entry is missing and none is
  // repeated.
  EXPECT_EQ(at, count);
  // Out of order, too.
  EXPECT_EQ(Names(windows->OpenWindow(1)).front(), "top/f016384");

  // Damage in the second window, and a count above what the directory
  // holds: the failure of the whole archive, from the window that meets it.
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    SCOPED_TRACE(damaged[i].what);
    const std::string path = archive_path + "." + std::to_string(i);
    std::string expected;
    try {
      ZipArchive::Open(path);
      ADD_FAILURE() << "the whole archive opened";
    } catch (const InvalidDataError& error) {
      // The message of the whole archive is recorded and not written out here, so the windows are
      // held to whatever the library says about the same file.
      expected = error.what();
    }
    std::string seen;
    try {
      std::optional<ZipWindows> damaged_windows = ZipWindows::Open(path);
      ASSERT_TRUE(damaged_windows.has_value());
      // Opening the windows object may succeed on a damaged archive, because a bad record is met
      // only in the window that contains it. All of them are therefore opened in order until one
      // throws.
      for (std::uint64_t w = 0; w < damaged_windows->window_count(); ++w) damaged_windows->OpenWindow(w);
      ADD_FAILURE() << "every window opened";
    } catch (const InvalidDataError& error) {
      seen = error.what();
    }
    EXPECT_EQ(seen, expected);
  }

  // A million announced over three records: refused before any record.
  Craft("data = build64([('top/a', b'a', 0), ('top/b', b'b', 0), ('top/c', b'c', 0)])\n"
        "announce(data, 1000000)\nsave(data)\n");
  std::string expected;
  try {
    ZipArchive::Open(archive_path);
  } catch (const InvalidDataError& error) {
    expected = error.what();
  }
  try {
    // No window is asked for here: a count this far above what the directory can hold must already
    // fail in Open, with the same message as for the whole archive.
    ZipWindows::Open(archive_path);
    ADD_FAILURE() << "no failure";
  } catch (const InvalidDataError& error) {
    EXPECT_EQ(error.what(), expected);
  }

  // End records that the windows do not read: no ZIP64 end record, or two
  // end records.
  Craft("save(build([('top/a', b'a', 0)]))\n");
  // An empty optional is not a failure; it says that this archive cannot be read in windows. The
  // archive itself is valid, so an exception would be the wrong answer.
  EXPECT_FALSE(ZipWindows::Open(archive_path).has_value());
  Craft("data = build64([('top/a', b'a', 0)])\ndata[-2:] = struct.pack('<H', 22)\n"
        "data += b'PK\\x05\\x06' + bytes(18)\nsave(data)\n");
  // The second end record is a signature and 18 zero bytes, 22 in all, which matches the comment
  // length written just before it. The ZIP64 record is still present, so it is the second
  // signature that makes the windows decline.
  EXPECT_FALSE(ZipWindows::Open(archive_path).has_value());
}

TEST_F(ZipReaderTest, AnUnreadableFileIsAccessDenied) {
  Craft("save(build([('top/a', b'a', 0)]))\n");
  // Only the archive is closed to everyone, while its directory is opened for other users. If the
  // directory could not be entered, the child would be denied because of the directory and the
  // mode of the file would not be tested.
  ASSERT_EQ(chmod(archive_path.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Root passes every permission test, so the open runs in a child process
  // under an unprivileged user id.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, because a process that has given up root may no longer change
    // it. When the tests do not run as root, the child keeps its user, who is already subject to
    // the file's mode.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // The value 2 stands unless a handler replaces it, so it reports an open that succeeded.
    int code = 2;
    try {
      ZipArchive::Open(archive_path);
    } catch (const AccessDeniedError&) {
      code = 0;
    } catch (...) {
      code = 1;
    }
    // Leaves without unwinding, so the child does not run the fixture's teardown or the remaining
    // tests a second time. The exit code is all that the parent learns from it.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only after a normal exit; a child killed by a signal fails the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another failure, 2: opened, 3: no unprivileged user";
}

}  // namespace
}  // namespace nivalet::platform
