/*
 * Writes ZIP archives of stored members through a buffered file and reads archives of stored or
 * deflated members from a byte source. The writer emits each local header and its data in order,
 * keeps a Record of each member and turns the records into the central directory in finish. A
 * member streamed with begin, write and end gets its header rewritten once size and CRC-32 are
 * known. The reader loads and checks the whole directory on construction, and checks a member's
 * local header against its entry before reading data. Writer steps that throw midway leave the
 * writer marked as failed.
 */
#include "base/zip.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace base {
namespace {

// All numbers in the format are little-endian, so 0x04034b50 stands in the file as the bytes 50 4B
// 03 04, the first two being the letters PK.
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;

// Sizes of the fixed parts only; names, extra fields and comments follow them with lengths of
// their own.
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t MAX_COMMENT = 0xFFFF;

constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
// In a classic field these two values are markers meaning that the real value is in a ZIP64
// structure. A real value equal to the marker therefore needs ZIP64 as well, which is why the
// comparisons below use >= and not >.
constexpr std::uint32_t MAX32 = 0xFFFFFFFF;
constexpr std::uint16_t MAX16 = 0xFFFF;

constexpr std::uint16_t VERSION_CLASSIC = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;

constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;

constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATED = 8;

// 1 MiB. Besides sizing the buffer, it is the point from which append writes a block directly and
// finish hands over a part of the directory.
constexpr std::size_t WRITE_BUFFER = 1 << 20;
// zlib counts in 32-bit units; larger blocks gain nothing.
constexpr std::size_t MAX_BLOCK = 1 << 26;

bool is_ascii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint32_t narrow32(std::uint64_t value) {
  // Saturates instead of truncating: 5 GiB becomes the marker 0xFFFFFFFF, not the 1 GiB that its
  // low 32 bits would give.
  return value >= MAX32 ? MAX32 : static_cast<std::uint32_t>(value);
}

void store_name(Bytes& out, std::string_view name) {
  const ByteView bytes = as_bytes(name);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// What the writer remembers of a member until the central directory is written.
struct Record {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint8_t create_system = 0;
  std::uint32_t external_attr = 0;
  std::uint32_t crc = 0;
  // One size serves as both compressed and uncompressed size because members are stored as they
  // are.
  std::uint64_t size = 0;
  // Where the local header starts, counted from the start of the file.
  std::uint64_t offset = 0;
  // Settled before the local header is first written and not changed afterwards, because it
  // decides the header's length: the ZIP64 form is 20 bytes longer.
  bool local_zip64 = false;
};

Record record_for(const ZipMemberHeader& header, std::uint64_t offset) {
  // The checks here run before the callers mark the writer as failed and before anything is
  // appended, so a refused header leaves the writer usable.
  if (header.method != METHOD_STORED) {
    throw std::invalid_argument("the ZIP writer writes stored members only");
  }
  if (header.name.size() > MAX16) throw std::invalid_argument("ZIP member name is too long");
  Record record;
  record.name = header.name;
  // A name with any byte beyond ASCII is declared to be UTF-8, which zip_entry_text_name goes by
  // when it decodes. Pure ASCII reads the same with or without the flag.
  record.flags = is_ascii(header.name) ? 0 : FLAG_UTF8;
  record.dos_time = header.dos_time;
  record.dos_date = header.dos_date;
  record.create_system = header.create_system;
  record.external_attr = header.external_attr;
  record.offset = offset;
  return record;
}

// A ZIP64 local header holds the marker in both size fields and both sizes in its extra field.
Bytes local_header(const Record& r) {
  // For a streamed member this runs twice, in begin with size and CRC-32 still zero and in end
  // with the final values. Both results have the same length, since neither the name nor
  // local_zip64 changes in between, so the second fits exactly over the first.
  Bytes out;
  // The 20 bytes are the ZIP64 extra field: 2 for its id, 2 for its length and 8 for each of the
  // two sizes.
  out.reserve(LOCAL_SIZE + r.name.size() + 20);
  store_le<std::uint32_t>(out, LOCAL_SIGNATURE);
  store_le<std::uint16_t>(out, r.local_zip64 ? VERSION_ZIP64 : VERSION_CLASSIC);
  store_le<std::uint16_t>(out, r.flags);
  store_le<std::uint16_t>(out, METHOD_STORED);
  store_le<std::uint16_t>(out, r.dos_time);
  store_le<std::uint16_t>(out, r.dos_date);
  store_le<std::uint32_t>(out, r.crc);
  // Without ZIP64 the size is below the marker, as add chooses the form by size and write refuses
  // to reach it, so the cast loses nothing.
  const std::uint32_t size32 = r.local_zip64 ? MAX32 : static_cast<std::uint32_t>(r.size);
  store_le<std::uint32_t>(out, size32);
  store_le<std::uint32_t>(out, size32);
  store_le<std::uint16_t>(out, static_cast<std::uint16_t>(r.name.size()));
  store_le<std::uint16_t>(out, r.local_zip64 ? 20 : 0);
  store_name(out, r.name);
  if (r.local_zip64) {
    store_le<std::uint16_t>(out, ZIP64_EXTRA_ID);
    store_le<std::uint16_t>(out, 16);
    store_le<std::uint64_t>(out, r.size);
    store_le<std::uint64_t>(out, r.size);
  }
  return out;
}

// The central record carries in its ZIP64 extra field exactly the values whose classic field
// holds the marker, in the order uncompressed size, compressed size, offset.
void append_central_record(Bytes& out, const Record& r, bool force_zip64) {
  // Size and offset are decided separately. A 100-byte member at offset 5 GiB keeps its classic
  // size fields, has the marker as its offset and carries an extra field with 8 bytes of payload,
  // the offset alone.
  const bool size64 = force_zip64 || r.size >= MAX32;
  const bool offset64 = force_zip64 || r.offset >= MAX32;
  Bytes extra;
  if (size64 || offset64) {
    store_le<std::uint16_t>(extra, ZIP64_EXTRA_ID);
    store_le<std::uint16_t>(extra,
                            static_cast<std::uint16_t>((size64 ? 16 : 0) + (offset64 ? 8 : 0)));
    if (size64) {
      store_le<std::uint64_t>(extra, r.size);
      store_le<std::uint64_t>(extra, r.size);
    }
    if (offset64) store_le<std::uint64_t>(extra, r.offset);
  }
  // A member begun without a size hint has a ZIP64 local header even when it turns out small, and
  // then still asks for the higher version here.
  const std::uint16_t version =
      (size64 || offset64 || r.local_zip64) ? VERSION_ZIP64 : VERSION_CLASSIC;
  store_le<std::uint32_t>(out, CENTRAL_SIGNATURE);
  // The high byte names the creating system and the low byte the version: system 3 with version 20
  // gives 3 * 256 + 20 = 788.
  store_le<std::uint16_t>(out, static_cast<std::uint16_t>(r.create_system << 8 | version));
  store_le<std::uint16_t>(out, version);
  store_le<std::uint16_t>(out, r.flags);
  store_le<std::uint16_t>(out, METHOD_STORED);
  store_le<std::uint16_t>(out, r.dos_time);
  store_le<std::uint16_t>(out, r.dos_date);
  store_le<std::uint32_t>(out, r.crc);
  store_le<std::uint32_t>(out, size64 ? MAX32 : static_cast<std::uint32_t>(r.size));
  store_le<std::uint32_t>(out, size64 ? MAX32 : static_cast<std::uint32_t>(r.size));
  store_le<std::uint16_t>(out, static_cast<std::uint16_t>(r.name.size()));
  store_le<std::uint16_t>(out, static_cast<std::uint16_t>(extra.size()));
  store_le<std::uint16_t>(out, 0);  // comment length
  store_le<std::uint16_t>(out, 0);  // disk number start
  store_le<std::uint16_t>(out, 0);  // internal attributes
  store_le<std::uint32_t>(out, r.external_attr);
  // This is how a reader finds the local header, so it has to be the offset at which the header
  // was appended.
  store_le<std::uint32_t>(out, offset64 ? MAX32 : static_cast<std::uint32_t>(r.offset));
  store_name(out, r.name);
  out.insert(out.end(), extra.begin(), extra.end());
}

}  // namespace

// libdeflate's CRC-32 folds with carry-less multiplication where the CPU has it: several times
// zlib's speed, which matters for archives whose every member is checked on read.
std::uint32_t crc32(ByteView data, std::uint32_t previous) {
  if (data.empty()) return previous;  // libdeflate answers 0 for a null buffer
  // Passing one call's result as `previous` to the next gives the CRC-32 of the joined data, which
  // lets streamed members be checked piece by piece. A new sum starts from 0.
  return libdeflate_crc32(previous, data.data(), data.size());
}

// ---------------------------------------------------------------------------------------------
// Writer

struct ZipWriter::State {
  UniqueFd fd;
  std::string path;
  ZipWriterOptions options;
  Bytes buffer;               // written after everything already in the file
  std::uint64_t written = 0;  // bytes in the file plus the buffer
  // In the order in which members were completed, which is also the order of the central
  // directory.
  std::vector<Record> records;
  std::optional<Record> open;  // the member being streamed
  bool finished = false;
  // Raised before a step that writes and lowered after it. An exception skips the lowering, and
  // check_usable then refuses further use.
  bool failed = false;

  void flush() {
    write_all(fd.get(), buffer);
    buffer.clear();
  }

  void append(ByteView data) {
    // What is buffered has to reach the file before a later block does. With 900 KiB buffered,
    // another 200 KiB would make 1100 KiB, so the 900 are written out and the 200 start a new
    // buffer.
    if (buffer.size() + data.size() > WRITE_BUFFER) flush();
    if (data.size() >= WRITE_BUFFER) {
      // The buffer is empty at this point: anything in it plus a block of this size exceeds the
      // limit and was flushed above.
      write_all(fd.get(), data);
    } else {
      buffer.insert(buffer.end(), data.begin(), data.end());
    }
    // Counts buffered bytes too, so it is the offset at which the next append will land.
    written += data.size();
  }

  // Rewrites bytes already appended: in the buffer when they are still there, else in the file.
  void patch(std::uint64_t offset, ByteView data) {
    // With 3,000,000 bytes written and 500,000 of them buffered, the buffer starts at 2,500,000,
    // so offset 2,600,000 is index 100,000 in it. The range must come from a single append: one
    // append goes wholly to the buffer or wholly to the file, so such a range never lies across
    // the border.
    const std::uint64_t buffer_start = written - buffer.size();
    if (offset >= buffer_start) {
      std::memcpy(buffer.data() + (offset - buffer_start), data.data(), data.size());
    } else {
      write_all_at(fd.get(), data, offset);
    }
  }

  void check_usable(bool member_open) const {
    // add, begin and finish need that no member is open, write and end that one is. These are
    // errors of the calling code, hence logic_error.
    if (finished) throw std::logic_error("ZIP writer already finished");
    if (failed) throw std::logic_error("ZIP writer failed earlier");
    if (open.has_value() != member_open) {
      throw std::logic_error(member_open ? "no ZIP member is open" : "a ZIP member is still open");
    }
  }
};

ZipWriter::ZipWriter(const std::filesystem::path& path, ZipWriterOptions options)
    : state_(std::make_unique<State>()) {
  // The open below truncates an existing file at once, so its old contents are gone whether or not
  // finish is ever reached.
  state_->path = path.string();
  state_->options = options;
  // Non-blocking so that a FIFO in place of the file fails instead of stalling the open.
  state_->fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  state_->buffer.reserve(WRITE_BUFFER);
}

// Does not finish the archive: without a call to finish, bytes still in the buffer are dropped and
// the file has no central directory.
ZipWriter::~ZipWriter() = default;

void ZipWriter::add(const ZipMemberHeader& header, ByteView data) {
  State& s = *state_;
  s.check_usable(false);
  Record record = record_for(header, s.written);
  // Size and CRC-32 are known up front, so the local header is right the first time and needs no
  // patch, unlike with begin and end.
  record.size = data.size();
  record.crc = crc32(data);
  record.local_zip64 = s.options.force_zip64 || record.size >= MAX32;
  // Marked failed until the member is complete, so that an I/O error cannot leave a half-written
  // member behind a later central directory.
  s.failed = true;
  s.append(local_header(record));
  s.append(data);
  s.records.push_back(std::move(record));
  s.failed = false;
}

void ZipWriter::begin(const ZipMemberHeader& header, std::optional<std::uint64_t> size_hint) {
  State& s = *state_;
  s.check_usable(false);
  Record record = record_for(header, s.written);
  // The hint only chooses the header form and is not compared with what is written later. A hint
  // of 1000 gives the classic form and makes write refuse to reach 4 GiB; no hint, or one of 5
  // GiB, gives ZIP64.
  record.local_zip64 = s.options.force_zip64 || !size_hint || *size_hint >= MAX32;
  s.failed = true;
  // Holds zeros for size and CRC-32 until end overwrites it; its offset is already in the record.
  s.append(local_header(record));
  s.open = std::move(record);
  s.failed = false;
}

void ZipWriter::write(ByteView data) {
  State& s = *state_;
  s.check_usable(true);
  Record& record = *s.open;
  // Testing the block alone first keeps the sum from wrapping. After 4,294,967,000 bytes a block
  // of 294 still passes, while 295 would make exactly the marker value and is refused. Nothing has
  // been written at that point, so the member stays open and the writer usable.
  if (!record.local_zip64 && (data.size() >= MAX32 || record.size + data.size() >= MAX32)) {
    throw std::length_error("ZIP member reaches 4 GiB without ZIP64 sizes in its local header");
  }
  s.failed = true;
  s.append(data);
  record.size += data.size();
  // Continues the sum from the previous block; the order of the calls is the order of the data.
  record.crc = crc32(data, record.crc);
  s.failed = false;
}

void ZipWriter::end() {
  State& s = *state_;
  s.check_usable(true);
  s.failed = true;
  const Bytes header = local_header(*s.open);
  // The header may still be in the buffer for a short member or already in the file for a long
  // one; patch finds out which.
  s.patch(s.open->offset, header);
  s.records.push_back(std::move(*s.open));
  s.open.reset();
  s.failed = false;
}

void ZipWriter::finish() {
  State& s = *state_;
  s.check_usable(false);
  s.failed = true;
  const bool force = s.options.force_zip64;

  const std::uint64_t directory_offset = s.written;
  Bytes directory;
  for (const Record& record : s.records) {
    append_central_record(directory, record, force);
    // Hands the directory over in parts of about 1 MiB, so that an archive with many members does
    // not need all of it in memory a second time.
    if (directory.size() >= WRITE_BUFFER) {
      s.append(directory);
      directory.clear();
    }
  }
  s.append(directory);
  // Taken from the running count, since the directory may have gone out in several parts.
  const std::uint64_t directory_size = s.written - directory_offset;
  const std::uint64_t count = s.records.size();

  Bytes end;
  // Needed as soon as one value reaches its marker: 65,534 members fit the classic record, 65,535
  // do not.
  const bool zip64_end =
      force || count >= MAX16 || directory_size >= MAX32 || directory_offset >= MAX32;
  if (zip64_end) {
    // The ZIP64 record comes first in `end`, and `end` is not appended yet, so the current count
    // is the record's offset. The locator below points back to it.
    const std::uint64_t zip64_end_offset = s.written;
    store_le<std::uint32_t>(end, ZIP64_END_SIGNATURE);
    // The signature (4 bytes) and this field itself (8) are not counted: 56 - 12 = 44.
    store_le<std::uint64_t>(end, ZIP64_END_SIZE - 12);  // size of the rest of the record
    store_le<std::uint16_t>(end, VERSION_ZIP64);        // version made by
    store_le<std::uint16_t>(end, VERSION_ZIP64);        // version needed
    store_le<std::uint32_t>(end, 0);                    // this disk
    store_le<std::uint32_t>(end, 0);                    // disk with the central directory
    store_le<std::uint64_t>(end, count);
    store_le<std::uint64_t>(end, count);
    store_le<std::uint64_t>(end, directory_size);
    store_le<std::uint64_t>(end, directory_offset);
    store_le<std::uint32_t>(end, ZIP64_LOCATOR_SIGNATURE);
    store_le<std::uint32_t>(end, 0);  // disk with the ZIP64 end record
    store_le<std::uint64_t>(end, zip64_end_offset);
    store_le<std::uint32_t>(end, 1);  // total disks
  }
  // With the option forced, counts, size and offset all carry markers. Otherwise only those that
  // do not fit do, and the others keep their real values beside the ZIP64 record.
  const std::uint16_t count16 = force || count >= MAX16 ? MAX16 : static_cast<std::uint16_t>(count);
  store_le<std::uint32_t>(end, END_SIGNATURE);
  store_le<std::uint16_t>(end, 0);  // this disk
  store_le<std::uint16_t>(end, 0);  // disk with the central directory
  store_le<std::uint16_t>(end, count16);
  store_le<std::uint16_t>(end, count16);
  store_le<std::uint32_t>(end, force ? MAX32 : narrow32(directory_size));
  store_le<std::uint32_t>(end, force ? MAX32 : narrow32(directory_offset));
  store_le<std::uint16_t>(end, 0);  // comment length
  s.append(end);
  s.flush();

  // `finished` is set only after flush, sync and close have returned. If one of them throws,
  // `failed` stays set and finish cannot be called again.
  sync_fd(s.fd.get());
  s.fd.close();
  s.finished = true;
  s.failed = false;
}

// Includes bytes still in the buffer, so during writing it can be ahead of the file's size.
std::uint64_t ZipWriter::bytes_written() const noexcept { return state_->written; }

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

std::string member_label(const ZipEntry& entry) { return "ZIP member " + base::quoted(entry.name); }

// Replaces the classic fields that hold the ZIP64 marker by the values of the ZIP64 extra field,
// which lists exactly those, in this order. `offset` is absent for local headers.
void apply_zip64_extra(ByteView extra, std::uint64_t& uncompressed, std::uint64_t& compressed,
                       std::uint64_t* offset, const std::string& label) {
  // Decided from the classic fields before any of them is replaced. With both sizes at the marker
  // and an offset of 100, the field must supply 16 bytes and the offset is left alone.
  const bool need_uncompressed = uncompressed == MAX32;
  const bool need_compressed = compressed == MAX32;
  const bool need_offset = offset != nullptr && *offset == MAX32;
  // Without a marker the extra field is not looked at, so a damaged one does no harm to such a
  // member.
  if (!need_uncompressed && !need_compressed && !need_offset) return;
  std::size_t pos = 0;
  // Each extra field has a 2-byte id and a 2-byte length before its payload. `pos` never passes
  // the end, so the subtraction cannot wrap; up to three bytes left over at the end are ignored.
  while (extra.size() - pos >= 4) {
    const auto id = load_le<std::uint16_t>(extra, pos);
    const auto length = load_le<std::uint16_t>(extra, pos + 2);
    pos += 4;
    if (length > extra.size() - pos) throw ZipError(label + " has a corrupt extra field");
    if (id == ZIP64_EXTRA_ID) {
      const ByteView field = extra.subspan(pos, length);
      std::size_t at = 0;
      const auto next = [&]() {
        // A field longer than needed is accepted and the rest ignored; one that is too short is an
        // error.
        if (field.size() - at < 8) throw ZipError(label + " has a truncated ZIP64 extra field");
        const auto value = load_le<std::uint64_t>(field, at);
        at += 8;
        return value;
      };
      if (need_uncompressed) uncompressed = next();
      if (need_compressed) compressed = next();
      if (need_offset) *offset = next();
      return;
    }
    pos += length;
  }
  // A marker with no ZIP64 field is refused instead of being taken as a real size or offset.
  throw ZipError(label + " lacks its ZIP64 extra field");
}

}  // namespace

struct ZipReader::State {
  UniqueFd fd;  // held only when the reader opened the file itself
  std::shared_ptr<const ByteSource> source;
  std::uint64_t size = 0;
  std::vector<ZipEntry> entries;
  // The keys point into the names held by `entries`, so neither that vector nor its names may
  // change once this is filled.
  std::unordered_map<std::string_view, std::size_t> last_by_name;

  // The source for a file was built on the raw descriptor in `fd`, so it is let go before the
  // descriptor closes.
  ~State() { source.reset(); }

  // Every offset has been checked against the container's size before it is read, so data that
  // runs short means the bytes changed under us.
  void read_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
    try {
      source->read_at(offset, out);
    } catch (const std::out_of_range&) {
      throw ZipError("ZIP file ends unexpectedly");
    }
  }

  Bytes read_at(std::uint64_t offset, std::size_t length) const {
    Bytes out(length);
    read_into(offset, out);
    return out;
  }

  // Reads a stored member's bytes into `out` in pieces small enough to stay in the CPU's cache
  // while their CRC-32 is taken, and checks it.
  void read_stored(const ZipEntry& entry, std::uint64_t data_offset,
                   std::span<std::uint8_t> out) const {
    constexpr std::size_t PIECE = 256 << 10;
    std::uint32_t crc = 0;
    // A member of 600 KiB is read as 256, 256 and 88 KiB. An empty one skips the loop and compares
    // a sum of 0.
    for (std::size_t at = 0; at < out.size(); at += PIECE) {
      const std::span<std::uint8_t> piece = out.subspan(at, std::min(PIECE, out.size() - at));
      read_into(data_offset + at, piece);
      crc = crc32(piece, crc);
    }
    // Comes after the whole buffer is filled, so on a mismatch `out` already holds the bad bytes.
    if (crc != entry.crc32) throw ZipError(member_label(entry) + ": CRC-32 mismatch");
  }

  void read_directory();
  std::uint64_t check_member(const ZipEntry& entry) const;
  void stream_member(const ZipEntry& entry, std::uint64_t data_offset, std::size_t block_size,
                     const std::function<void(ByteView)>& sink) const;
};

// The end record is the last thing in the file, followed only by its comment.
void ZipReader::State::read_directory() {
  if (size < END_SIZE) throw ZipError("file is too small to be a ZIP file");
  // The comment length is a 16-bit number, so the end record starts at most 22 + 65,535 = 65,557
  // bytes before the end. A smaller file is read whole.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, END_SIZE + MAX_COMMENT));
  const std::uint64_t tail_offset = size - tail_size;
  const Bytes tail = read_at(tail_offset, tail_size);
  std::optional<std::size_t> found;
  // Runs backwards from the last place where the record fits down to 0. The decrement happens in
  // the condition, so the body never sees a wrapped position.
  for (std::size_t pos = tail_size - END_SIZE + 1; pos-- > 0;) {
    // The comment has to end exactly at the end of the file, so a stray signature inside a comment
    // is normally passed over. With a 5-byte comment the match is at tail_size - 27.
    if (load_le<std::uint32_t>(tail, pos) == END_SIGNATURE &&
        pos + END_SIZE + load_le<std::uint16_t>(tail, pos + 20) == tail_size) {
      found = pos;
      break;
    }
  }
  if (!found) throw ZipError("end of central directory record not found");
  const ByteView end = ByteView(tail).subspan(*found, END_SIZE);
  const std::uint64_t end_offset = tail_offset + *found;

  // Held in 64 bits, because the ZIP64 record may replace these values with larger ones.
  std::uint64_t disk = load_le<std::uint16_t>(end, 4);
  std::uint64_t directory_disk = load_le<std::uint16_t>(end, 6);
  std::uint64_t disk_count = load_le<std::uint16_t>(end, 8);
  std::uint64_t count = load_le<std::uint16_t>(end, 10);
  std::uint64_t directory_size = load_le<std::uint32_t>(end, 12);
  std::uint64_t directory_offset = load_le<std::uint32_t>(end, 16);
  // The directory has to end at or before the first end structure: this record, or the ZIP64 one
  // when there is one.
  std::uint64_t directory_limit = end_offset;

  if (end_offset >= ZIP64_LOCATOR_SIZE) {
    // A locator can only sit directly before the end record. It is looked for whether or not the
    // classic fields hold markers, and when found, its record replaces all six values.
    const std::uint64_t locator_offset = end_offset - ZIP64_LOCATOR_SIZE;
    const Bytes locator = read_at(locator_offset, ZIP64_LOCATOR_SIZE);
    if (load_le<std::uint32_t>(locator, 0) == ZIP64_LOCATOR_SIGNATURE) {
      const auto record_disk = load_le<std::uint32_t>(locator, 4);
      const auto record_offset = load_le<std::uint64_t>(locator, 8);
      const auto total_disks = load_le<std::uint32_t>(locator, 16);
      if (record_disk != 0 || total_disks > 1) {
        throw ZipError("multi-disk ZIP files are not supported");
      }
      std::uint64_t record_end = 0;
      // The record has to lie wholly before the locator. The sum is compared only if it did not
      // overflow, since || stops at the first true operand.
      if (add_overflows(record_offset, ZIP64_END_SIZE, record_end) || record_end > locator_offset) {
        throw ZipError("ZIP64 end of central directory record lies outside the file");
      }
      const Bytes record = read_at(record_offset, ZIP64_END_SIZE);
      if (load_le<std::uint32_t>(record, 0) != ZIP64_END_SIGNATURE) {
        throw ZipError("ZIP64 end of central directory record not found");
      }
      // A larger record is accepted and its additional bytes ignored; a smaller one would lack
      // fields read below.
      if (load_le<std::uint64_t>(record, 4) < ZIP64_END_SIZE - 12) {
        throw ZipError("ZIP64 end of central directory record is too short");
      }
      disk = load_le<std::uint32_t>(record, 16);
      directory_disk = load_le<std::uint32_t>(record, 20);
      disk_count = load_le<std::uint64_t>(record, 24);
      count = load_le<std::uint64_t>(record, 32);
      directory_size = load_le<std::uint64_t>(record, 40);
      directory_offset = load_le<std::uint64_t>(record, 48);
      directory_limit = record_offset;
    }
  }
  // On a single disk, the number of entries on this disk and the total have to agree.
  if (disk != 0 || directory_disk != 0 || disk_count != count) {
    throw ZipError("multi-disk ZIP files are not supported");
  }
  std::uint64_t directory_end = 0;
  if (add_overflows(directory_offset, directory_size, directory_end) ||
      directory_end > directory_limit) {
    throw ZipError("central directory lies outside the file");
  }
  // Every record takes at least its fixed part, which bounds what a hostile count can allocate.
  std::uint64_t minimum = 0;
  // A directory of 4,600 bytes can hold at most 100 records of 46 bytes, so a count of 101 is
  // refused before anything is reserved.
  if (mul_overflows(count, CENTRAL_SIZE, minimum) || minimum > directory_size) {
    throw ZipError("central directory entry count exceeds its size");
  }

  const Bytes directory = read_at(directory_offset, static_cast<std::size_t>(directory_size));
  const ByteView view(directory);
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The length is tested before the signature is loaded. `pos` never exceeds the size, as each
    // record was checked to fit before it was skipped.
    if (view.size() - pos < CENTRAL_SIZE ||
        load_le<std::uint32_t>(view, pos) != CENTRAL_SIGNATURE) {
      throw ZipError("bad central directory record " + std::to_string(i));
    }
    const std::size_t name_length = load_le<std::uint16_t>(view, pos + 28);
    const std::size_t extra_length = load_le<std::uint16_t>(view, pos + 30);
    const std::size_t comment_length = load_le<std::uint16_t>(view, pos + 32);
    const std::size_t record_size = CENTRAL_SIZE + name_length + extra_length + comment_length;
    if (view.size() - pos < record_size) {
      throw ZipError("central directory record " + std::to_string(i) + " is truncated");
    }
    ZipEntry entry;
    entry.version_made_by = load_le<std::uint16_t>(view, pos + 4);
    entry.version_needed = load_le<std::uint16_t>(view, pos + 6);
    entry.flags = load_le<std::uint16_t>(view, pos + 8);
    entry.method = load_le<std::uint16_t>(view, pos + 10);
    entry.dos_time = load_le<std::uint16_t>(view, pos + 12);
    entry.dos_date = load_le<std::uint16_t>(view, pos + 14);
    entry.crc32 = load_le<std::uint32_t>(view, pos + 16);
    // The three 32-bit values widen into 64-bit fields, so that apply_zip64_extra can replace
    // those that hold the marker.
    entry.compressed_size = load_le<std::uint32_t>(view, pos + 20);
    entry.uncompressed_size = load_le<std::uint32_t>(view, pos + 24);
    entry.external_attr = load_le<std::uint32_t>(view, pos + 38);
    entry.local_header_offset = load_le<std::uint32_t>(view, pos + 42);
    // A copy of its own, because the directory buffer goes away when this function returns.
    entry.name = std::string(as_chars(view.subspan(pos + CENTRAL_SIZE, name_length)));
    apply_zip64_extra(view.subspan(pos + CENTRAL_SIZE + name_length, extra_length),
                      entry.uncompressed_size, entry.compressed_size, &entry.local_header_offset,
                      member_label(entry));
    entries.push_back(std::move(entry));
    pos += record_size;
  }
  // Bytes left after the last counted record mean that the count and the size contradict each
  // other.
  if (pos != view.size()) throw ZipError("central directory size disagrees with its records");

  // Built once the vector no longer moves: the keys view the entries' own names.
  last_by_name.reserve(entries.size());
  // For a repeated name the later index overwrites the earlier: with "a" at 0 and 3, find returns
  // entry 3. Both stay in entries().
  for (std::size_t i = 0; i < entries.size(); ++i) last_by_name[entries[i].name] = i;
}

ZipReader::ZipReader(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  const std::string label = path.string();
  // Non-blocking so that a FIFO in place of the file cannot stall the open.
  ReadableFile file = open_read_only(path, Links::Refuse);
  // The open does not stall on a FIFO, so this is where anything but a regular file is turned
  // away.
  if (!file.status.is_regular()) throw ZipError("not a regular file: " + label);
  // The descriptor moves into the state first, since the source below is given its number and
  // reads through it for as long as the reader lives.
  s.fd = std::move(file.fd);
  s.source = std::make_shared<FileRegionSource>(s.fd.get(), label);
  s.size = s.source->size();
  s.read_directory();
}

ZipReader::ZipReader(std::shared_ptr<const ByteSource> source) : state_(std::make_unique<State>()) {
  if (source == nullptr) throw std::invalid_argument("ZIP reader needs a byte source");
  State& s = *state_;
  s.source = std::move(source);
  // Taken once; later bounds checks go by this value, so the source must not shrink while the
  // reader is in use.
  s.size = s.source->size();
  s.read_directory();
}

ZipReader::~ZipReader() = default;

const std::vector<ZipEntry>& ZipReader::entries() const noexcept { return state_->entries; }

const ZipEntry* ZipReader::find(std::string_view name) const noexcept {
  // Compares raw name bytes as stored in the archive, not the decoded text that
  // zip_entry_text_name gives. The pointer returned stays good as long as the reader does.
  const auto it = state_->last_by_name.find(name);
  return it == state_->last_by_name.end() ? nullptr : &state_->entries[it->second];
}

std::uint64_t ZipReader::file_size() const noexcept { return state_->size; }

// Verifies what can be verified before the data is read and returns where the data starts.
std::uint64_t ZipReader::State::check_member(const ZipEntry& entry) const {
  // Runs before every member read. It ties the local header to the directory entry, so that the
  // two cannot describe different data, and makes sure that all the compressed bytes lie within
  // the container.
  const std::string label = member_label(entry);
  if ((entry.flags & FLAG_ENCRYPTED) != 0) throw ZipError(label + " is encrypted");
  if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATED) {
    throw ZipError(label + " uses unsupported compression method " + std::to_string(entry.method));
  }
  if (entry.method == METHOD_STORED && entry.compressed_size != entry.uncompressed_size) {
    throw ZipError(label + " is stored with differing sizes");
  }

  std::uint64_t fixed_end = 0;
  if (add_overflows(entry.local_header_offset, LOCAL_SIZE, fixed_end) || fixed_end > size) {
    throw ZipError(label + ": local header lies outside the file");
  }
  const Bytes local = read_at(entry.local_header_offset, LOCAL_SIZE);
  if (load_le<std::uint32_t>(local, 0) != LOCAL_SIGNATURE) {
    throw ZipError(label + ": bad local header signature");
  }
  const auto flags = load_le<std::uint16_t>(local, 6);
  const auto method = load_le<std::uint16_t>(local, 8);
  const auto crc = load_le<std::uint32_t>(local, 14);
  std::uint64_t compressed = load_le<std::uint32_t>(local, 18);
  std::uint64_t uncompressed = load_le<std::uint32_t>(local, 22);
  const std::size_t name_length = load_le<std::uint16_t>(local, 26);
  const std::size_t extra_length = load_le<std::uint16_t>(local, 28);
  // Uses the local header's own lengths, as its extra field can differ from the one in the
  // directory. A header at 1000 with a 5-byte name and 20 extra bytes puts the data at 1000 + 30 +
  // 25 = 1055.
  const std::uint64_t data_offset = fixed_end + name_length + extra_length;
  if (data_offset > size) throw ZipError(label + ": local header lies outside the file");
  const Bytes variable = read_at(fixed_end, name_length + extra_length);
  const ByteView view(variable);

  if (as_chars(view.first(name_length)) != entry.name) {
    throw ZipError(label + ": local header name disagrees with the central directory");
  }
  if (method != entry.method) {
    throw ZipError(label + ": local header method disagrees with the central directory");
  }
  // With a data descriptor the local fields may be zero; the central record alone is authoritative.
  if ((flags & FLAG_DATA_DESCRIPTOR) == 0) {
    // Sizes at the marker are resolved first, so that the comparison below is between real values.
    // There is no offset to resolve in a local header.
    apply_zip64_extra(view.subspan(name_length), uncompressed, compressed, nullptr, label);
    if (compressed != entry.compressed_size || uncompressed != entry.uncompressed_size) {
      throw ZipError(label + ": local header sizes disagree with the central directory");
    }
    if (crc != entry.crc32) {
      throw ZipError(label + ": local header CRC-32 disagrees with the central directory");
    }
  }
  std::uint64_t data_end = 0;
  if (add_overflows(data_offset, entry.compressed_size, data_end) || data_end > size) {
    throw ZipError(label + ": data lies outside the file");
  }
  return data_offset;
}

namespace {

// Ties zlib's state to a scope, so that it is freed even when the sink or a check throws. A copy
// would free the same state twice, hence no copying.
struct Inflater {
  z_stream stream{};
  Inflater() {
    // Negative window bits: raw deflate, as ZIP stores it.
    const int result = ::inflateInit2(&stream, -MAX_WBITS);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_OK) throw std::runtime_error("cannot initialise zlib");
  }
  ~Inflater() { ::inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

// Hands the member's uncompressed bytes to `sink` and checks their length and CRC-32 at the end.
// Output past the declared size is refused before it reaches the sink.
void ZipReader::State::stream_member(const ZipEntry& entry, std::uint64_t data_offset,
                                     std::size_t block_size,
                                     const std::function<void(ByteView)>& sink) const {
  const std::string label = member_label(entry);
  const std::size_t block = std::min(block_size, MAX_BLOCK);
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  std::uint64_t offset = data_offset;
  std::uint64_t remaining = entry.compressed_size;
  // Shared by both methods and refilled for each piece. A view passed to the sink from it is
  // therefore only good during that call.
  Bytes input(static_cast<std::size_t>(std::min<std::uint64_t>(block, remaining)));

  if (entry.method == METHOD_STORED) {
    // A 10-byte member with a block of 4 reaches the sink as 4, 4 and 2 bytes.
    while (remaining > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
      read_into(offset, std::span(input.data(), n));
      offset += n;
      remaining -= n;
      const ByteView piece(input.data(), n);
      crc = crc32(piece, crc);
      produced += n;
      sink(piece);
    }
  } else {
    Inflater inflater;
    z_stream& z = inflater.stream;
    // No larger than the declared size needs, so that many small members do not each cost a full
    // block; one byte of room past that size shows excess output at once.
    Bytes output(entry.uncompressed_size < block
                     ? static_cast<std::size_t>(entry.uncompressed_size) + 1
                     : block);
    for (;;) {
      // Refills only once zlib has used up the input, because the buffer is overwritten in place.
      if (z.avail_in == 0 && remaining > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
        read_into(offset, std::span(input.data(), n));
        offset += n;
        remaining -= n;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int result = ::inflate(&z, Z_NO_FLUSH);
      if (result == Z_MEM_ERROR) throw std::bad_alloc();
      // Z_BUF_ERROR only says that no progress was possible with the present buffers. Whether that
      // means truncated data is decided below, when no input is left.
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        throw ZipError(label + ": corrupt deflate data");
      }
      const std::size_t n = output.size() - z.avail_out;
      // `produced` never exceeds the declared size, so the subtraction cannot wrap. With 100 bytes
      // declared the buffer holds 101, and a 101st byte is refused here.
      if (n > entry.uncompressed_size - produced) {
        throw ZipError(label + ": deflate data inflates past the declared size");
      }
      if (n > 0) {
        const ByteView piece(output.data(), n);
        crc = crc32(piece, crc);
        produced += n;
        sink(piece);
      }
      if (result == Z_STREAM_END) break;
      // No output, no input and nothing left to read: without this test the loop would not end.
      if (n == 0 && z.avail_in == 0 && remaining == 0) {
        throw ZipError(label + ": deflate data is truncated");
      }
    }
    // The deflate stream marks its own end, and it has to fall exactly at the end of the
    // compressed data.
    if (z.avail_in != 0 || remaining != 0) {
      throw ZipError(label + ": deflate data ends before its compressed size");
    }
  }
  if (produced != entry.uncompressed_size) {
    throw ZipError(label + ": uncompressed size disagrees with the central directory");
  }
  if (crc != entry.crc32) throw ZipError(label + ": CRC-32 mismatch");
}

Bytes ZipReader::read(const ZipEntry& entry, std::uint64_t max_size) const {
  // Goes by the declared size, before any read or allocation. It also bounds the real output,
  // since stream_member refuses to produce more than was declared.
  if (entry.uncompressed_size > max_size ||
      entry.uncompressed_size > std::numeric_limits<std::size_t>::max()) {
    throw ZipError(member_label(entry) + " exceeds the size limit of " + std::to_string(max_size) +
                   " bytes");
  }
  const std::uint64_t data_offset = state_->check_member(entry);
  if (entry.method == METHOD_STORED && entry.compressed_size == entry.uncompressed_size) {
    // Read straight into the result: no block buffer and no second copy.
    Bytes out(static_cast<std::size_t>(entry.uncompressed_size));
    state_->read_stored(entry, data_offset, out);
    return out;
  }
  // A member with 10 KB of compressed data that declares 4 GiB reserves only 10 KB here.
  Bytes out;
  // A stored member's size is bounded by the file; a deflated one only by its declared size,
  // so let that buffer grow with what actually inflates, from no more than its compressed size.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
      entry.uncompressed_size, entry.method == METHOD_STORED
                                   ? entry.uncompressed_size
                                   : std::min<std::uint64_t>(entry.compressed_size, MAX_BLOCK))));
  state_->stream_member(entry, data_offset, MAX_BLOCK,
                        [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

std::span<std::uint8_t> ZipReader::read_into(const ZipEntry& entry,
                                             std::span<std::uint8_t> out) const {
  if (entry.uncompressed_size > out.size()) {
    throw std::invalid_argument(member_label(entry) + " does not fit the buffer");
  }
  // The returned span covers the member alone; bytes of `out` beyond it are left as they were.
  // After an exception the front part may be partly filled.
  const std::span<std::uint8_t> result =
      out.first(static_cast<std::size_t>(entry.uncompressed_size));
  const std::uint64_t data_offset = state_->check_member(entry);
  if (entry.method == METHOD_STORED && entry.compressed_size == entry.uncompressed_size) {
    state_->read_stored(entry, data_offset, result);
    return result;
  }
  // The declared size bounds what the stream hands over, so every piece fits.
  std::size_t filled = 0;
  state_->stream_member(entry, data_offset, MAX_BLOCK, [&](ByteView piece) {
    std::memcpy(result.data() + filled, piece.data(), piece.size());
    filled += piece.size();
  });
  return result;
}

void ZipReader::read_stream(const ZipEntry& entry, const std::function<void(ByteView)>& sink,
                            std::size_t block_size) const {
  // A block of 0 would leave the input buffer empty, and the stored loop would never advance.
  if (block_size == 0) throw std::invalid_argument("block size must be positive");
  const std::uint64_t data_offset = state_->check_member(entry);
  // The sink gets its pieces before the final length and CRC-32 checks, so the data counts as
  // verified only when this call returns without throwing.
  state_->stream_member(entry, data_offset, block_size, sink);
}

ZipMemberReader ZipReader::open_stored(const ZipEntry& entry) const {
  if (entry.method != METHOD_STORED) {
    throw ZipError(member_label(entry) + " is not stored");
  }
  const std::uint64_t data_offset = state_->check_member(entry);
  // The member reader keeps pointers to this reader and to `entry`, so both have to outlive it.
  return ZipMemberReader(this, &entry, data_offset);
}

std::size_t ZipMemberReader::read(std::span<std::uint8_t> out) {
  // The CRC-32 is checked by the call after the last byte, so a caller has to read until it gets
  // 0. A 10-byte member read with a 4-byte buffer gives 4, 4, 2 and then 0. After a mismatch,
  // further calls throw again.
  if (remaining_ == 0) {
    if (!checked_) {
      if (crc_ != entry_->crc32) throw ZipError(member_label(*entry_) + ": CRC-32 mismatch");
      checked_ = true;
    }
    return 0;
  }
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
  // An empty buffer also gives 0 while bytes remain, which is not the end of the member.
  if (n == 0) return 0;
  reader_->state_->read_into(offset_, out.first(n));
  crc_ = crc32(out.first(n), crc_);
  // The position moves only after the read succeeded, so a call that threw leaves it where it was.
  offset_ += n;
  remaining_ -= n;
  return n;
}

std::uint64_t ZipReader::stored_data_offset(const ZipEntry& entry) const {
  if (entry.method != METHOD_STORED) throw ZipError(member_label(entry) + " is not stored");
  // Checks headers and bounds but reads no data, so the CRC-32 is not verified for a caller that
  // fetches the bytes with read_container_at.
  return state_->check_member(entry);
}

void ZipReader::read_container_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::uint64_t end = 0;
  // A range ending exactly at the container's end is allowed. Testing for overflow first keeps a
  // huge offset from wrapping to a small sum that would pass.
  if (add_overflows(offset, out.size(), end) || end > state_->size) {
    throw ZipError("read beyond the end of the ZIP container");
  }
  state_->read_into(offset, out);
}

namespace {

// The characters of the bytes 0x80 to 0xFF in code page 437.
constexpr char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string zip_entry_text_name(const ZipEntry& entry) {
  if ((entry.flags & FLAG_UTF8) != 0) {
    // The flag is only a claim by whoever wrote the archive, so the bytes are verified before they
    // are handed out as UTF-8.
    if (!is_valid_utf8(entry.name)) {
      throw ZipError("ZIP member name is not valid UTF-8: " + base::quoted(entry.name));
    }
    return entry.name;
  }
  std::string text;
  // Only a starting size: characters beyond ASCII take two or three bytes in UTF-8.
  text.reserve(entry.name.size());
  for (const char byte : entry.name) {
    const auto code = static_cast<unsigned char>(byte);
    // Bytes below 0x80 are taken as ASCII. Byte 0x81 looks up index 1 of the table and becomes
    // U+00FC, two bytes in the result.
    append_utf8(text, code < 0x80 ? char32_t{code} : char32_t{CP437_HIGH[code - 0x80]});
  }
  return text;
}

}  // namespace base
