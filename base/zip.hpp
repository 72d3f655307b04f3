// ZIP container: a writer of stored members and a reader that verifies what it reads, both with
// ZIP64. The reader keeps the central directory as it stands (duplicates included) so that callers
// can enforce their own container rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.hpp"
#include "base/bytes.hpp"

namespace base {

// A malformed or corrupt container: bad signatures or records, a local header that disagrees with
// the central directory, a CRC-32 or size mismatch, an unsupported method. I/O failures of the
// underlying file or byte source are std::system_error instead.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The header of a member to write. Sizes, CRC-32, the UTF-8 name flag and ZIP64 records are filled
// in by the writer.
struct ZipMemberHeader {
  std::string name;
  std::uint16_t dos_date = 0x0021;  // 1980-01-01
  std::uint16_t dos_time = 0;       // 00:00:00
  std::uint16_t method = 0;         // 0 stored; the writer writes stored members only
  std::uint8_t create_system = 3;   // high byte of version-made-by: Unix
  std::uint32_t external_attr = 0;  // POSIX mode in the upper 16 bits
};

// One central directory record, as read.
struct ZipEntry {
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attr = 0;
};

struct ZipWriterOptions {
  // Writes ZIP64 records everywhere (every local header and central record, and the ZIP64 end
  // records) even where the classic fields would do, for containers that must carry them.
  bool force_zip64 = false;
};

// Appends members to a new ZIP file. Nothing is valid until finish() has written the central
// directory. Not thread-safe. After an I/O failure the writer refuses further use.
class ZipWriter {
 public:
  // Creates (or truncates) the file at `path`, refusing to follow a symbolic link at the last
  // component. Throws std::system_error.
  explicit ZipWriter(const std::filesystem::path& path, ZipWriterOptions options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Writes a whole member. Throws std::invalid_argument for a method other than stored or a name
  // longer than 65535 bytes. Duplicate names are written as given.
  void add(const ZipMemberHeader& header, ByteView data);

  // Streams one member: begin, any number of writes, end; end() patches the CRC-32 and sizes into
  // the local header. The local header reserves ZIP64 sizes when `size_hint` is unknown or at
  // least 4 GiB; a member hinted smaller that reaches 4 GiB fails in write() with
  // std::length_error before anything past the limit is written.
  void begin(const ZipMemberHeader& header, std::optional<std::uint64_t> size_hint = std::nullopt);
  void write(ByteView data);
  void end();

  // Writes the central directory (with ZIP64 end records where needed), flushes and syncs the
  // file, and closes it.
  void finish();

  std::uint64_t bytes_written() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ZipReader;

// Pulls the bytes of one stored member in pieces of the caller's choosing, for a consumer that
// reads several members side by side. The CRC-32 is checked when the last byte has been read:
// read() returns 0 only after that check passed. Borrows the reader, which must outlive it.
class ZipMemberReader {
 public:
  // Copies up to `out.size()` of the next bytes into `out`; 0 at the end. Throws ZipError on a
  // CRC-32 mismatch or a file that ends early, std::system_error on I/O failure.
  std::size_t read(std::span<std::uint8_t> out);
  std::uint64_t remaining() const noexcept { return remaining_; }

 private:
  friend class ZipReader;
  ZipMemberReader(const ZipReader* reader, const ZipEntry* entry, std::uint64_t offset)
      : reader_(reader), entry_(entry), offset_(offset), remaining_(entry->compressed_size) {}
  const ZipReader* reader_;
  const ZipEntry* entry_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::uint32_t crc_ = 0;
  bool checked_ = false;
};

// Reads a ZIP container's central directory at open time and members on demand, from a file of
// its own or from any byte source (a region of a larger file, bytes in memory); offsets in the
// container count from the start of the source. Safe for concurrent reads from several threads
// (positional reads).
class ZipReader {
 public:
  // Opens without following a symbolic link at the last component. Throws ZipError when the end
  // records or the central directory are malformed, std::system_error on I/O failure.
  explicit ZipReader(const std::filesystem::path& path);
  // Reads the container held in `source`, which the reader shares for its whole lifetime and never
  // closes. To lend a source the caller keeps alive longer than the reader, pass a non-owning
  // pointer: std::shared_ptr<const ByteSource>(std::shared_ptr<void>(), &source). Throws as the
  // path constructor, and std::invalid_argument for a null source.
  explicit ZipReader(std::shared_ptr<const ByteSource> source);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Central directory records in directory order, duplicates kept.
  const std::vector<ZipEntry>& entries() const noexcept;
  // The last record with this exact name, or nullptr.
  const ZipEntry* find(std::string_view name) const noexcept;

  // Reads one member in full, verifying its local header against the directory record, its size
  // and CRC-32. Stored and deflated members are supported. Throws ZipError on corruption; refuses
  // members whose uncompressed size exceeds `max_size`.
  Bytes read(const ZipEntry& entry, std::uint64_t max_size = UINT64_MAX) const;

  // read(), into the start of `out` for a caller that reuses one buffer for many members: returns
  // the part of `out` that holds the member. Throws std::invalid_argument when `out` is shorter
  // than the member's declared size; on any failure `out` holds unverified bytes.
  std::span<std::uint8_t> read_into(const ZipEntry& entry, std::span<std::uint8_t> out) const;

  // Streams one member's uncompressed bytes in pieces of at most `block_size` bytes, with the same
  // checks as read(); the CRC-32 is checked at the end, so a consumer must treat the data as
  // unverified until the call returns. Throws std::invalid_argument for a zero `block_size`.
  void read_stream(const ZipEntry& entry, const std::function<void(ByteView)>& sink,
                   std::size_t block_size = 1 << 20) const;

  // A pull reader over a stored member (after the same local header checks as read()); `entry`
  // must stay alive while it is used. Throws ZipError for a member that is not stored.
  ZipMemberReader open_stored(const ZipEntry& entry) const;

  // For a caller that pulls a stored member piece by piece: checks the member's local header
  // against its directory record and returns the offset of its data in the container. The caller
  // reads it with read_container_at and checks the CRC-32 itself. Throws ZipError for a member
  // that is not stored, as read() does on corruption.
  std::uint64_t stored_data_offset(const ZipEntry& entry) const;
  // Exactly out.size() bytes of the container at `offset`; ZipError past its end.
  void read_container_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // The size of the container: of the file, or of the byte source.
  std::uint64_t file_size() const noexcept;

 private:
  friend class ZipMemberReader;
  struct State;
  std::unique_ptr<State> state_;
};

// The name of a central directory record as text: as UTF-8 when general-purpose flag bit 11 says
// so (ZipError when it is not valid UTF-8), else as code page 437, where every byte stands for a
// character of its own (0x00 to 0x7F for themselves), so that two different names never decode to
// the same text.
std::string zip_entry_text_name(const ZipEntry& entry);

// CRC-32 as ZIP uses it (zlib's crc32), resumable from a previous value.
std::uint32_t crc32(ByteView data, std::uint32_t previous = 0);

}  // namespace base
