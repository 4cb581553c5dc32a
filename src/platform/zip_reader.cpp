#include "platform/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>
#include <utility>

#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/signals.h"
#include "platform/system_failure.h"

namespace nivalet::platform {

namespace {

constexpr const char* kOpenOperation = "Cannot open ZIP archive";
constexpr const char* kReadOperation = "Cannot read ZIP archive";

std::string Describe(const char* operation, const std::string& shown, std::string_view reason) {
  return std::string(operation) + " '" + shown + "': " + std::string(reason);
}

// Everything that says the archive's content is unusable is invalid data;
// what remains are failures of the file, the memory or libzip itself. A seek
// on a regular file fails only for an offset taken from a damaged archive,
// and libzip reports a seek beyond the end of the file as an invalid
// argument.
[[noreturn]] void ThrowZipError(zip_error_t* error, const char* operation,
                                const std::string& shown) {
  const std::string message = Describe(operation, shown, zip_error_strerror(error));
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_SEEK:
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_EOF:
    case ZIP_ER_INVAL:
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_COMPRESSED_DATA:
      throw InvalidDataError(message);
    default:
      throw IoError(message);
  }
}

class LocalZipError {
 public:
  LocalZipError() { zip_error_init(&error_); }
  ~LocalZipError() { zip_error_fini(&error_); }
  LocalZipError(const LocalZipError&) = delete;
  LocalZipError& operator=(const LocalZipError&) = delete;
  zip_error_t* get() { return &error_; }

 private:
  zip_error_t error_;
};

struct CloseStream {
  void operator()(FILE* stream) const { std::fclose(stream); }
};

}  // namespace

std::string_view ZipLastNamePart(std::string_view full_name, std::uint8_t host_system) {
  const std::size_t separator = host_system == kZipHostMsDos ? full_name.find_last_of("/\\:")
                                                             : full_name.rfind('/');
  return separator == std::string_view::npos ? full_name : full_name.substr(separator + 1);
}

// ---- ZipEntryStream ---------------------------------------------------------

namespace {
// Large enough that reading the raw data costs little beside inflating it.
constexpr std::size_t kInflateInputBytes = 64 * 1024;
constexpr std::string_view kInflateFailure = "Invalid DEFLATE data: ";

std::string_view InflateFailureReason(int result) {
  switch (result) {
    case ISAL_INVALID_BLOCK:
      return "invalid block";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance";
    default:
      return "data error";
  }
}
}  // namespace

// ISA-L's streaming decoder of raw DEFLATE data. Its state holds no pointer
// to memory of its own, so it needs no end call and can start afresh for
// every entry.
struct ZipEntryStream::Inflater {
  inflate_state state;
  AlignedBuffer input{kInflateInputBytes};
  bool ended = false;

  void Start() {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;  // raw DEFLATE data, as ZIP entries hold it
    state.hist_bits = 0;            // the full 32 KiB window
    ended = false;
  }
};

void ZipEntryStream::Close::operator()(zip_file* file) const { zip_fclose(file); }

void ZipEntryStream::EndInflater::operator()(Inflater* inflater) const { delete inflater; }

ZipEntryStream::ZipEntryStream(zip_file* file, std::uint64_t stored_length, std::uint64_t limit,
                               bool deflate, std::shared_ptr<Spare> spare, const std::string& shown)
    : file_(file), spare_(std::move(spare)), raw_remaining_(stored_length), remaining_(limit), shown_(shown) {
  if (!deflate) return;
  // The state is some 90 KiB: it lives on the heap, kept by the archive
  // between entries.
  inflater_ = spare_->inflater ? std::move(spare_->inflater) : InflaterHandle(new Inflater);
  inflater_->Start();
}

ZipEntryStream::ZipEntryStream(ZipEntryStream&& other) noexcept
    : file_(std::move(other.file_)),
      inflater_(std::move(other.inflater_)),
      spare_(std::move(other.spare_)),
      raw_remaining_(std::exchange(other.raw_remaining_, 0)),
      remaining_(std::exchange(other.remaining_, 0)),
      shown_(std::move(other.shown_)) {}

ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&& other) noexcept {
  if (this == &other) return *this;
  Recycle();
  file_ = std::move(other.file_);
  inflater_ = std::move(other.inflater_);
  spare_ = std::move(other.spare_);
  raw_remaining_ = std::exchange(other.raw_remaining_, 0);
  remaining_ = std::exchange(other.remaining_, 0);
  shown_ = std::move(other.shown_);
  return *this;
}

ZipEntryStream::~ZipEntryStream() { Recycle(); }

void ZipEntryStream::Recycle() {
  if (inflater_ && spare_ && !spare_->inflater) spare_->inflater = std::move(inflater_);
  inflater_.reset();
}

std::size_t ZipEntryStream::ReadRaw(std::span<std::uint8_t> buffer) {
  const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), raw_remaining_);
  if (wanted == 0) return 0;
  const zip_int64_t count = zip_fread(file_.get(), buffer.data(), wanted);
  if (count < 0) ThrowZipError(zip_file_get_error(file_.get()), kReadOperation, shown_);
  if (count == 0) {
    raw_remaining_ = 0;
    return 0;
  }
  raw_remaining_ -= static_cast<std::uint64_t>(count);
  return static_cast<std::size_t>(count);
}

std::size_t ZipEntryStream::Inflate(std::span<std::uint8_t> buffer) {
  Inflater& inflater = *inflater_;
  inflate_state& state = inflater.state;
  state.next_out = buffer.data();
  state.avail_out = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      {buffer.size(), remaining_, std::numeric_limits<std::uint32_t>::max()}));
  const std::uint32_t asked = state.avail_out;
  while (state.avail_out == asked && !inflater.ended) {
    if (state.avail_in == 0) {
      const std::size_t count = ReadRaw(inflater.input.span());
      state.next_in = inflater.input.data();
      state.avail_in = static_cast<std::uint32_t>(count);
    }
    // Inflated even when no raw data is left: the decoder may have taken in
    // the last bytes already and still owe output for them (the rest of a
    // match, bits it holds), which only a call without input gives out.
    const std::uint32_t input_before = state.avail_in;
    const std::int32_t bits_before = state.read_in_length;
    const isal_block_state block_before = state.block_state;
    const int result = isal_inflate(&state);
    if (result != ISAL_DECOMP_OK) {
      const std::string reason = std::string(kInflateFailure) + std::string(InflateFailureReason(result));
      throw InvalidDataError(Describe(kReadOperation, shown_, reason));
    }
    if (state.block_state == ISAL_BLOCK_FINISH) {
      inflater.ended = true;
    } else if (state.avail_out == asked && state.avail_in == input_before &&
               state.read_in_length == bits_before && state.block_state == block_before) {
      // No progress was possible, and with room for output that means no
      // input is left: the data ends before the stream does.
      break;
    }
  }
  return asked - state.avail_out;
}

std::size_t ZipEntryStream::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || remaining_ == 0 || !file_) return 0;
  const std::size_t count = inflater_ ? Inflate(buffer) : ReadRaw(buffer.first(std::min<std::uint64_t>(buffer.size(), remaining_)));
  if (count == 0) {
    remaining_ = 0;
    return 0;
  }
  remaining_ -= count;
  return count;
}

// ---- ZipArchive ---------------------------------------------------------------

void ZipArchive::Discard::operator()(zip* archive) const { zip_discard(archive); }

ZipArchive::ZipArchive(std::unique_ptr<zip, Discard> archive, std::string shown)
    : archive_(std::move(archive)), shown_(std::move(shown)), spare_(std::make_shared<ZipEntryStream::Spare>()) {}

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

namespace {

// Lengths and signatures of the end records, as the ZIP format fixes them.
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64EndRecordBytes = 56;
// How far from the end libzip looks for an end record: the longest comment
// after the shortest record, and room for a ZIP64 locator before it.
constexpr std::size_t kEndSearchBytes = 0xFFFF + kEndRecordBytes + kZip64LocatorBytes;
constexpr std::uint8_t kEndSignature[4] = {'P', 'K', 5, 6};
constexpr std::uint8_t kZip64LocatorSignature[4] = {'P', 'K', 6, 7};
constexpr std::uint8_t kZip64EndSignature[4] = {'P', 'K', 6, 6};

std::uint64_t LittleEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

bool HasSignature(const std::uint8_t* bytes, const std::uint8_t (&signature)[4]) {
  return std::equal(std::begin(signature), std::end(signature), bytes);
}

bool ReadAt(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  return ReadUpTo(fd, buffer, offset) == static_cast<ssize_t>(buffer.size());
}

// The file's last bytes, where libzip looks for end records; none when they
// cannot be read.
struct Tail {
  std::uint64_t start = 0;  // in the file
  std::vector<std::uint8_t> bytes;

  // Each offset in `bytes` where an end record's signature starts, with
  // room for the record after it.
  template <typename Visit>
  void ForEachEndSignature(Visit visit) const {
    for (std::size_t at = 0; at + kEndRecordBytes <= bytes.size(); ++at) {
      if (HasSignature(&bytes[at], kEndSignature)) visit(at);
    }
  }
};

std::optional<Tail> ReadTail(int fd, std::uint64_t file_size) {
  Tail tail;
  tail.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSearchBytes)));
  tail.start = file_size - tail.bytes.size();
  if (!ReadAt(fd, tail.start, tail.bytes)) return std::nullopt;
  return tail;
}

// The ZIP64 end record that a locator right before the end record at `at`
// of the tail points to; none when there is no locator there or the record
// cannot be read.
struct Zip64End {
  const std::uint8_t* locator;  // in the tail
  std::uint64_t offset;         // of the record in the file
  std::array<std::uint8_t, kZip64EndRecordBytes> record;
};

std::optional<Zip64End> FindZip64End(int fd, const Tail& tail, std::size_t at) {
  if (at < kZip64LocatorBytes) return std::nullopt;
  Zip64End found{&tail.bytes[at - kZip64LocatorBytes], 0, {}};
  if (!HasSignature(found.locator, kZip64LocatorSignature)) return std::nullopt;
  found.offset = LittleEndian(found.locator + 8, 8);
  if (!ReadAt(fd, found.offset, found.record) || !HasSignature(found.record.data(), kZip64EndSignature)) {
    return std::nullopt;
  }
  return found;
}

// The largest entry count that any end record in the file's tail
// announces: the 16-bit counts of each candidate, and the 64-bit counts of
// the ZIP64 end record that a locator right before it points to. What
// cannot be read counts for nothing; libzip then decides.
std::uint64_t LargestAnnouncedCount(int fd, std::uint64_t file_size) {
  const std::optional<Tail> tail = ReadTail(fd, file_size);
  if (!tail) return 0;
  std::uint64_t largest = 0;
  tail->ForEachEndSignature([&](std::size_t at) {
    const std::uint8_t* end = &tail->bytes[at];
    largest = std::max({largest, LittleEndian(end + 8, 2), LittleEndian(end + 10, 2)});
    if (const std::optional<Zip64End> zip64 = FindZip64End(fd, *tail, at)) {
      const std::uint8_t* record = zip64->record.data();
      largest = std::max({largest, LittleEndian(record + 24, 8), LittleEndian(record + 32, 8)});
    }
  });
  return largest;
}

// Opens the archive file itself: a regular file, read through the returned
// descriptor, with its length at the time it was opened.
std::pair<Fd, std::uint64_t> OpenArchiveFile(const std::string& path) {
  if (path.empty()) throw ArgumentError(std::string(kEmptyArchivePathMessage));
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it changes
  // nothing for the regular file that alone is accepted.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) ThrowFileSystemError(errno, kOpenOperation, path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) ThrowFileSystemError(errno, kOpenOperation, path);
  if (S_ISDIR(status.st_mode)) ThrowFileSystemError(EISDIR, kOpenOperation, path);
  if (!S_ISREG(status.st_mode)) {
    throw IoError(Describe(kOpenOperation, path, kNotRegularFileMessage));
  }
  return {std::move(fd), static_cast<std::uint64_t>(status.st_size)};
}

// The central directory's record of the entry at `position`, as libzip
// read it.
ZipEntry ReadEntry(zip_t* opened, std::size_t position, const std::string& path) {
  const auto index = static_cast<zip_uint64_t>(position);
  const char* name = zip_get_name(opened, index, ZIP_FL_ENC_RAW);
  if (name == nullptr) ThrowZipError(zip_get_error(opened), kOpenOperation, path);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(opened, index, ZIP_FL_ENC_RAW, &stat) != 0) {
    ThrowZipError(zip_get_error(opened), kOpenOperation, path);
  }
  constexpr auto kMaximum = static_cast<zip_uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (stat.size > kMaximum || stat.comp_size > kMaximum) {
    throw InvalidDataError(Describe(kOpenOperation, path, kEntryLengthOutOfRangeMessage));
  }
  zip_uint8_t host_system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(opened, index, 0, &host_system, &attributes) != 0) {
    ThrowZipError(zip_get_error(opened), kOpenOperation, path);
  }

  ZipEntry entry;
  entry.index = position;
  entry.full_name = name;
  entry.last_name_part = std::string(ZipLastNamePart(entry.full_name, host_system));
  entry.declared_length = static_cast<std::int64_t>(stat.size);
  entry.stored_length = static_cast<std::int64_t>(stat.comp_size);
  entry.external_attributes = attributes;
  entry.host_system = host_system;
  entry.compression_method = stat.comp_method;
  entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
  return entry;
}

}  // namespace

ZipArchive ZipArchive::Open(const std::string& path) { return *OpenWithin(path, std::nullopt); }

std::optional<ZipArchive> ZipArchive::OpenAtMost(const std::string& path, std::uint64_t entry_limit) {
  return OpenWithin(path, entry_limit);
}

std::optional<ZipArchive> ZipArchive::OpenWithin(const std::string& path,
                                                 std::optional<std::uint64_t> entry_limit) {
  auto [fd, file_size] = OpenArchiveFile(path);
  if (entry_limit && LargestAnnouncedCount(fd.get(), file_size) > *entry_limit) {
    return std::nullopt;
  }

  // zip_fdopen would read through a dup() of the descriptor, which drops
  // FD_CLOEXEC; a stdio stream over this descriptor keeps it.
  std::unique_ptr<FILE, CloseStream> stream(::fdopen(fd.get(), "rb"));
  if (!stream) ThrowFileSystemError(errno, kOpenOperation, path);
  fd.release();

  LocalZipError error;
  zip_source_t* source = zip_source_filep_create(stream.get(), 0, 0, error.get());
  if (source == nullptr) ThrowZipError(error.get(), kOpenOperation, path);
  stream.release();  // the source closes it when freed
  return FromSource(source, path);
}

ZipArchive ZipArchive::FromSource(zip_source_t* source, const std::string& path) {
  LocalZipError error;
  // Read-only, and without ZIP_CHECKCONS: duplicate names and local headers
  // that disagree with the central directory are left to the caller's rules
  // instead of failing the whole archive here.
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, error.get());
  if (opened == nullptr) {
    zip_source_free(source);
    ThrowZipError(error.get(), kOpenOperation, path);
  }
  ZipArchive archive(std::unique_ptr<zip, Discard>(opened), path);

  const zip_int64_t count = zip_get_num_entries(opened, 0);
  if (count < 0) ThrowZipError(zip_get_error(opened), kOpenOperation, path);
  archive.entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t position = 0; position < count; ++position) {
    archive.entries_.push_back(ReadEntry(opened, static_cast<std::size_t>(position), path));
  }
  return archive;
}

// ---- ZipWindows -----------------------------------------------------------------

namespace {

constexpr std::size_t kDirectoryRecordBytes = 46;
constexpr std::uint8_t kDirectoryRecordSignature[4] = {'P', 'K', 1, 2};
constexpr std::size_t kMadeEndBytes = kZip64EndRecordBytes + kZip64LocatorBytes + kEndRecordBytes;

void PutLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

// ZIP64 end record (at `at`), its locator and the end record for `count`
// records of `size` bytes at `offset`; written as archivers write them.
std::array<std::uint8_t, kMadeEndBytes> MadeEnd(std::uint64_t count, std::uint64_t size,
                                                std::uint64_t offset, std::uint64_t at) {
  std::array<std::uint8_t, kMadeEndBytes> out{};
  std::uint8_t* record = out.data();
  std::copy(std::begin(kZip64EndSignature), std::end(kZip64EndSignature), record);
  PutLittleEndian(record + 4, kZip64EndRecordBytes - 12, 8);
  PutLittleEndian(record + 12, 45, 2);
  PutLittleEndian(record + 14, 45, 2);
  PutLittleEndian(record + 24, count, 8);
  PutLittleEndian(record + 32, count, 8);
  PutLittleEndian(record + 40, size, 8);
  PutLittleEndian(record + 48, offset, 8);
  std::uint8_t* locator = record + kZip64EndRecordBytes;
  std::copy(std::begin(kZip64LocatorSignature), std::end(kZip64LocatorSignature), locator);
  PutLittleEndian(locator + 8, at, 8);
  PutLittleEndian(locator + 16, 1, 4);
  std::uint8_t* end = locator + kZip64LocatorBytes;
  std::copy(std::begin(kEndSignature), std::end(kEndSignature), end);
  PutLittleEndian(end + 8, std::min<std::uint64_t>(count, 0xFFFF), 2);
  PutLittleEndian(end + 10, std::min<std::uint64_t>(count, 0xFFFF), 2);
  PutLittleEndian(end + 12, std::min<std::uint64_t>(size, 0xFFFFFFFF), 4);
  PutLittleEndian(end + 16, std::min<std::uint64_t>(offset, 0xFFFFFFFF), 4);
  return out;
}

// The file as libzip sees one window: the whole file, so that every offset
// that a record names reads what it reads in the whole archive; after it
// the window's records; then zeros, so that the last 64 KiB, where libzip
// looks for end records, hold nothing of the archive's own; then the end
// records made for the window.
struct WindowView {
  std::shared_ptr<const Fd> fd;
  std::uint64_t file_size;
  std::uint64_t window_start;  // the window's records in the file
  std::uint64_t window_size;
  std::array<std::uint8_t, kMadeEndBytes> end;
  std::uint64_t position = 0;
  zip_error_t error;

  static constexpr std::uint64_t kGap = kEndSearchBytes;
  std::uint64_t EndOffset() const { return file_size + window_size + kGap; }
  std::uint64_t Size() const { return EndOffset() + kMadeEndBytes; }

  zip_int64_t Read(std::uint8_t* out, std::uint64_t length) {
    // libzip calls in here: an interruption must not unwind through it, and
    // waits for the next check point of the caller instead.
    const DeferInterruption defer;
    const std::uint64_t wanted = std::min(length, Size() - std::min(position, Size()));
    std::uint64_t done = 0;
    while (done < wanted) {
      const std::uint64_t at = position + done;
      const std::uint64_t room = wanted - done;
      std::uint64_t count = 0;
      if (at < file_size + window_size) {
        const bool original = at < file_size;
        const std::uint64_t file_offset = original ? at : window_start + (at - file_size);
        const std::uint64_t segment_left = original ? file_size - at : file_size + window_size - at;
        const std::size_t asked = static_cast<std::size_t>(std::min(room, segment_left));
        const ssize_t got = ReadUpTo(fd->get(), std::span(out + done, asked), file_offset);
        if (got < 0) {
          zip_error_set(&error, ZIP_ER_READ, errno);
          return -1;
        }
        count = static_cast<std::uint64_t>(got);
        if (count < asked) {  // the file ended early
          done += count;
          break;
        }
      } else if (at < EndOffset()) {
        count = std::min(room, EndOffset() - at);
        std::fill_n(out + done, count, 0);
      } else {
        const std::uint64_t from = at - EndOffset();
        count = std::min<std::uint64_t>(room, kMadeEndBytes - from);
        std::copy_n(end.begin() + static_cast<std::ptrdiff_t>(from), count, out + done);
      }
      done += count;
    }
    position += done;
    return static_cast<zip_int64_t>(done);
  }
};

zip_int64_t WindowCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  WindowView& view = *static_cast<WindowView*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      view.position = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return view.Read(static_cast<std::uint8_t*>(data), length);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &view.error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = view.Size();
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&view.error, data, length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t target =
          zip_source_seek_compute_offset(view.position, view.Size(), data, length, &view.error);
      if (target < 0) return -1;
      view.position = static_cast<std::uint64_t>(target);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(view.position);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&view.error);
      delete &view;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            -1);
    default:
      zip_error_set(&view.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

ZipWindows::ZipWindows(std::shared_ptr<const Fd> fd, std::string path, std::uint64_t file_size,
                       std::uint64_t count, std::uint64_t directory_offset, std::uint64_t directory_size)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      file_size_(file_size),
      count_(count),
      directory_end_(directory_offset + directory_size),
      window_starts_{directory_offset} {}

std::optional<ZipWindows> ZipWindows::Open(const std::string& path) {
  auto [fd, file_size] = OpenArchiveFile(path);
  const std::optional<Tail> tail = ReadTail(fd.get(), file_size);
  if (!tail) return std::nullopt;
  std::size_t candidates = 0;
  std::size_t found = 0;
  tail->ForEachEndSignature([&](std::size_t at) {
    ++candidates;
    found = at;
  });
  // Several candidates: libzip would weigh them against each other.
  if (candidates != 1) return std::nullopt;
  const std::optional<Zip64End> zip64 = FindZip64End(fd.get(), *tail, found);
  if (!zip64) return std::nullopt;
  const std::uint8_t* locator = zip64->locator;
  const std::uint8_t* record = zip64->record.data();
  const std::uint64_t record_offset = zip64->offset;
  const std::uint64_t end_offset = tail->start + found;
  const std::uint64_t count = LittleEndian(record + 24, 8);
  const std::uint64_t size = LittleEndian(record + 40, 8);
  const std::uint64_t offset = LittleEndian(record + 48, 8);
  // What libzip requires of the records before it reads a directory: one
  // disk, equal counts, a directory that ends before the end records and
  // has room for its records. Anything else it refuses at once, without
  // reading entries.
  const bool one_disk = LittleEndian(&tail->bytes[found + 4], 4) == 0 && LittleEndian(locator + 4, 4) == 0 &&
                        LittleEndian(record + 16, 8) == 0;
  if (!one_disk || LittleEndian(record + 32, 8) != count || record_offset + kZip64EndRecordBytes > end_offset ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      offset + size < offset || offset + size > record_offset) {
    return std::nullopt;
  }
  // More records than the directory has room for: libzip's own verdict on
  // the whole archive, before it reads a record.
  if (count > size / kDirectoryRecordBytes) {
    zip_error_t inconsistent;
    zip_error_init_with_code(&inconsistent, ZIP_ER_INCONS);
    const std::string message = Describe(kOpenOperation, path, zip_error_strerror(&inconsistent));
    zip_error_fini(&inconsistent);
    throw InvalidDataError(message);
  }
  return ZipWindows(std::make_shared<const Fd>(std::move(fd)), path, file_size, count, offset, size);
}

// The offset after up to `records` directory records from `offset`, each
// skipped by the lengths it states; stops early at anything that is no
// record, for libzip to judge in the window that holds it.
std::uint64_t ZipWindows::SkipRecords(std::uint64_t offset, std::uint64_t records) const {
  constexpr std::size_t kChunk = 256 * 1024;
  std::vector<std::uint8_t> chunk;
  std::uint64_t chunk_start = 0;
  for (std::uint64_t skipped = 0; skipped < records; ++skipped) {
    if (offset + kDirectoryRecordBytes > directory_end_) return directory_end_;
    if (offset < chunk_start || offset + kDirectoryRecordBytes > chunk_start + chunk.size()) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, directory_end_ - offset)));
      chunk_start = offset;
      if (!ReadAt(fd_->get(), offset, chunk)) return directory_end_;
    }
    const std::uint8_t* header = &chunk[offset - chunk_start];
    if (!HasSignature(header, kDirectoryRecordSignature)) return directory_end_;
    offset += kDirectoryRecordBytes + LittleEndian(header + 28, 2) + LittleEndian(header + 30, 2) +
              LittleEndian(header + 32, 2);
  }
  return std::min(offset, directory_end_);
}

std::uint64_t ZipWindows::WindowStart(std::uint64_t window) {
  while (window_starts_.size() <= window) {
    window_starts_.push_back(SkipRecords(window_starts_.back(), kZipWindowRecords));
  }
  return window_starts_[window];
}

ZipArchive ZipWindows::OpenWindow(std::uint64_t window) {
  if (window >= window_count()) throw ArgumentError(std::string(kEntryIndexOutOfRangeMessage));
  const std::uint64_t start = WindowStart(window);
  const bool last = window + 1 == window_count();
  // The last window runs to the directory's end, so that records missing or
  // left over there fail as they would in the whole archive.
  const std::uint64_t end = last ? directory_end_ : WindowStart(window + 1);
  const std::uint64_t records = last ? count_ - window * kZipWindowRecords : kZipWindowRecords;

  auto view = std::make_unique<WindowView>();
  view->fd = fd_;
  view->file_size = file_size_;
  view->window_start = start;
  view->window_size = end - start;
  view->end = MadeEnd(records, end - start, file_size_, view->EndOffset());
  zip_error_init(&view->error);
  LocalZipError error;
  zip_source_t* source = zip_source_function_create(&WindowCallback, view.get(), error.get());
  if (source == nullptr) {
    zip_error_fini(&view->error);
    ThrowZipError(error.get(), kOpenOperation, path_);
  }
  view.release();  // the source frees it
  return ZipArchive::FromSource(source, path_);
}

ZipEntryStream ZipArchive::OpenEntry(const ZipEntry& requested) const {
  if (requested.index >= entries_.size()) {
    throw ArgumentError(std::string(kEntryIndexOutOfRangeMessage));
  }
  const ZipEntry& entry = entries_[requested.index];
  if (entry.encrypted) {
    throw InvalidDataError(Describe(kReadOperation, shown_, kEncryptedEntryMessage));
  }
  std::uint64_t limit = 0;
  switch (entry.compression_method) {
    case kZipMethodStored:
      limit = static_cast<std::uint64_t>(entry.stored_length);
      break;
    case kZipMethodDeflate:
      limit = static_cast<std::uint64_t>(entry.declared_length);
      break;
    default:
      throw InvalidDataError(Describe(kReadOperation, shown_, kUnsupportedCompressionMessage));
  }
  // The raw data, so that libzip neither inflates nor checks the CRC-32.
  zip_file_t* file = zip_fopen_index(archive_.get(), entry.index, ZIP_FL_COMPRESSED);
  if (file == nullptr) ThrowZipError(zip_get_error(archive_.get()), kReadOperation, shown_);
  return ZipEntryStream(file, static_cast<std::uint64_t>(entry.stored_length), limit,
                        entry.compression_method == kZipMethodDeflate, spare_, shown_);
}

}  // namespace nivalet::platform
