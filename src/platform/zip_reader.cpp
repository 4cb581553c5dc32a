#include "platform/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "platform/aligned_buffer.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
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

ZipArchive ZipArchive::Open(const std::string& path) {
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

  // zip_fdopen would read through a dup() of the descriptor, which drops
  // FD_CLOEXEC; a stdio stream over this descriptor keeps it.
  std::unique_ptr<FILE, CloseStream> stream(::fdopen(fd.get(), "rb"));
  if (!stream) ThrowFileSystemError(errno, kOpenOperation, path);
  fd.release();

  LocalZipError error;
  zip_source_t* source = zip_source_filep_create(stream.get(), 0, 0, error.get());
  if (source == nullptr) ThrowZipError(error.get(), kOpenOperation, path);
  stream.release();  // the source closes it when freed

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

    ZipEntry& entry = archive.entries_.emplace_back();
    entry.index = static_cast<std::size_t>(position);
    entry.full_name = name;
    entry.last_name_part = std::string(ZipLastNamePart(entry.full_name, host_system));
    entry.declared_length = static_cast<std::int64_t>(stat.size);
    entry.stored_length = static_cast<std::int64_t>(stat.comp_size);
    entry.external_attributes = attributes;
    entry.host_system = host_system;
    entry.compression_method = stat.comp_method;
    entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
  }
  return archive;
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
