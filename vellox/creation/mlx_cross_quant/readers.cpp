// The two sources of a child restore, the archive file and the residual folder, and the payload
// stream they share: stored blocks inflated under a bound one byte past the declared size, a
// withheld prefix decoded and hashed but not handed out, and the whole payload proven at its end.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

using base::Json;
using errors::FormatError;
using errors::IntegrityError;

// Where the stored bytes of one payload come from, and the check of the container at their end.
class StoredBlocks {
 public:
  virtual ~StoredBlocks() = default;
  // The next block of at most `max` bytes; empty at the end.
  virtual base::Bytes next(std::size_t max) = 0;
  // Called only from the normal end of a stream, after next has returned an empty block. A stream
  // that fails drops its blocks without closing them, so the destructor must release the source as
  // well.
  virtual void close() = 0;
};

// Reads the member's bytes straight from the container and keeps a running CRC-32 over them. That
// equals the checksum in the entry only because payload_pieces admits members of method 0, whose
// container bytes are their content.
class ZipMemberBlocks final : public StoredBlocks {
 public:
  // The offset is asked of archive_, not of the parameter, which has been moved from by then; this
  // relies on archive_ being declared before offset_.
  ZipMemberBlocks(std::shared_ptr<base::ZipReader> archive, const base::ZipEntry& entry)
      : archive_(std::move(archive)), entry_(entry), offset_(archive_->stored_data_offset(entry)) {}
  base::Bytes next(std::size_t max) override {
    // A member of 10 bytes read with max 4 gives blocks of 4, 4 and 2, then an empty one.
    const std::uint64_t left = entry_.compressed_size - done_;
    base::Bytes block(static_cast<std::size_t>(std::min<std::uint64_t>(left, max)));
    if (block.empty()) return block;
    archive_->read_container_at(offset_ + done_, block);
    crc_ = base::crc32(block, crc_);
    done_ += block.size();
    return block;
  }
  void close() override {
    // The running CRC covers the whole member only once next has returned its empty block; closing
    // earlier would compare a partial value.
    if (crc_ != entry_.crc32) throw base::ZipError(entry_.name + ": CRC-32 mismatch");
  }

 private:
  std::shared_ptr<base::ZipReader> archive_;
  base::ZipEntry entry_;
  std::uint64_t offset_;
  std::uint64_t done_ = 0;
  std::uint32_t crc_ = 0;
};

class FileBlocks final : public StoredBlocks {
 public:
  explicit FileBlocks(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Bytes next(std::size_t max) override {
    base::Bytes block(max);
    std::size_t filled = 0;
    // One read may return fewer bytes than asked, so reads repeat until the block is full. Only
    // the end of the file leaves it short, and an empty block therefore means that nothing is
    // left.
    while (filled < max) {
      const std::size_t n = base::read_some(fd_.get(), std::span(block).subspan(filled));
      if (n == 0) break;
      filled += n;
    }
    block.resize(filled);
    return block;
  }
  void close() override { fd_.reset(); }

 private:
  base::UniqueFd fd_;
};

// The stored values describe the compressed bytes in the archive or folder, the raw values the
// bytes after inflation; PayloadStream checks both pairs.
struct PayloadEntry {
  std::string path;
  std::uint64_t stored_size = 0;
  std::string stored_sha256;
  std::uint64_t raw_size = 0;
  std::string raw_sha256;
};

// The sizes are dereferenced without a test, so the manifest must already be known to hold them as
// unsigned integers.
PayloadEntry payload_entry(const Json& manifest, const std::string& identifier) {
  const Json* entry = manifest.at("payloads").find(identifier);
  if (entry == nullptr || !entry->is_object()) {
    throw IntegrityError("MLX residual payload is undeclared");
  }
  return {entry->at("path").as_string(), *entry->at("stored_size").to_uint64(),
          entry->at("stored_sha256").as_string(), *entry->at("raw_size").to_uint64(),
          entry->at("raw_sha256").as_string()};
}

// One payload stream: opened by `open` at the first request, then inflated block by block.
class PayloadStream {
 public:
  using Open = std::function<std::unique_ptr<StoredBlocks>(const PayloadEntry&)>;
  // The manifest is kept by pointer and read at the first request, so it must stay alive and in
  // place until then; afterwards the stream works from its own copy of the entry.
  PayloadStream(const Json& manifest, std::string identifier, std::uint64_t skip, Open open)
      : manifest_(&manifest),
        identifier_(std::move(identifier)),
        skip_(skip),
        open_(std::move(open)) {}

  // Loops until there is a piece to hand out: a new stored block is fetched only when the pending
  // one is used up, and a decoder step that yields nothing leads to another round. The pieces
  // handed out before the end are not yet proven, since sizes and digests are compared only in
  // end.
  std::optional<base::Bytes> next() {
    if (done_) return std::nullopt;
    try {
      if (!blocks_) start();
      while (true) {
        if (pending_.size() == pending_head_) {
          pending_ = blocks_->next(STREAM_BLOCK_SIZE);
          pending_head_ = 0;
          if (pending_.empty()) {
            end();
            return std::nullopt;
          }
          // Each stored block is hashed and counted once, on arrival, since the decoder may need
          // several steps to work through it.
          stored_hash_.update(pending_);
          stored_size_ += pending_.size();
        }
        if (std::optional<base::Bytes> piece = decode_step()) return piece;
      }
    } catch (...) {
      // After a failure later calls return nullopt, just as after a normal end, so the exception
      // is the only sign that the payload is bad.
      done_ = true;
      blocks_.reset();
      throw;
    }
  }

 private:
  void start() {
    entry_ = payload_entry(*manifest_, identifier_);
    blocks_ = open_(entry_);
  }

  // Runs the decoder once over the pending input; a piece when it produced bytes to hand out.
  std::optional<base::Bytes> decode_step() {
    // The extra byte lets an oversized payload show itself: with 100 bytes declared and 100
    // already out, room is 1, and any byte produced makes 101 and fails. It also keeps the limit
    // above zero while the decoder still has the end of its stream to read. The inner min keeps
    // the subtraction from wrapping.
    const std::uint64_t room = entry_.raw_size - std::min(entry_.raw_size, raw_size_) + 1;
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(STREAM_BLOCK_SIZE, room));
    if (raw_size_ > entry_.raw_size) throw IntegrityError("MLX residual expands beyond its bound");
    base::StreamDecode step;
    try {
      step = decoder_.decode(base::ByteView(pending_).subspan(pending_head_), limit);
    } catch (const base::CompressionError&) {
      std::throw_with_nested(IntegrityError("MLX residual payload cannot be decompressed"));
    }
    pending_head_ += step.consumed;
    if (step.output.empty()) {
      // No output is normal when the input ran out and the next block is needed. With input left
      // over, next would call the decoder again on the same bytes and could loop without end.
      if (pending_head_ != pending_.size()) {
        throw IntegrityError("MLX residual decoder made no progress");
      }
      return std::nullopt;
    }
    raw_size_ += step.output.size();
    if (raw_size_ > entry_.raw_size) throw IntegrityError("MLX residual expands beyond its bound");
    // Hashing comes before the withheld prefix is cut, because the declared digest covers the
    // whole raw payload.
    raw_hash_.update(step.output);
    std::size_t drop = 0;
    if (skip_ != 0) {
      // With skip_ at 10 and outputs of 4, 4 and 4 bytes, the drops are 4, 4 and 2, and the first
      // piece handed out has 2 bytes.
      drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, step.output.size()));
      skip_ -= drop;
    }
    // Here nullopt means that there is nothing to hand out yet, and next carries on; it does not
    // end the stream.
    if (drop == step.output.size()) return std::nullopt;
    if (drop != 0) step.output.erase(step.output.begin(), step.output.begin() + drop);
    return std::move(step.output);
  }

  void end() {
    done_ = true;
    // Taking the blocks into a local releases the source on every way out, including a throw from
    // close.
    std::unique_ptr<StoredBlocks> blocks = std::move(blocks_);
    blocks->close();
    // A skip_ still above zero means the payload was shorter than the prefix to withhold. The
    // decoder must also have seen the end of its own stream with no bytes after it, so neither a
    // cut nor an extended payload passes.
    const bool fails = skip_ != 0 || stored_size_ != entry_.stored_size ||
                       stored_hash_.finish_hex() != entry_.stored_sha256 || !decoder_.ended() ||
                       decoder_.trailing_bytes() != 0 || pending_head_ != pending_.size() ||
                       raw_size_ != entry_.raw_size || raw_hash_.finish_hex() != entry_.raw_sha256;
    if (fails) throw IntegrityError("MLX residual payload fails bounded verification");
  }

  const Json* manifest_;
  std::string identifier_;
  std::uint64_t skip_;
  Open open_;
  PayloadEntry entry_;
  std::unique_ptr<StoredBlocks> blocks_;
  base::ZlibStreamDecoder decoder_;
  base::Sha256 stored_hash_;
  base::Sha256 raw_hash_;
  std::uint64_t stored_size_ = 0;
  std::uint64_t raw_size_ = 0;
  base::Bytes pending_;
  // Index of the first pending byte the decoder has not consumed; equal to the size of pending_
  // when a new block is due.
  std::size_t pending_head_ = 0;
  bool done_ = false;
};

Pieces stream_pieces(const Json& manifest, const std::string& identifier, std::uint64_t skip,
                     PayloadStream::Open open) {
  // Copies of the returned callable share this one stream, so a piece taken through one copy is
  // gone for the others.
  auto stream = std::make_shared<PayloadStream>(manifest, identifier, skip, std::move(open));
  return [stream]() { return stream->next(); };
}

std::string relative_text(const std::filesystem::path& root, const std::filesystem::path& path) {
  return path.lexically_relative(root).generic_string();
}

// Every regular file below `root`, by its "/" path; links and special entries refused.
void walk_residual(const std::filesystem::path& root, const std::filesystem::path& folder,
                   std::set<std::string>& files) {
  for (const std::string& name : base::list_directory(folder)) {
    const std::filesystem::path entry = folder / name;
    // The status is that of the entry itself, so a link is seen as a link and never followed out
    // of the folder.
    const std::optional<base::FileStatus> status = base::lstat_path(entry);
    // An entry that vanished since the listing is passed over; if it was declared, the
    // constructor's comparison of sets still misses it.
    if (!status) continue;
    if (status->is_symlink()) throw FormatError("MLX residual directory contains a symbolic link");
    if (status->is_regular()) {
      files.insert(relative_text(root, entry));
    } else if (status->is_directory()) {
      walk_residual(root, entry, files);
    } else {
      throw FormatError("MLX residual directory contains an unsafe entry");
    }
  }
}

}  // namespace

// Failures to open the ZIP and to read its manifest both surface as a VelloxError naming the path,
// with the cause nested; exceptions of other types pass unchanged.
ArchiveReader::ArchiveReader(const std::filesystem::path& path) : path_(path) {
  const std::string message = "cannot open MLX cross-quant archive: " + path.string();
  try {
    archive_ = std::make_shared<base::ZipReader>(path);
  } catch (const std::system_error&) {
    std::throw_with_nested(errors::VelloxError(message));
  } catch (const base::ZipError&) {
    std::throw_with_nested(errors::VelloxError(message));
  }
  try {
    manifest_ = read_archive_manifest(*archive_);
  } catch (const std::system_error&) {
    std::throw_with_nested(errors::VelloxError(message));
  } catch (const base::ZipError&) {
    std::throw_with_nested(errors::VelloxError(message));
  }
}

Pieces ArchiveReader::payload_pieces(const std::string& identifier, std::uint64_t skip) const {
  // The copied pointer keeps the ZIP open for as long as the stream lives, but the stream still
  // refers to manifest_, so this reader must outlive the first request.
  std::shared_ptr<base::ZipReader> archive = archive_;
  return stream_pieces(manifest_, identifier, skip,
                       [archive](const PayloadEntry& entry) -> std::unique_ptr<StoredBlocks> {
                         const base::ZipEntry* member = archive->find(entry.path);
                         // Method 0 is a ZIP member without compression: the payload carries its
                         // own zlib stream, and ZipMemberBlocks hands the container bytes on as
                         // they are.
                         if (member == nullptr || member->method != 0 ||
                             member->uncompressed_size != entry.stored_size) {
                           throw IntegrityError("MLX residual ZIP entry metadata changed");
                         }
                         return std::make_unique<ZipMemberBlocks>(archive, *member);
                       });
}

ResidualDirectoryReader::ResidualDirectoryReader(const std::filesystem::path& root) : path_(root) {
  const std::optional<base::FileStatus> status = base::lstat_path(root);
  if (!status || !status->is_directory()) {
    throw errors::VelloxError("MLX residual directory is unsafe");
  }
  const std::filesystem::path manifest_path = root / MANIFEST_NAME;
  const std::optional<base::FileStatus> manifest_status = base::lstat_path(manifest_path);
  if (!manifest_status || !manifest_status->is_regular() ||
      manifest_status->size > format::MAX_MANIFEST_SIZE) {
    throw FormatError("MLX residual manifest is missing or unsafe");
  }
  Json parsed;
  try {
    // The read is bounded again although the size was checked above, because the file may have
    // grown in between.
    std::optional<base::Bytes> bytes =
        base::read_file_bounded(manifest_path, format::MAX_MANIFEST_SIZE);
    if (!bytes) throw FormatError("MLX residual manifest is missing or unsafe");
    parsed = parse_json_strict(base::as_chars(*bytes));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(FormatError("MLX residual manifest is invalid"));
  } catch (const std::system_error&) {
    std::throw_with_nested(FormatError("MLX residual manifest is invalid"));
  }
  manifest_ = validate_cross_quant_manifest(parsed);
  // The manifest lists only payloads, yet the walk finds the manifest file too, so its name has to
  // be added.
  std::set<std::string> expected{std::string(MANIFEST_NAME)};
  for (const base::JsonMember& member : manifest_.at("payloads").as_object()) {
    expected.insert(member.value.at("path").as_string());
  }
  std::set<std::string> actual;
  walk_residual(root, root, actual);
  // Equality works both ways: a declared file that is missing fails here just as an extra one
  // does. Only names are compared; sizes wait until a payload is opened and contents until its
  // stream ends.
  if (actual != expected) throw FormatError("MLX residual directory contains undeclared entries");
}

Pieces ResidualDirectoryReader::payload_pieces(const std::string& identifier,
                                               std::uint64_t skip) const {
  const std::filesystem::path root = path_;
  return stream_pieces(
      manifest_, identifier, skip,
      [root](const PayloadEntry& entry) -> std::unique_ptr<StoredBlocks> {
        const std::filesystem::path file = member_path(root, entry.path);
        base::ReadableFile opened;
        try {
          opened = base::open_regular_file(file, base::Links::Refuse);
        } catch (const std::system_error& error) {
          // ELOOP is what opening a symbolic link gives when links are refused, so a file swapped
          // for a link counts as changed content; other system errors keep their type.
          if (error.code().value() != ELOOP) throw;
          throw IntegrityError("MLX residual payload metadata changed");
        }
        if (!opened.status.is_regular() || opened.status.size != entry.stored_size) {
          throw IntegrityError("MLX residual payload metadata changed");
        }
        return std::make_unique<FileBlocks>(std::move(opened.fd));
      });
}

// Gives exactly `length` bytes, joined across pieces where needed, or throws; a length of zero
// returns at once without asking for a piece.
base::Bytes DecodedPieces::read_exact(std::uint64_t length) {
  base::Bytes out;
  while (out.size() < length) {
    if (head_ == piece_.size()) {
      std::optional<base::Bytes> piece = finished_ ? std::nullopt : pieces_();
      if (!piece) {
        finished_ = true;
        throw IntegrityError("MLX residual payload is truncated");
      }
      piece_ = std::move(*piece);
      head_ = 0;
      if (out.empty() && piece_.size() == length) {
        // A read of exactly one piece takes it as it is.
        out = std::move(piece_);
        // A moved-from vector has no guaranteed content; clearing it makes its size match head_ at
        // 0, which marks the piece as used up.
        piece_.clear();
        return out;
      }
      // Back to the loop's test, since the new piece may itself be empty.
      continue;
    }
    if (out.empty()) {
      // The reservation stops at 64 MiB, so a huge length taken from a header costs no more memory
      // than that before data arrives; beyond it the buffer grows as pieces come in.
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 26)));
    }
    // With 3 bytes left in the piece and 5 wanted, this takes 3 and the next round takes 2 from
    // the following piece.
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece_.size() - head_, length - out.size()));
    const auto from = piece_.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
    head_ += take;
  }
  return out;
}

void DecodedPieces::skip(std::uint64_t length) {
  while (length != 0) {
    // Going block by block keeps the discarded bytes from piling up in memory.
    length -= read_exact(std::min<std::uint64_t>(length, STREAM_BLOCK_SIZE)).size();
  }
}

// Must be called after the last read: a PayloadStream compares its digests only when asked for a
// piece past the last one, so a caller that stops at the bytes it needs has proven nothing.
void DecodedPieces::finish() {
  // Leftover bytes are noted but not reported until the source is drained, so a failed
  // verification of the payload is thrown first.
  bool left = head_ != piece_.size();
  if (!finished_) {
    while (std::optional<base::Bytes> piece = pieces_()) left = left || !piece->empty();
    finished_ = true;
  }
  if (left) throw IntegrityError("MLX residual payload has trailing decoded bytes");
}

}  // namespace vellox::mlx_cross_quant::detail
