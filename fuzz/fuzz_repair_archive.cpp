// Feeds archives to Repair. Whatever the bytes, Repair must fail with one of
// the program's own failure kinds (never an ArgumentError, which would mean
// it handed the platform a bad argument, and never a foreign exception), and
// after a failure nothing may remain beside the archive: no destination and
// no staging directory.
//
// Random bytes are rarely a ZIP archive, so an input whose first byte is odd
// describes entries instead, and a well-formed archive of them is written:
// the archive rules (top folder, entry names, Unix types, lengths, metadata
// bounds) are then what the fuzzer explores. An even first byte hands the
// rest over as the archive file itself.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "installation/repair.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_system.h"
#include "verification/build_constants.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Workspace {
  std::string directory;
  nivalet::platform::Fd fd;
};

const Workspace& Setup() {
  static const Workspace workspace = [] {
    nivalet::BuildConstants::Store(NIVALET_TRUSTED_PUBLIC_KEY, false);
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz-repair-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr);
    Workspace made{pattern, nivalet::platform::OpenDirectory(pattern)};
    return made;
  }();
  static const bool removed_at_exit = [] {
    atexit([] {
      try {
        nivalet::platform::RemoveTreeAt(AT_FDCWD, workspace.directory, workspace.directory);
      } catch (const nivalet::Error&) {
      }
    });
    return true;
  }();
  (void)removed_at_exit;
  return workspace;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view Take(std::size_t count) {
    count = std::min(count, size_ - at_);
    const std::string_view taken(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return taken;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

std::string RawDeflate(std::string_view data) {
  z_stream stream{};
  Check(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Names that the rules care about, so that short inputs reach them.
constexpr std::string_view kNames[] = {
    "R/MANIFEST.json", "R/MANIFEST.json.minisig", "R/game", "R/Nivalet", "R/data/x", "R/",
    "R/Contents/Resources/MANIFEST.json", "R/GAME", "r/game", "R/../x", "R/a\\b", "other",
};
constexpr std::uint32_t kUnixTypes[] = {0100644, 0, 0120777, 0040755, 0010644, 0020644, 0140755, 0100755};

// Entry record: flags, name selector (a listed name, or that many bytes of
// raw name), two bytes of data length, the data.
std::string DescribedArchive(Input& input) {
  std::string local;
  std::string central;
  std::uint32_t count = 0;
  while (!input.empty() && count < 64) {
    const std::uint8_t flags = input.Byte();
    const std::uint8_t selector = input.Byte();
    const std::string name(selector < std::size(kNames) ? kNames[selector] : input.Take(selector & 0x3F));
    std::size_t length = input.Byte();
    length |= static_cast<std::size_t>(input.Byte()) << 8;
    const std::string_view data = input.Take(length);

    const bool deflate = flags & 1;
    const std::uint8_t host = (flags & 2) ? 0 : 3;
    const std::uint32_t type = kUnixTypes[(flags >> 2) & 7];
    const std::string stored = deflate ? RawDeflate(data) : std::string(data);
    std::uint32_t declared = static_cast<std::uint32_t>(data.size());
    if (flags & 0x20) declared += 1;
    if ((flags & 0x40) && declared > 0) declared -= 1;
    const std::uint32_t crc = (flags & 0x80) ? 0 : crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                        static_cast<uInt>(data.size()));

    const std::uint32_t offset = static_cast<std::uint32_t>(local.size());
    Put32(local, 0x04034b50);
    Put16(local, 20);
    Put16(local, 0x0800);
    Put16(local, deflate ? 8 : 0);
    Put32(local, 0);
    Put32(local, crc);
    Put32(local, static_cast<std::uint32_t>(stored.size()));
    Put32(local, declared);
    Put16(local, static_cast<std::uint32_t>(name.size()));
    Put16(local, 0);
    local += name;
    local += stored;

    Put32(central, 0x02014b50);
    Put16(central, (static_cast<std::uint32_t>(host) << 8) | 20);
    Put16(central, 20);
    Put16(central, 0x0800);
    Put16(central, deflate ? 8 : 0);
    Put32(central, 0);
    Put32(central, crc);
    Put32(central, static_cast<std::uint32_t>(stored.size()));
    Put32(central, declared);
    Put16(central, static_cast<std::uint32_t>(name.size()));
    Put32(central, 0);  // extra and comment lengths
    Put32(central, 0);  // disk number and internal attributes
    Put32(central, type << 16);
    Put32(central, offset);
    central += name;
    ++count;
  }
  std::string archive = local + central;
  Put32(archive, 0x06054b50);
  Put32(archive, 0);
  Put16(archive, count);
  Put16(archive, count);
  Put32(archive, static_cast<std::uint32_t>(central.size()));
  Put32(archive, static_cast<std::uint32_t>(local.size()));
  Put16(archive, 0);
  return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Workspace& workspace = Setup();
  const std::string archive = workspace.directory + "/archive.zip";
  const std::string destination = workspace.directory + "/installation";
  {
    Input input(data, size);
    const std::uint8_t mode = input.Byte();
    const std::string bytes = (mode & 1) ? DescribedArchive(input) : std::string(input.Take(size));
    nivalet::platform::Fd file(open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Check(file.valid());
    nivalet::platform::WriteAll(
        file.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), archive);
  }

  bool repaired = false;
  try {
    nivalet::Package::Repair(archive, destination);
    repaired = true;
  } catch (const nivalet::ArgumentError&) {
    Check(false);
  } catch (const nivalet::Error&) {
  }

  // Anything but the archive is a leftover after a failure; a success (which
  // needs a signature under the trusted key) leaves exactly the destination.
  std::size_t others = 0;
  bool destination_seen = false;
  const int listing = dup(workspace.fd.get());
  Check(listing >= 0);
  DIR* directory = fdopendir(listing);
  Check(directory != nullptr);
  rewinddir(directory);
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == "archive.zip") continue;
    if (name == "installation") {
      destination_seen = true;
    } else {
      ++others;
    }
  }
  closedir(directory);
  Check(others == 0);
  Check(destination_seen == repaired);
  if (repaired) nivalet::platform::RemoveTreeAt(workspace.fd.get(), "installation", destination);
  return 0;
}
