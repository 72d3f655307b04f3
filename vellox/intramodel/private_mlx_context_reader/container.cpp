// The outer ZIP: its end record and member table, declared members, whole and streamed member
// reads, the parent stream's extraction and the count tables of the context models.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/byte_source.hpp"
#include "base/compress.hpp"
#include "codec_kernels/entropy.hpp"
#include "vellox/intramodel/private_mlx_context_reader/internal.hpp"

namespace vellox::private_mlx_context_reader {

using base::Json;
using private_mlx_policy::PrivateMlxReadPolicy;

// Opens the outer ZIP, maps member names to entries, and serves size-, CRC- and hash-checked reads
// of those members, whole or streamed. The table from member_table comes first, because each later
// read looks its name up there; it points into the entries of archive.zip, so the Archive must
// outlive it. Layout faults surface as format errors, while content that differs from its
// declaration surfaces as integrity errors. Count tables are decoded into rows with one spare
// cell, may then be summed, and are finally overwritten by cumulative tables, so the sum has to be
// taken before that conversion.
Archive open_archive(const std::filesystem::path& archive_path,
                     const PrivateMlxReadPolicy& policy) {
  Archive archive;
  archive.file =
      private_mlx_policy::open_private_regular(archive_path, policy, "contextual family");
  try {
    archive.zip = std::make_unique<base::ZipReader>(std::shared_ptr<const base::ByteSource>(
        std::make_shared<base::FileRegionSource>(archive.file.fd.get())));
  } catch (const base::ZipError&) {
    // The ZIP reader refuses bytes after the end record; the container rule names them.
    if (detail::end_record_state(archive.file.fd.get()) == detail::EndRecord::Trailing) {
      throw detail::format_error("ZIP has trailing or ambiguous data");
    }
    // Other end record states leave the ZIP reader's own error untouched for the caller.
    throw;
  }
  return archive;
}

namespace detail {
namespace {

// An end record has 22 fixed bytes and a comment of at most 65535, as its length field has 16
// bits. A record that closes the file therefore starts within the last 65557 bytes.
constexpr std::uint64_t END_RECORD_WINDOW = 22 + 65535;

std::string member_message(std::string_view what, std::string_view name) {
  return std::string(PREFIX) + std::string(what) + std::string(name);
}

// Returns nullptr for an absent name instead of throwing, so each caller picks its own error.
const base::ZipEntry* lookup(const MemberTable& members, std::string_view name) {
  const auto found = members.find(std::string(name));
  return found == members.end() ? nullptr : found->second;
}

}  // namespace

// Searches the file's tail for the last end record signature and tests whether the record and its
// comment stop exactly at the end of the file. With 100 bytes, a signature at 78 and no comment,
// 78 + 22 + 0 = 100 is Sound; three more bytes make the size 103 and the result Trailing.
EndRecord end_record_state(int fd) {
  std::uint64_t size = 0;
  try {
    const base::FileStatus status = base::stat_fd(fd);
    if (!status.is_regular()) throw format_error("ZIP must be seekable");
    size = status.size;
  } catch (const std::system_error&) {
    std::throw_with_nested(format_error("ZIP must be seekable"));
  }
  // Positioned reads: the descriptor's offset stays where it was.
  const std::uint64_t tail_size = std::min(size, END_RECORD_WINDOW);
  base::Bytes tail(tail_size);
  // A file shorter than the window is read from offset 0, and an empty one falls through to
  // Missing because no signature is found.
  if (!base::read_exact_at(fd, tail, size - tail_size)) return EndRecord::Missing;
  constexpr std::uint8_t signature[] = {0x50, 0x4B, 0x05, 0x06};
  const auto found =
      std::find_end(tail.begin(), tail.end(), std::begin(signature), std::end(signature));
  const auto at = static_cast<std::uint64_t>(found - tail.begin());
  // The fixed part must fit in the tail, otherwise the length bytes at 20 and 21 would be read
  // past its end.
  if (found == tail.end() || at + 22 > tail.size()) return EndRecord::Missing;
  // The comment length is little-endian: bytes 05 01 give 5 + 256 = 261.
  const std::uint64_t comment = tail[at + 20] | (std::uint64_t{tail[at + 21]} << 8);
  // Equality is needed in both directions, so a comment length that runs past the end of the file
  // also counts as Trailing.
  return size - tail_size + at + 22 + comment == size ? EndRecord::Sound : EndRecord::Trailing;
}

void check_zip_end_record(int fd) {
  switch (end_record_state(fd)) {
    case EndRecord::Missing:
      throw format_error("ZIP end record is missing");
    case EndRecord::Trailing:
      throw format_error("ZIP has trailing or ambiguous data");
    case EndRecord::Sound:
      return;
  }
}

// The order of checks decides which fault is reported: end record, repeated names, member count,
// then the properties of each member in table order.
MemberTable member_table(const Archive& archive, const PrivateMlxReadPolicy& policy) {
  check_zip_end_record(archive.file.fd.get());
  const std::vector<base::ZipEntry>& entries = archive.zip->entries();
  MemberTable members;
  members.reserve(entries.size());
  for (const base::ZipEntry& entry : entries) {
    // The decoded text name is the key, so two entries whose names decode to the same text are
    // refused as well.
    if (!members.emplace(base::zip_entry_text_name(entry), &entry).second) {
      throw format_error("ZIP member table is invalid");
    }
  }
  // Each record brings at most one fallback member, and read_context_manifest expects at most
  // seven others, so this bound cannot reject a table that would pass there.
  if (entries.size() > static_cast<std::uint64_t>(MAX_RECORDS) + 8) {
    throw format_error("ZIP member table is invalid");
  }
  for (const base::ZipEntry& entry : entries) {
    // Bit 0 of the ZIP general purpose flags marks an encrypted member.
    if ((entry.flags & 1u) != 0) {
      throw errors::FormatError("encrypted private contextual MLX members are unsupported");
    }
    // Method 0 is stored. Streamed reads through open_stored and the size comparisons on
    // uncompressed_size both depend on this.
    if (entry.method != 0 || entry.compressed_size != entry.uncompressed_size) {
      throw format_error("outer ZIP members must be stored");
    }
    // The limit applies to each member on its own, not to their sum.
    if (entry.uncompressed_size > policy.max_archive_bytes()) {
      throw format_error("member exceeds its configured limit");
    }
  }
  return members;
}

// Ties a name and byte count from the manifest to the ZIP table and returns the name. Only the
// table is consulted; the member's contents are not read here.
std::string declared_member(const MemberTable& members, const Json* name,
                            const Json* declared_bytes, std::string_view label,
                            std::int64_t maximum) {
  const std::string text(checked_text(name, std::string(label) + " member"));
  const std::int64_t size =
      checked_integer(declared_bytes, std::string(label) + " bytes", 0, maximum);
  const base::ZipEntry* entry = lookup(members, text);
  if (entry == nullptr || entry->uncompressed_size != static_cast<std::uint64_t>(size)) {
    throw format_error(std::string(label) + " member is inconsistent");
  }
  return text;
}

// Reads a whole member into memory with expected_bytes as the read limit, then checks the exact
// size and, if a hash is given, the SHA-256. Use verify_member where the bytes need not be kept.
base::Bytes read_member_exact(const Archive& archive, const MemberTable& members,
                              std::string_view name, std::uint64_t expected_bytes,
                              const std::optional<std::string>& expected_sha256) {
  base::Bytes bytes;
  try {
    const base::ZipEntry* entry = lookup(members, name);
    // Thrown only to reach the handler below, so an absent member gets the same message as a
    // corrupt one.
    if (entry == nullptr) throw base::ZipError("no such member");
    bytes = archive.zip->read(*entry, expected_bytes);
  } catch (const base::ZipError&) {
    std::throw_with_nested(errors::IntegrityError(member_message("member is corrupt: ", name)));
  }
  if (bytes.size() != expected_bytes) {
    throw errors::IntegrityError(member_message("member has the wrong size: ", name));
  }
  if (expected_sha256 && base::sha256_hex(bytes) != *expected_sha256) {
    throw errors::IntegrityError(member_message("member fails SHA-256: ", name));
  }
  return bytes;
}

MemberStream::MemberStream(const Archive& archive, const MemberTable& members,
                           std::string_view name)
    : MemberStream(archive, members, name, member_message("member is corrupt: ", name)) {}

// Once construction succeeds entry_ is not null and reader_ is set, which size() and read() rely
// on without checking.
MemberStream::MemberStream(const Archive& archive, const MemberTable& members,
                           std::string_view name, std::string corrupt_message)
    : corrupt_message_(std::move(corrupt_message)), entry_(lookup(members, name)) {
  try {
    if (entry_ == nullptr) throw base::ZipError("no such member");
    reader_.emplace(archive.zip->open_stored(*entry_));
  } catch (const base::ZipError&) {
    std::throw_with_nested(errors::IntegrityError(corrupt_message_));
  }
}

// The CRC-32 is settled only at the end of the member, so bytes handed out earlier are provisional
// until a call returns 0. Callers that need the check must read to the end.
std::size_t MemberStream::read(std::span<std::uint8_t> out) {
  try {
    return reader_->read(out);
  } catch (const base::ZipError&) {
    std::throw_with_nested(errors::IntegrityError(corrupt_message_));
  }
}

void verify_member(const Archive& archive, const MemberTable& members, std::string_view name,
                   std::uint64_t expected_bytes,
                   const std::optional<std::string>& expected_sha256) {
  MemberStream stream(archive, members, name);
  // The extra byte keeps the block from being empty: a member of 0 bytes gets a block of 1, so a
  // result of 0 means the end and not a lack of room.
  base::Bytes block(static_cast<std::size_t>(std::min<std::uint64_t>(IO_CHUNK, stream.size() + 1)));
  base::Sha256 digest;
  std::uint64_t total = 0;
  while (const std::size_t got = stream.read(block)) {
    total += got;
    // Without an expected hash the loop still runs to the end, since that is what triggers the
    // CRC-32 check.
    if (expected_sha256) digest.update(base::ByteView(block.data(), got));
  }
  if (total != expected_bytes) {
    throw errors::IntegrityError(member_message("member has the wrong size: ", name));
  }
  if (expected_sha256 && digest.finish_hex() != *expected_sha256) {
    throw errors::IntegrityError(member_message("member fails SHA-256: ", name));
  }
}

// Callback form: context must point to a live MemberWords. Returns false at the end of the member
// and leaves word unchanged.
bool MemberWords::next(void* context, std::uint32_t& word) {
  auto* self = static_cast<MemberWords*>(context);
  if (self->filled_ - self->head_ < 4) {
    // Members are multiples of four bytes, so a piece never splits a word but at the member's end.
    std::memmove(self->buffer_.data(), self->buffer_.data() + self->head_,
                 self->filled_ - self->head_);
    self->filled_ -= self->head_;
    self->head_ = 0;
    // One read may deliver fewer than four bytes, so reading goes on until a word is complete or
    // the member ends.
    while (self->filled_ < 4) {
      const std::size_t got = self->stream_.read(
          std::span(self->buffer_.data() + self->filled_, self->buffer_.size() - self->filled_));
      if (got == 0) return false;
      self->filled_ += got;
    }
  }
  const std::uint8_t* p = self->buffer_.data() + self->head_;
  // Bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned first, as shifting a
  // value of 0x80 or more by 24 would not fit a signed int.
  word = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  self->head_ += 4;
  return true;
}

// Copies the parent archive to a new file while hashing it. The destination must not exist yet and
// may not be a symbolic link. On a throw, nothing here removes what was already written.
void extract_parent_archive(const Archive& archive, const MemberTable& members,
                            const std::filesystem::path& destination, const Json& contract) {
  // The contract must already be validated, as read_context_manifest does for the "parent" object;
  // its fields are dereferenced unchecked.
  const std::uint64_t expected = *contract.find("archive_bytes")->to_uint64();
  base::Sha256 digest;
  std::uint64_t written = 0;
  try {
    const base::ZipEntry* entry = lookup(members, PARENT_ARCHIVE);
    if (entry == nullptr) throw base::ZipError("no such member");
    base::ZipMemberReader reader = archive.zip->open_stored(*entry);
    base::UniqueFd out = base::open_file(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    base::Bytes block(static_cast<std::size_t>(std::min<std::uint64_t>(IO_CHUNK, expected + 1)));
    while (const std::size_t got = reader.read(block)) {
      written += got;
      // Tested before the write, so the file on disk never grows beyond the declared size.
      if (written > expected) throw integrity_error("parent archive is oversized");
      const base::ByteView piece(block.data(), got);
      base::write_all(out.get(), piece);
      digest.update(piece);
    }
    base::sync_fd(out.get());
    out.close();
  } catch (const base::ZipError&) {
    std::throw_with_nested(integrity_error("parent archive is corrupt"));
  }
  if (written != expected ||
      digest.finish_hex() != contract.find("archive_sha256")->as_string_view()) {
    throw integrity_error("parent archive identity changed");
  }
}

// Copies counts to unnormalized float weights: {0, 3, 1} stays {0, 3, 1}. A row without any count
// becomes all ones, {0, 0, 0} to {1, 1, 1}, so it still describes a usable, uniform distribution.
std::vector<float> counts_to_probabilities(const std::vector<std::uint32_t>& counts) {
  std::vector<float> weights(counts.size());
  bool any = false;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    weights[i] = static_cast<float>(counts[i]);
    any = any || counts[i] != 0;
  }
  if (!any) std::fill(weights.begin(), weights.end(), 1.0f);
  return weights;
}

// Streams the member twice: once to verify size and hash, then again to decompress it into the
// table. The codec object must have passed the manifest checks, since its fields are dereferenced
// directly.
CountTable read_model_counts(const Archive& archive, const MemberTable& members, const Json& codec,
                             std::int64_t rows, std::int64_t columns, std::string_view label) {
  const std::string name(codec.find("model_payload")->as_string_view());
  verify_member(archive, members, name, *codec.find("model_payload_bytes")->to_uint64(),
                std::string(codec.find("model_payload_sha256")->as_string_view()));
  CountTable table{rows, columns, {}};
  const auto width = static_cast<std::uint64_t>(columns);
  // For 2 rows of 3 columns this makes 8 cells, while the decoded data must be 2 x 3 x 4 = 24
  // bytes. Spare cells stay zero until rows_to_cdfs fills them.
  table.cells.assign(static_cast<std::size_t>(static_cast<std::uint64_t>(rows) * (width + 1)), 0);
  const std::uint64_t expected = static_cast<std::uint64_t>(rows) * width * 4;
  std::uint64_t produced = 0;
  // Decoded counts go straight to their cells: each row's counts, then its spare cell.
  std::uint32_t* cell = table.cells.data();
  std::uint64_t column = 0;
  std::uint32_t partial = 0;
  // Assembles little-endian words bytewise; partial, produced and column live outside the lambda,
  // so a word may straddle two output blocks. Bytes 2C 01 00 00 store 300.
  const auto store = [&](const base::Bytes& out) {
    for (const std::uint8_t byte : out) {
      partial |= static_cast<std::uint32_t>(byte) << (8 * (produced++ % 4));
      if (produced % 4 != 0) continue;
      *cell++ = partial;
      partial = 0;
      if (++column == width) {
        column = 0;
        // Steps over the spare cell: with width 3, the fourth count lands in cell 4, not 3.
        ++cell;
      }
    }
  };
  const std::string wrong_size = std::string(label) + " model has the wrong size";
  try {
    MemberStream stream(archive, members, name);
    base::Bytes input(1 << 20);
    base::Bytes out;
    base::ZstdStreamDecompressor decoder;
    bool member_ended = false;
    while (!member_ended) {
      const std::size_t got = stream.read(input);
      // The empty read at the end still makes one pass through the decoder, so output it holds
      // back can come out.
      member_ended = got == 0;
      base::ByteView pending(input.data(), got);
      while (true) {
        // The member must hold exactly one frame; whatever follows its end is refused.
        if (decoder.ended() && !pending.empty()) {
          throw base::CompressionError("bytes follow the frame");
        }
        // Asking for one byte more than fits makes an oversized frame show itself. With 24 of 24
        // bytes produced the limit is still 1, and a byte that arrives is an error.
        const std::uint64_t room = expected - produced;
        const std::size_t used = decoder.decompress(
            pending, static_cast<std::size_t>(std::min<std::uint64_t>(room + 1, IO_CHUNK)), out);
        pending = pending.subspan(used);
        // No more than the table's size is ever produced.
        if (out.size() > room) throw integrity_error(wrong_size);
        store(out);
        // Output may remain after the input is used up, so the loop ends only when both are empty,
        // or when the decoder neither consumes nor produces anything.
        if ((pending.empty() && out.empty()) || (used == 0 && out.empty())) break;
      }
    }
    if (!decoder.ended()) throw base::CompressionError("zstd frame is truncated");
  } catch (const base::CompressionError&) {
    std::throw_with_nested(integrity_error(std::string(label) + " model is corrupt"));
  }
  // A frame can end properly and still be too short for the table.
  if (produced != expected) throw integrity_error(wrong_size);
  return table;
}

// Leaves out the spare cells. Call it before rows_to_cdfs, after which the cells no longer hold
// counts.
std::uint64_t counts_sum(CountTable& table) {
  std::uint64_t total = 0;
  for (std::int64_t r = 0; r < table.rows; ++r) {
    const std::uint32_t* row = table.row(r);
    for (std::int64_t c = 0; c < table.columns; ++c) total += row[c];
  }
  return total;
}

// The cumulative table goes over the counts and into the spare cell, so it may have at most
// columns + 1 entries.
void rows_to_cdfs(CountTable& table) {
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(table.columns));
  for (std::int64_t r = 0; r < table.rows; ++r) {
    std::uint32_t* row = table.row(r);
    // The scratch copy keeps the counts apart from the row that is about to be overwritten, and is
    // reused for each row.
    std::copy(row, row + table.columns, counts.begin());
    const std::vector<std::uint32_t> cdf =
        codec_kernels::cdf_from_weights(counts_to_probabilities(counts));
    std::copy(cdf.begin(), cdf.end(), row);
  }
}

}  // namespace detail
}  // namespace vellox::private_mlx_context_reader
