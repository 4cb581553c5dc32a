// Opens arbitrary bytes as a ZIP archive, lists it and reads every entry to
// its end. The program's failure kinds are expected; anything else (a crash,
// another exception, a stream longer than its limit) is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/zip_reader.h"

namespace {

// A small good archive (stored and DEFLATE entries, an empty one, an MS-DOS
// name with backslashes). libzip is not instrumented, so the fuzzer gets no
// guidance from its parser towards a valid structure; inputs whose first
// byte is odd therefore damage this archive instead of standing alone.
constexpr char kBaseArchive[] =
    "\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00\xd6\x30\x39\xe2\x17\x00\x00\x00\x17\x00"
    "\x00\x00\x11\x00\x00\x00\x74\x6f\x70\x2f\x4d\x41\x4e\x49\x46\x45\x53\x54\x2e\x6a\x73\x6f\x6e\x7b"
    "\x22\x66\x6f\x72\x6d\x61\x74\x22\x3a\x32\x2c\x22\x66\x69\x6c\x65\x73\x22\x3a\x5b\x5d\x7d\x50\x4b"
    "\x03\x04\x14\x00\x00\x00\x08\x00\x00\x00\x21\x00\x98\x4f\x72\xf0\x17\x00\x00\x00\xd2\x00\x00\x00"
    "\x0c\x00\x00\x00\x74\x6f\x70\x2f\x62\x69\x6e\x2f\x67\x61\x6d\x65\x53\x56\xd4\x4f\xca\xcc\xd3\x2f"
    "\xce\xe0\x4a\x4d\xce\xc8\x57\x48\x4f\xcc\x4d\x1d\xe2\x2c\x00\x50\x4b\x03\x04\x14\x00\x00\x00\x00"
    "\x00\x00\x00\x21\x00\x00\xed\xf6\x9b\x03\x00\x00\x00\x03\x00\x00\x00\x10\x00\x00\x00\x74\x6f\x70"
    "\x5c\x64\x6f\x73\x5c\x66\x69\x6c\x65\x2e\x74\x78\x74\x64\x6f\x73\x50\x4b\x03\x04\x14\x00\x00\x00"
    "\x08\x00\x00\x00\x21\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00\x74\x6f"
    "\x70\x2f\x65\x6d\x70\x74\x79\x03\x00\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x00\x00\x21"
    "\x00\xd6\x30\x39\xe2\x17\x00\x00\x00\x17\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x80\x01\x00\x00\x00\x00\x74\x6f\x70\x2f\x4d\x41\x4e\x49\x46\x45\x53\x54\x2e\x6a\x73\x6f\x6e"
    "\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x08\x00\x00\x00\x21\x00\x98\x4f\x72\xf0\x17\x00\x00\x00"
    "\xd2\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01\x46\x00\x00\x00\x74\x6f"
    "\x70\x2f\x62\x69\x6e\x2f\x67\x61\x6d\x65\x50\x4b\x01\x02\x14\x00\x14\x00\x00\x00\x00\x00\x00\x00"
    "\x21\x00\x00\xed\xf6\x9b\x03\x00\x00\x00\x03\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x80\x01\x87\x00\x00\x00\x74\x6f\x70\x5c\x64\x6f\x73\x5c\x66\x69\x6c\x65\x2e\x74\x78\x74"
    "\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x08\x00\x00\x00\x21\x00\x00\x00\x00\x00\x02\x00\x00\x00"
    "\x00\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01\xb8\x00\x00\x00\x74\x6f"
    "\x70\x2f\x65\x6d\x70\x74\x79\x50\x4b\x05\x06\x00\x00\x00\x00\x04\x00\x04\x00\xee\x00\x00\x00\xe1"
    "\x00\x00\x00\x00\x00";

std::vector<std::uint8_t> Damaged(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> archive(kBaseArchive, kBaseArchive + sizeof kBaseArchive - 1);
  // Each following triple is a little-endian offset and the byte to store.
  for (std::size_t at = 1; at + 3 <= size; at += 3) {
    const std::size_t offset = (data[at] | (data[at + 1] << 8)) % archive.size();
    archive[offset] = data[at + 2];
  }
  return archive;
}

// One unnamed file per fuzzing process, rewritten for every input and opened
// by the reader through /proc, so nothing is left behind however the
// process ends.
int ArchiveFile() {
  static const int fd = ::open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  return fd;
}

const std::string& ArchivePath() {
  static const std::string path = "/proc/self/fd/" + std::to_string(ArchiveFile());
  return path;
}

void WriteArchive(const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(ArchiveFile(), 0) != 0) std::abort();
  for (off_t offset = 0; size > 0;) {
    const ssize_t written = ::pwrite(ArchiveFile(), data, size, offset);
    if (written <= 0) std::abort();
    data += written;
    offset += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Windows of the directory list what the whole archive lists, in order, or
// fail where it fails.
void CheckWindows() {
  using nivalet::platform::ZipArchive;
  using nivalet::platform::ZipWindows;
  std::vector<std::string> whole;
  bool whole_opened = false;
  try {
    const ZipArchive archive = ZipArchive::Open(ArchivePath());
    for (const auto& entry : archive.Entries()) whole.push_back(entry.full_name);
    whole_opened = true;
  } catch (const nivalet::InvalidDataError&) {
  } catch (const nivalet::IoError&) {
  }
  std::vector<std::string> windowed;
  try {
    std::optional<ZipWindows> windows = ZipWindows::Open(ArchivePath());
    if (!windows) return;
    for (std::uint64_t w = 0; w < windows->window_count(); ++w) {
      const ZipArchive window = windows->OpenWindow(w);
      for (const auto& entry : window.Entries()) windowed.push_back(entry.full_name);
    }
  } catch (const nivalet::InvalidDataError&) {
    if (whole_opened) __builtin_trap();
    return;
  } catch (const nivalet::IoError&) {
    if (whole_opened) __builtin_trap();
    return;
  }
  if (!whole_opened || windowed != whole) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nivalet::platform::ZipArchive;
  using nivalet::platform::ZipEntry;
  using nivalet::platform::ZipEntryStream;
  if (size > 0 && (data[0] & 1) != 0) {
    const std::vector<std::uint8_t> archive = Damaged(data, size);
    WriteArchive(archive.data(), archive.size());
  } else {
    WriteArchive(data, size);
  }
  try {
    const ZipArchive archive = ZipArchive::Open(ArchivePath());
    std::vector<std::uint8_t> buffer(4096);
    for (const ZipEntry& entry : archive.Entries()) {
      const std::string& name = entry.full_name;
      const std::string& last = entry.last_name_part;
      if (last.size() > name.size() || name.compare(name.size() - last.size(), last.size(), last) != 0) {
        __builtin_trap();
      }
      if (entry.declared_length < 0 || entry.stored_length < 0) __builtin_trap();
      try {
        ZipEntryStream stream = archive.OpenEntry(entry);
        const std::uint64_t limit = entry.compression_method == nivalet::platform::kZipMethodStored
                                        ? static_cast<std::uint64_t>(entry.stored_length)
                                        : static_cast<std::uint64_t>(entry.declared_length);
        std::uint64_t total = 0;
        while (const std::size_t count = stream.Read(buffer)) {
          if (count > buffer.size()) __builtin_trap();
          total += count;
          if (total > limit) __builtin_trap();
        }
      } catch (const nivalet::InvalidDataError&) {
      } catch (const nivalet::IoError&) {
      }
    }
  } catch (const nivalet::InvalidDataError&) {
  } catch (const nivalet::IoError&) {
  }
  CheckWindows();
  return 0;
}
