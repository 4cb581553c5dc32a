#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// libzip's archive and entry handles, kept out of the callers' view.
struct zip;
struct zip_file;
struct zip_source;

// Read-only access to a ZIP archive over libzip: the entries in central-
// directory order and each entry's decompressed bytes as a stream.
//
// Nothing in an archive is trusted here beyond what it takes to hand out its
// bytes: stored CRC-32 values are never checked (callers prove content by
// SHA-256), and names are passed on as the raw bytes of the archive for the
// caller's own rules. There is no lookup by name; callers build their own map.
//
// Failures: ArgumentError for an empty path; FileMissingError,
// AccessDeniedError or IoError when the file cannot be opened or read;
// InvalidDataError, carrying the reader's reason, for anything that is not a
// readable ZIP archive or entry (not a ZIP file, damaged structures, corrupt
// compressed data, an encrypted entry or an unsupported compression method).
// Messages read "Cannot open ZIP archive '<path>': <reason>" or "Cannot read
// ZIP archive '<path>': <reason>"; entry names never appear in them.
namespace nivalet::platform {

class Fd;

inline constexpr std::string_view kEmptyArchivePathMessage = "The archive path is empty";
inline constexpr std::string_view kNotRegularFileMessage = "Not a regular file";
inline constexpr std::string_view kUnsupportedCompressionMessage =
    "Unsupported ZIP compression method";
inline constexpr std::string_view kEncryptedEntryMessage = "Encrypted ZIP entries are not supported";
inline constexpr std::string_view kEntryLengthOutOfRangeMessage = "ZIP entry length out of range";
inline constexpr std::string_view kEntryIndexOutOfRangeMessage = "ZIP entry index out of range";

inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;
// Host-system byte of MS-DOS and FAT file systems, whose names may use '\'
// and ':' as separators.
inline constexpr std::uint8_t kZipHostMsDos = 0;

// One entry as the central directory records it.
struct ZipEntry {
  std::size_t index = 0;  // position in ZipArchive::Entries()
  // The stored name bytes, without any conversion of character sets. libzip
  // hands names out as C strings and turns a NUL inside a stored name into a
  // space, and it replaces a name by the text of an Info-ZIP Unicode path
  // field (0x7075) whose CRC-32 matches it; neither is visible through its
  // interface.
  std::string full_name;
  // The text after the last '/' (also '\' and ':' when host_system is
  // kZipHostMsDos), or the whole name when there is none; empty for a name
  // that ends in a separator, such as a directory entry.
  std::string last_name_part;
  std::int64_t declared_length = 0;  // uncompressed length the archive declares
  std::int64_t stored_length = 0;    // length of the stored (compressed) data
  std::uint32_t external_attributes = 0;  // Unix mode in the upper 16 bits, by convention
  std::uint8_t host_system = 0;           // upper byte of "version made by"
  std::uint16_t compression_method = 0;
  bool encrypted = false;
};

// The last name part of a full name under the rule of ZipEntry::last_name_part.
std::string_view ZipLastNamePart(std::string_view full_name, std::uint8_t host_system);

// A stream of one entry's decompressed bytes.
//
// A stored entry yields exactly its stored length and a compressed entry at
// most its declared uncompressed length, whatever the other length field
// says; so a stored entry whose stored length exceeds its declared length
// yields the surplus, and the caller's length check sees it. The raw data is
// read and inflated here with ISA-L, so libzip's end-of-entry checks (CRC-32
// and length) never take part: callers prove content by its SHA-256. A
// compressed entry whose data ends before its declared length ends early.
//
// An entry stream must be destroyed before the ZipArchive that opened it;
// moving the archive does not disturb it. Several streams of one archive may
// be open at once. A moved-from stream reads nothing.
class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;
  ~ZipEntryStream();

  // Fills the front of the buffer and returns the count of bytes placed
  // there, 0 only at the end of the entry (or for an empty buffer).
  // InvalidDataError when the entry's data cannot be read or decompressed;
  // IoError when the archive file cannot be read.
  std::size_t Read(std::span<std::uint8_t> buffer);

 private:
  friend class ZipArchive;
  struct Close {
    void operator()(zip_file* file) const;
  };
  struct Inflater;  // ISA-L's decoder state and its input buffer, for DEFLATE entries
  struct EndInflater {
    void operator()(Inflater* inflater) const;
  };
  using InflaterHandle = std::unique_ptr<Inflater, EndInflater>;
  // The archive keeps one inflater between entries, so that reading a
  // release of thousands of files makes its state and buffer once.
  struct Spare {
    InflaterHandle inflater;
  };
  ZipEntryStream(zip_file* file, std::uint64_t stored_length, std::uint64_t limit, bool deflate,
                 std::shared_ptr<Spare> spare, const std::string& shown);
  std::size_t ReadRaw(std::span<std::uint8_t> buffer);
  std::size_t Inflate(std::span<std::uint8_t> buffer);
  // Hands the inflater to the archive's spare slot when it is empty.
  void Recycle();

  std::unique_ptr<zip_file, Close> file_;
  InflaterHandle inflater_;
  std::shared_ptr<Spare> spare_;  // shared with the archive, whichever ends first
  std::uint64_t raw_remaining_;  // raw (stored) bytes not yet read from the archive
  std::uint64_t remaining_;      // bytes this stream may still yield
  std::string shown_;
};

// An open archive, read-only. Move-only; closes the archive when destroyed,
// which every entry stream it opened must precede.
class ZipArchive {
 public:
  // Opens the archive file at path (links are followed) and reads its
  // central directory without libzip's extra consistency checks: duplicate
  // names and local headers that disagree with the central directory are
  // the caller's affair. The file must be a regular file; a directory gives
  // AccessDeniedError, any other kind IoError.
  static ZipArchive Open(const std::string& path);

  // Open, unless the archive's end record announces more than entry_limit
  // entries: then nothing of its central directory is read and the result
  // is empty. libzip reads the whole central directory at once, at some
  // hundreds of bytes per entry, so a caller that accepts no more than a
  // known count of entries can refuse a larger archive before that cost.
  // Every end record that libzip could take is looked at (each candidate
  // signature in the file's last 64 KiB, with its ZIP64 record where one is
  // located); an end record that cannot be read is left to libzip's own
  // checks.
  static std::optional<ZipArchive> OpenAtMost(const std::string& path, std::uint64_t entry_limit);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  // Every entry, in the order of the central directory.
  const std::vector<ZipEntry>& Entries() const { return entries_; }

  // Opens the entry at entry.index of Entries() for reading; the lengths and
  // method come from this archive's own record of it. Stored and DEFLATE
  // entries are supported; another method gives InvalidDataError
  // kUnsupportedCompressionMessage, an encrypted entry InvalidDataError
  // kEncryptedEntryMessage. ArgumentError kEntryIndexOutOfRangeMessage for an
  // index that is not one of Entries().
  ZipEntryStream OpenEntry(const ZipEntry& entry) const;

 private:
  struct Discard {
    void operator()(zip* archive) const;
  };
  ZipArchive(std::unique_ptr<zip, Discard> archive, std::string shown);
  static std::optional<ZipArchive> OpenWithin(const std::string& path,
                                              std::optional<std::uint64_t> entry_limit);
  static ZipArchive FromSource(zip_source* source, const std::string& shown);
  friend class ZipWindows;

  std::unique_ptr<zip, Discard> archive_;
  std::string shown_;
  std::vector<ZipEntry> entries_;
  // Shared, so that streams still find it after the archive moved.
  std::shared_ptr<ZipEntryStream::Spare> spare_;
};

// The central directory of an archive too large to be opened whole, read
// as consecutive windows of at most kZipWindowRecords records. Each window
// is opened by libzip as an archive of its own: a view that holds the whole
// file, then the window's records and end records made for them. libzip
// thus reads every record, name and entry
// exactly as it would in the whole archive, and fails the window that holds
// a damaged record with the failure it would give for the whole archive,
// while memory stays that of one window.
inline constexpr std::uint64_t kZipWindowRecords = 16'384;

class ZipWindows {
 public:
  // Empty when the file's end is not exactly one end record with a ZIP64
  // end record (the only way to announce more than 65,535 entries) of one
  // disk, whose directory lies before it: the caller then decides without
  // the entries. Failures to open the file as ZipArchive::Open, and its
  // InvalidDataError for a count that the directory has no room for.
  static std::optional<ZipWindows> Open(const std::string& path);

  std::uint64_t entry_count() const { return count_; }
  std::uint64_t window_count() const { return (count_ + kZipWindowRecords - 1) / kZipWindowRecords; }

  // The records [window * kZipWindowRecords, ...) of the directory, with
  // ZipEntry::index counting within the window. Failures as
  // ZipArchive::Open for the whole archive. Windows are quickest opened in
  // order.
  ZipArchive OpenWindow(std::uint64_t window);

 private:
  ZipWindows(std::shared_ptr<const Fd> fd, std::string path, std::uint64_t file_size,
             std::uint64_t count, std::uint64_t directory_offset, std::uint64_t directory_size);
  std::uint64_t WindowStart(std::uint64_t window);
  std::uint64_t SkipRecords(std::uint64_t offset, std::uint64_t records) const;

  std::shared_ptr<const Fd> fd_;  // closes the file when the last view is gone
  std::string path_;
  std::uint64_t file_size_;
  std::uint64_t count_;
  std::uint64_t directory_end_;
  std::vector<std::uint64_t> window_starts_;  // byte offsets found so far
};

}  // namespace nivalet::platform
