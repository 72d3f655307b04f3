// Writing: the physical layout of a GGUF file, source hashing and range reading, the object
// store, predictor corrections, and both packers with their verified, atomic publication.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/compress.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/gguf_family/internal.hpp"
#include "vellox/models/gguf_quant.hpp"

namespace vellox::gguf_family {

using base::Json;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;

namespace detail {

namespace {

// uint64_t is a different built-in type from platform to platform, so the cast hands Json one
// fixed integer type.
base::Json u64(std::uint64_t value) { return base::Json(static_cast<unsigned long long>(value)); }

}  // namespace

// Splits a file into consecutive entries that cover it from byte 0 to file_size, with a null
// tensor for bytes no tensor claims. With file_size 100 and tensors at 32 (16 bytes) and 64 (36
// bytes), the entries are 0+32 gap, 32+16 tensor, 48+16 gap, 64+36 tensor. The tensor pointers
// lead into index.tensors, so the index must outlive the layout and stay unchanged.
std::vector<LayoutEntry> physical_layout(const gguf::GGUFIndex& index) {
  std::vector<const gguf::GGUFTensor*> tensors;
  for (const gguf::GGUFTensor& tensor : index.tensors) tensors.push_back(&tensor);
  // Equal offsets can occur when a tensor has length zero. The name breaks the tie, so the same
  // index gives the same order on each run.
  std::sort(tensors.begin(), tensors.end(), [](const auto* a, const auto* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->name < b->name;
  });
  std::vector<LayoutEntry> layout;
  std::uint64_t cursor = 0;
  bool overflow = false;
  for (const gguf::GGUFTensor* tensor : tensors) {
    // Because cursor starts at 0, the bytes ahead of the first tensor become a gap entry just like
    // padding between tensors.
    if (tensor->offset > cursor) layout.push_back({cursor, tensor->offset - cursor, nullptr});
    layout.push_back({tensor->offset, tensor->length, tensor});
    // Tested on its own because the addition that follows would wrap without a sign. The flag is
    // kept until the end, where one exception covers this and the size mismatch.
    if (tensor->length > UINT64_MAX - tensor->offset) overflow = true;
    cursor = tensor->offset + tensor->length;
  }
  if (cursor < index.file_size) layout.push_back({cursor, index.file_size - cursor, nullptr});
  // The sum equals file_size just when the entries neither overlap nor run past the end. An
  // overlap counts its bytes twice and no later entry takes them back: in a 100-byte file, tensors
  // 0+60 and 40+60 leave no gap and add up to 120.
  std::uint64_t total = 0;
  for (const LayoutEntry& entry : layout) {
    if (entry.length > UINT64_MAX - total) overflow = true;
    total += entry.length;
  }
  if (overflow || total != index.file_size) {
    throw IntegrityError("GGUF physical layout is incomplete: " + index.path.string());
  }
  return layout;
}

// Reads the file once in layout order and feeds each piece to the whole-file digest and, inside a
// tensor, to that tensor's digest too. Gap bytes enter the file digest alone. The packers use the
// tensor digests to find reusable objects and to check later reads of the same bytes.
Fingerprint layout_digests(const gguf::GGUFIndex& index, std::uint64_t chunk_size) {
  base::Sha256 file_digest;
  const base::ReadableFile file = base::open_read_only(index.path, base::Links::Follow);
  const std::vector<LayoutEntry> layout = physical_layout(index);
  const std::string path = index.path.string();
  Fingerprint result;
  // One buffer serves every entry. chunk_size must be above zero, since a request for no bytes
  // returns 0 and would be taken for the end of the file.
  base::Bytes block(static_cast<std::size_t>(chunk_size));
  std::uint64_t position = 0;
  for (const LayoutEntry& entry : layout) {
    // The file digest is right only if entries follow each other without a hole or a step back, so
    // that rule is checked before each one.
    if (position != entry.offset)
      throw IntegrityError("GGUF layout changed while hashing: " + path);
    // A zero-length tensor still gets a digest, that of empty input, so later lookups with at()
    // find every tensor of the layout.
    std::optional<base::Sha256> tensor_digest;
    if (entry.tensor != nullptr) tensor_digest.emplace();
    std::uint64_t remaining = entry.length;
    while (remaining > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_size));
      const std::size_t got = base::read_at(file.fd.get(), std::span(block.data(), want), position);
      // The layout was built from the indexed size, so reaching the end of the file early means it
      // is now shorter than when it was parsed.
      if (got == 0) throw IntegrityError("GGUF changed while hashing: " + path);
      const base::ByteView piece(block.data(), got);
      file_digest.update(piece);
      if (tensor_digest) tensor_digest->update(piece);
      remaining -= got;
      position += got;
    }
    if (tensor_digest) result.tensors[entry.tensor->name] = tensor_digest->finish_hex();
  }
  // Tries to read one byte past the last entry. The loop stops at the indexed size, so without
  // this probe appended bytes would go unnoticed and the file digest would cover a mere prefix.
  std::uint8_t extra = 0;
  if (base::read_at(file.fd.get(), std::span(&extra, 1), position) != 0) {
    throw IntegrityError("GGUF grew while hashing: " + path);
  }
  result.file_digest = file_digest.finish_hex();
  return result;
}

// Hashes a file as one piece, for auxiliary files that have no tensor layout to walk.
std::string source_sha256(const std::filesystem::path& path, std::uint64_t chunk_size) {
  return base::sha256_file(path, base::Links::Follow, static_cast<std::size_t>(chunk_size));
}

namespace {

// Hands out a byte range piece by piece. Each view points into block_ and holds until the next
// call to next(), so a caller must finish with one piece before asking for another.
class SourceRange final : public BlockSequence {
 public:
  SourceRange(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
              std::uint64_t chunk_size)
      : path_(std::move(path)), position_(offset), remaining_(length), chunk_(chunk_size) {}

  std::optional<base::ByteView> next() override {
    try {
      // The file is opened on the first call, so a sequence that is built but not yet read holds
      // no descriptor. An empty range opens it as well, which makes an unreadable path fail even
      // when there is nothing to deliver.
      if (!file_) {
        file_ = base::open_read_only(path_, base::Links::Follow).fd;
        // The buffer is no larger than the range: 200 bytes with a 1 MiB chunk allocate 200 bytes.
        // Since remaining_ only shrinks, later requests fit in it.
        block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, remaining_)));
      }
      // The descriptor is released as soon as the end is reported, not when the object is
      // destroyed.
      if (remaining_ == 0) {
        file_.reset();
        return std::nullopt;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_));
      const std::size_t got = base::read_at(file_.get(), std::span(block_.data(), want), position_);
      // A range that ends early is an error rather than a shorter sequence, because the caller has
      // already declared its length.
      if (got == 0) {
        throw IntegrityError("GGUF source changed while packing: " + path_.string());
      }
      position_ += got;
      remaining_ -= got;
      return base::ByteView(block_.data(), got);
    } catch (const std::system_error&) {
      // The system error stays attached as the nested exception, so its code is still available
      // beneath the message that names the path.
      std::throw_with_nested(VelloxError("cannot read GGUF source: " + path_.string()));
    }
  }

 private:
  std::filesystem::path path_;
  std::uint64_t position_;
  std::uint64_t remaining_;
  std::uint64_t chunk_;
  base::UniqueFd file_;
  base::Bytes block_;
};

// Yields the XOR of the child tensor's bytes with the bytes predicted from its Q8_0 parent.
// Applying the same prediction and XOR again restores the child: predicted 0x5A and actual 0x5B
// store 0x01, and 0x5A ^ 0x01 gives 0x5B. Where the prediction is right the byte is zero, and long
// runs of zeros compress well. The whole sequence is as long as the child tensor.
class PredictorCorrections final : public BlockSequence {
 public:
  PredictorCorrections(std::filesystem::path parent_path, const gguf::GGUFTensor& parent,
                       std::filesystem::path child_path, const gguf::GGUFTensor& child,
                       std::uint64_t max_float_bytes)
      : parent_path_(std::move(parent_path)),
        parent_(parent),
        child_path_(std::move(child_path)),
        child_(child),
        max_float_bytes_(max_float_bytes) {}

  std::optional<base::ByteView> next() override {
    if (!started_) start();
    // The parent drives the loop, so its end is the end of the sequence. Child bytes left at that
    // point would be missing from the corrections, hence the check. ended_ makes closing and
    // checking happen once, however often next() is called afterwards.
    if (parent_remaining_ == 0) {
      if (!ended_) {
        ended_ = true;
        child_file_.reset();
        parent_file_.reset();
        if (child_remaining_ != 0) {
          throw IntegrityError("GGUF predictor did not consume both tensors");
        }
      }
      return std::nullopt;
    }
    const std::uint64_t want = std::min(parent_remaining_, parent_batch_);
    base::Bytes parent_bytes(static_cast<std::size_t>(want));
    const std::size_t got = read(parent_file_, parent_bytes, parent_position_);
    // Prediction works on whole blocks, so a read that ends inside one cannot be used. A shorter
    // read of whole blocks is accepted, and the next call goes on from there.
    if (got == 0 || got % gguf_quant::Q8_0_TYPE_SIZE != 0) {
      throw IntegrityError("GGUF parent changed during prediction");
    }
    parent_bytes.resize(got);
    // The child's share is worked out from the parent bytes really read, which keeps both sides on
    // the same block. For 8192 blocks of Q5_0 that is 8192 * 22 = 180224 child bytes.
    const std::uint64_t blocks = got / gguf_quant::Q8_0_TYPE_SIZE;
    const std::uint64_t target_size = blocks * child_type_size_;
    base::Bytes child_bytes(static_cast<std::size_t>(target_size));
    if (read(child_file_, child_bytes, child_position_) != target_size) {
      throw IntegrityError("GGUF child changed during prediction");
    }
    // The loops below index child_bytes by the length of predicted, so the predictor has to return
    // exactly target_size bytes for these blocks.
    const base::Bytes predicted = gguf_quant::predict_q8_0(parent_bytes, child_.dtype);
    correction_.resize(predicted.size());
    for (std::size_t i = 0; i < predicted.size(); ++i) {
      correction_[i] = predicted[i] ^ child_bytes[i];
    }
    for (std::size_t i = 0; i < predicted.size(); ++i) {
      if (static_cast<std::uint8_t>(predicted[i] ^ correction_[i]) != child_bytes[i]) {
        throw IntegrityError("GGUF predictor correction is not reversible");
      }
    }
    parent_position_ += got;
    parent_remaining_ -= got;
    child_position_ += target_size;
    // Held at zero because an unsigned subtraction below zero would wrap to a huge remainder.
    child_remaining_ = child_remaining_ >= target_size ? child_remaining_ - target_size : 0;
    // The view refers to correction_, which the next call overwrites.
    return base::ByteView(correction_);
  }

 private:
  // Checks the pair and sets up the counters before opening either file, so an unsupported pair
  // fails without any I/O. The checks on type and shape match those in predictable(), which
  // decides whether a tensor comes here at all.
  void start() {
    started_ = true;
    if (parent_.dtype != "Q8_0" || (child_.dtype != "Q5_0" && child_.dtype != "Q5_1")) {
      throw FormatError("GGUF correction requested for an unsupported predictor pair");
    }
    if (parent_.shape != child_.shape) {
      throw FormatError("GGUF correction tensors have different shapes");
    }
    // Ensures that the predicted size equals the child's length. The packers rely on this when
    // they pass tensor.length as the expected size of the correction object.
    if (static_cast<std::uint64_t>(gguf_quant::predicted_size(
            static_cast<std::int64_t>(parent_.length), child_.dtype)) != child_.length) {
      throw FormatError("GGUF correction tensor sizes are incompatible");
    }
    // Turns the memory budget into whole blocks: 1048576 / 128 gives 8192 blocks per batch. The
    // lower bound of one matters for budgets under 128, where the division gives 0 and no progress
    // could be made.
    const std::uint64_t blocks_per_batch = std::max<std::uint64_t>(1, max_float_bytes_ / 128);
    // A batch is a multiple of the parent block size, so full batches never split a block.
    parent_batch_ = blocks_per_batch * gguf_quant::Q8_0_TYPE_SIZE;
    child_type_size_ = child_.dtype == "Q5_0" ? 22 : 24;
    parent_remaining_ = parent_.length;
    child_remaining_ = child_.length;
    parent_position_ = parent_.offset;
    child_position_ = child_.offset;
    try {
      parent_file_ = base::open_read_only(parent_path_, base::Links::Follow).fd;
      child_file_ = base::open_read_only(child_path_, base::Links::Follow).fd;
    } catch (const std::system_error&) {
      std::throw_with_nested(VelloxError("cannot read GGUF predictor inputs"));
    }
  }

  // Asks for out.size() bytes and returns how many arrived. A short read is not an error here;
  // next() judges the count by its own rules for parent and child.
  static std::size_t read(const base::UniqueFd& file, base::Bytes& out, std::uint64_t offset) {
    try {
      return base::read_at(file.get(), out, offset);
    } catch (const std::system_error&) {
      std::throw_with_nested(VelloxError("cannot read GGUF predictor inputs"));
    }
  }

  std::filesystem::path parent_path_;
  gguf::GGUFTensor parent_;
  std::filesystem::path child_path_;
  gguf::GGUFTensor child_;
  std::uint64_t max_float_bytes_;
  bool started_ = false;
  bool ended_ = false;
  std::uint64_t parent_batch_ = 0;
  std::uint64_t child_type_size_ = 0;
  std::uint64_t parent_remaining_ = 0;
  std::uint64_t child_remaining_ = 0;
  std::uint64_t parent_position_ = 0;
  std::uint64_t child_position_ = 0;
  base::UniqueFd parent_file_;
  base::UniqueFd child_file_;
  base::Bytes correction_;
};

}  // namespace

// Building the sequence does not touch the file: the path is copied, and opening errors appear at
// the first next().
std::unique_ptr<BlockSequence> iter_source_range(const std::filesystem::path& path,
                                                 std::uint64_t offset, std::uint64_t length,
                                                 std::uint64_t chunk_size) {
  return std::make_unique<SourceRange>(path, offset, length, chunk_size);
}

// Paths and tensor descriptions are copied, so the sequence does not depend on the caller's index.
// An unsupported pair is reported at the first next(), not here.
std::unique_ptr<BlockSequence> iter_predictor_corrections(const std::filesystem::path& parent_path,
                                                          const gguf::GGUFTensor& parent,
                                                          const std::filesystem::path& child_path,
                                                          const gguf::GGUFTensor& child,
                                                          std::uint64_t max_float_bytes) {
  return std::make_unique<PredictorCorrections>(parent_path, parent, child_path, child,
                                                max_float_bytes);
}

// Drains the sequence into a compressed temporary file while hashing the raw bytes, then copies
// the result into the archive under that hash and returns it. The detour is needed because the
// member name comes from the digest and the archive wants the stored size up front, and neither is
// known until the last byte is in. Content that is already stored adds nothing to the archive, and
// the known digest is returned.
std::string ObjectStore::add(BlockSequence& chunks, std::uint64_t expected_size,
                             const std::optional<std::string>& expected_digest) {
  base::TempFile temporary = base::create_temp_file(temporary_directory_, "gguf-object", ".zlib");
  // Deletes the temporary file on each way out, including the early return for a duplicate. It
  // holds a reference to the path, so it has to be declared after temporary and is destroyed
  // before it. An exception leaving the destructor during unwinding would end the program, hence
  // the catch-all.
  struct Remove {
    const std::filesystem::path& path;
    ~Remove() {
      try {
        base::remove_file(path);
      } catch (...) {
        // Already gone or unremovable: the object's outcome does not depend on it.
      }
    }
  } remove{temporary.path};

  base::Sha256 digest;
  std::uint64_t raw = 0;
  const int fd = temporary.fd.get();
  // The sink captures the plain descriptor number, so temporary.fd must stay open until finish()
  // has written the last compressed bytes.
  base::ZlibStreamCompressor compressor(compression_level_,
                                        [fd](base::ByteView piece) { base::write_all(fd, piece); });
  while (const std::optional<base::ByteView> block = chunks.next()) {
    if (block->empty()) continue;
    raw += block->size();
    // Checked before the piece is hashed or written, so a source that keeps growing stops here
    // instead of filling the disk.
    if (raw > expected_size) throw IntegrityError("GGUF object source exceeded its declared size");
    digest.update(*block);
    compressor.write(*block);
  }
  // Writes out what the compressor still holds. Closing the file first would lose the tail of the
  // stream.
  compressor.finish();
  // Not synced: the object is copied into the archive at once, and the archive is synced whole.
  temporary.fd.close();
  const std::string hex = digest.finish_hex();
  // The loop catches a source that is too long; this catches one that is too short.
  if (raw != expected_size) {
    throw IntegrityError("GGUF object source did not reach its declared size");
  }
  // Callers pass the digest from their earlier hashing pass. A mismatch means the bytes changed
  // between the two reads even though the size is the same.
  if (expected_digest && *expected_digest != hex) {
    throw IntegrityError("GGUF source digest changed while packing");
  }
  // Equal digests stand for equal content, so the fresh temporary file is dropped and the existing
  // object serves both. The size comparison guards that assumption.
  if (const Json* known = objects_.find(hex)) {
    if (*known->at("raw_size").to_uint64() != raw) {
      throw IntegrityError("content-addressed GGUF object size collision");
    }
    return hex;
  }
  // The name must still be the plain file just written, so a symbolic link in its place is
  // refused.
  const base::ReadableFile compressed = base::open_read_only(temporary.path, base::Links::Refuse);
  const std::uint64_t stored = compressed.status.size;
  archive_.begin(format::zip_info(object_member_name(hex)), stored);
  // Small objects get a buffer of their own size, larger ones share the default chunk: 300 stored
  // bytes allocate 300.
  base::Bytes block(static_cast<std::size_t>(std::min<std::uint64_t>(DEFAULT_IO_CHUNK, stored)));
  std::uint64_t copied = 0;
  while (copied < stored) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(stored - copied, block.size()));
    const std::size_t got =
        base::read_at(compressed.fd.get(), std::span(block.data(), want), copied);
    // The member was opened with a fixed size, so running out of bytes early cannot be passed
    // over.
    if (got == 0) base::throw_system_error(EIO, "object file shrank", temporary.path);
    archive_.write(base::ByteView(block.data(), got));
    copied += got;
  }
  archive_.end();
  // The entry is added after the archive member is complete, so a failed copy leaves no record of
  // an object. These records become the manifest's object table, and raw_size is what later
  // duplicates are compared with.
  base::JsonObject metadata;
  metadata.insert_or_assign("codec", Json("zlib"));
  metadata.insert_or_assign("level", Json(compression_level_));
  metadata.insert_or_assign("raw_size", u64(raw));
  metadata.insert_or_assign("stored_size", u64(stored));
  objects_.insert_or_assign(hex, Json(std::move(metadata)));
  return hex;
}

}  // namespace detail

namespace {

using detail::Fingerprint;
using detail::LayoutEntry;
using detail::ObjectStore;
using Clock = std::chrono::steady_clock;

Json u64(std::uint64_t value) { return Json(static_cast<unsigned long long>(value)); }

// If the home directory cannot be expanded, the path is used as given and any failure is left to
// the code that opens it.
std::filesystem::path expand(const std::filesystem::path& path) {
  const std::optional<std::filesystem::path> expanded = base::expand_user(path);
  return expanded ? *expanded : path;
}

// Returns size and modification time as a pair for comparing before and after packing. A missing
// path gives {UINT64_MAX, -1}, which differs from an ordinary file's values, so a source that
// disappears counts as changed.
std::pair<std::uint64_t, std::int64_t> stat_source(const std::filesystem::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) return {UINT64_MAX, -1};
  return {status->size, status->modification_ns};
}

// Both packers call this before creating the output folder or reading a GGUF file. The bounds are
// inclusive: level 9 and a chunk of 65536 pass, level 0 and a chunk of 65535 do not.
void check_pack_options(const PackOptions& options) {
  if (options.compression_level < 1 || options.compression_level > 9) {
    throw VelloxError("GGUF family zlib level must be between 1 and 9");
  }
  if (options.io_chunk_size < 65536) {
    throw VelloxError("GGUF family I/O chunk must be at least 64 KiB");
  }
  if (options.max_float_bytes < 1048576) {
    throw VelloxError("GGUF predictor memory budget must be at least 1 MiB");
  }
}

// The temporary archive beside the output: written, verified, renamed into place and synced with
// its folder; removed on every other way out.
class Publication {
 public:
  explicit Publication(const std::filesystem::path& output) : output_(output) {
    // The temporary file is created in the output's own folder, which keeps the later rename
    // within one file system. The descriptor is closed because the archive writer opens the file
    // by its path.
    base::TempFile file =
        base::create_temp_file(output.parent_path(), output.filename().string(), ".tmp");
    path_ = file.path;
    file.fd.close();
  }
  ~Publication() {
    if (!published_) {
      try {
        base::remove_file(path_);
      } catch (...) {
        // The failure that brought us here is the one to report.
      }
    }
  }
  const std::filesystem::path& path() const { return path_; }
  // published_ is set directly after the rename: from then on path_ no longer exists, and a
  // failure in the folder sync must not send the destructor after it. The sync makes the new
  // directory entry durable.
  void publish() {
    base::rename_path(path_, output_);
    published_ = true;
    base::sync_directory(output_.parent_path());
  }

 private:
  std::filesystem::path output_;
  std::filesystem::path path_;
  bool published_ = false;
};

// Validates before writing, so a manifest that breaks the format stops the packer while the output
// name is still untouched. It also finishes the archive, so every object has to be added before
// this call.
void write_manifest(base::ZipWriter& archive, const Json& manifest) {
  validate_manifest(manifest);
  const std::string text = format::canonical_json(manifest);
  archive.add(format::zip_info(std::string(MANIFEST_NAME), 0644),
              base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  archive.finish();
}

// Fills in the fields both formats share; the packers add members, objects and totals. The
// predictor block is present even when no tensor ends up predicted.
Json base_manifest(std::int64_t version, const std::string& parent_label) {
  base::JsonObject manifest;
  manifest.insert_or_assign("format", Json(FORMAT_NAME));
  manifest.insert_or_assign("version", Json(static_cast<long long>(version)));
  manifest.insert_or_assign("parent", Json(parent_label));
  manifest.insert_or_assign("predictor", detail::predictor_block());
  return Json(std::move(manifest));
}

// Meant to run after publication, since archive_bytes is read from the file under its final name.
Json summary(const std::filesystem::path& output, const Json& totals, Clock::time_point start) {
  base::JsonObject out;
  out.insert_or_assign("archive", Json(output.string()));
  for (const base::JsonMember& total : totals.as_object()) {
    out.insert_or_assign(total.key, total.value);
  }
  const std::optional<base::FileStatus> status = base::lstat_path(output);
  const std::uint64_t archive_bytes = status ? status->size : 0;
  // The floor of 1 avoids a division by zero. With 1000 raw bytes, an archive of 400 gives a
  // saving of 0.6 and one of 1200 gives -0.2, so the fraction can be negative.
  const double raw =
      static_cast<double>(std::max<std::uint64_t>(*totals.at("raw_family_bytes").to_uint64(), 1));
  out.insert_or_assign("archive_bytes", u64(archive_bytes));
  out.insert_or_assign("saving_vs_raw_fraction",
                       Json(1.0 - static_cast<double>(archive_bytes) / raw));
  out.insert_or_assign("seconds",
                       Json(std::chrono::duration<double>(Clock::now() - start).count()));
  // Nothing is checked here. The value holds because both packers call this after
  // verify_gguf_family has returned.
  out.insert_or_assign("verified", Json(true));
  return Json(std::move(out));
}

// Gathers statistics from finished component entries, so the figures describe what the manifest
// really says. Sources such as "parent" and "framing" have no counter of their own. referenced is
// a set, so a digest used by ten components counts once.
struct ComponentCounts {
  std::uint64_t exact_reuse = 0;
  std::uint64_t exact_reuse_files = 0;
  std::uint64_t predicted = 0;
  std::uint64_t fallback = 0;
  std::set<std::string> referenced;

  void count(const Json& component) {
    const Json* source = detail::field(component, "source");
    const auto is = [&](std::string_view text) {
      return source != nullptr && source->is_string() && source->as_string_view() == text;
    };
    if (is("exact-reuse")) ++exact_reuse;
    if (is("exact-reuse-file")) ++exact_reuse_files;
    if (is("fallback")) ++fallback;
    // Predicted components carry no source field, so they are recognised by their transform.
    if (component.at("transform").as_string_view() == PREDICTOR) ++predicted;
    // A component names either an object or a correction. The base_object of a prediction is not
    // added, because it is counted with the parent component that owns it.
    if (const Json* object = detail::field(component, "object")) {
      referenced.insert(object->as_string());
    } else if (const Json* correction = detail::field(component, "correction")) {
      referenced.insert(correction->as_string());
    }
  }
};

// Marks a component as stored directly. The source records how the object was obtained and feeds
// the counters in ComponentCounts.
void add_object_fields(Json& component, const std::string& digest, std::string_view source) {
  component["transform"] = Json("object");
  component["object"] = Json(digest);
  component["source"] = Json(source);
}

// Records both halves needed to rebuild the tensor: the parent object to predict from and the
// correction to apply on top.
void add_predictor_fields(Json& component, const std::string& parent_label,
                          const std::string& base_tensor, const Json& base_object,
                          const std::string& correction) {
  component["transform"] = Json(PREDICTOR);
  component["base_member"] = Json(parent_label);
  component["base_tensor"] = Json(base_tensor);
  component["base_object"] = base_object;
  component["correction"] = Json(correction);
}

// Decides between prediction and plain storage. It must not admit a pair that
// PredictorCorrections::start rejects: that would raise a FormatError and abort the pack instead
// of falling back to storing the tensor.
bool predictable(const gguf::GGUFTensor& parent, const gguf::GGUFTensor& child) {
  return parent.dtype == "Q8_0" && (child.dtype == "Q5_0" || child.dtype == "Q5_1") &&
         parent.shape == child.shape;
}

}  // namespace

// Packs single-file members in fixed phases: check the arguments, parse and hash the sources,
// store the parent, store the others against it, confirm the sources are unchanged, write the
// manifest, verify, publish. A failure before the last phase leaves an existing output as it was.
Json pack_gguf_family(const std::vector<std::pair<std::string, std::filesystem::path>>& members,
                      const std::filesystem::path& output, const std::string& parent_label,
                      PackOptions options) {
  const Clock::time_point start = Clock::now();
  std::vector<std::pair<std::string, std::filesystem::path>> declared;
  for (const auto& [label, path] : members) declared.emplace_back(label, expand(path));
  if (declared.empty() || declared.size() > MAX_MEMBERS) {
    throw VelloxError("GGUF family requires between 1 and 10000 members");
  }
  std::unordered_set<std::string> labels;
  for (const auto& [label, path] : declared) {
    // insert() reports false for a label already seen, so one test covers both bad and repeated
    // names.
    if (!is_label(label) || !labels.insert(label).second) {
      throw VelloxError("GGUF family labels must be unique and filesystem-safe");
    }
  }
  if (labels.count(parent_label) == 0) {
    throw VelloxError("unknown GGUF family parent: " + parent_label);
  }
  check_pack_options(options);
  const std::filesystem::path target = detail::resolve_path(output);
  base::make_directories(target.parent_path());
  // Refused before the sources are parsed and hashed, which is the slow part for large files.
  if (!options.overwrite && base::lstat_path(target)) {
    throw VelloxError("output already exists: " + target.string());
  }

  // References and tensor pointers into these indexes are kept for the rest of the function. Map
  // nodes do not move, and nothing is erased, so they stay valid.
  std::map<std::string, gguf::GGUFIndex> indexes;
  for (const auto& [label, path] : declared) indexes.emplace(label, gguf::parse_gguf(path));
  // Hashing comes before packing so that a tensor can be looked up among the stored objects
  // without reading it again.
  std::map<std::string, Fingerprint> fingerprints;
  for (const auto& [label, path] : declared) {
    fingerprints.emplace(label, detail::layout_digests(indexes.at(label), options.io_chunk_size));
  }
  // Taken before any object is stored and compared again once they all are. This also covers
  // framing bytes, which are packed without an expected digest.
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> source_stats;
  for (const auto& [label, path] : declared) {
    source_stats.emplace(label, stat_source(indexes.at(label).path));
  }

  // The order of these three matters. They are destroyed in reverse, so the store and the archive
  // writer are gone before Publication removes an unpublished file.
  Publication publication(target);
  base::ZipWriter archive(publication.path());
  ObjectStore store(archive, target.parent_path(), options.compression_level);
  const gguf::GGUFIndex& parent = indexes.at(parent_label);
  base::JsonArray serialized_members;
  ComponentCounts counts;

  std::unordered_map<std::string, Json> parent_components_by_tensor;
  {
    base::JsonArray components;
    const Fingerprint& fingerprint = fingerprints.at(parent_label);
    // The parent goes in completely before any other member, because exact reuse and prediction
    // both refer to objects that must already exist.
    for (const LayoutEntry& entry : detail::physical_layout(parent)) {
      Json component = detail::component_entry(entry.offset, entry.length, entry.tensor);
      std::optional<std::string> expected;
      // Gaps have no digest of their own in the fingerprint, so they are stored with the size
      // check alone.
      if (entry.tensor != nullptr) expected = fingerprint.tensors.at(entry.tensor->name);
      auto range =
          detail::iter_source_range(parent.path, entry.offset, entry.length, options.io_chunk_size);
      const std::string digest = store.add(*range, entry.length, expected);
      add_object_fields(component, digest, "parent");
      // The copy kept for later predictions has to be made here, before the component is moved
      // into the list.
      if (entry.tensor != nullptr) parent_components_by_tensor[entry.tensor->name] = component;
      counts.count(component);
      components.push_back(std::move(component));
    }
    serialized_members.push_back(
        detail::member_entry(parent_label, parent, fingerprint.file_digest, std::move(components)));
  }

  for (const auto& [label, path] : declared) {
    if (label == parent_label) continue;
    const gguf::GGUFIndex& child = indexes.at(label);
    const Fingerprint& fingerprint = fingerprints.at(label);
    // The keys are views of names held by the parent index, which outlives this map.
    std::unordered_map<std::string_view, const gguf::GGUFTensor*> parent_tensors;
    for (const gguf::GGUFTensor& tensor : parent.tensors) parent_tensors[tensor.name] = &tensor;
    base::JsonArray components;
    for (const LayoutEntry& entry : detail::physical_layout(child)) {
      Json component = detail::component_entry(entry.offset, entry.length, entry.tensor);
      if (entry.tensor == nullptr) {
        auto range = detail::iter_source_range(child.path, entry.offset, entry.length,
                                               options.io_chunk_size);
        add_object_fields(component, store.add(*range, entry.length), "framing");
      } else {
        const gguf::GGUFTensor& tensor = *entry.tensor;
        const std::string& tensor_digest = fingerprint.tensors.at(tensor.name);
        const auto parent_tensor = parent_tensors.find(tensor.name);
        const auto parent_component = parent_components_by_tensor.find(tensor.name);
        // The lookup goes by content and not by name, so a renamed tensor matches too, as does one
        // first stored by an earlier child. It comes first because a match needs no reading or
        // compression at all.
        if (store.objects().contains(tensor_digest)) {
          // Prediction requires both files to be little-endian, a parent tensor of the same name
          // and a supported pair of types. If one condition fails, the tensor is stored whole.
          add_object_fields(component, tensor_digest, "exact-reuse");
        } else if (child.endian == "little" && parent.endian == "little" &&
                   parent_tensor != parent_tensors.end() &&
                   parent_component != parent_components_by_tensor.end() &&
                   predictable(*parent_tensor->second, tensor)) {
          auto corrections = detail::iter_predictor_corrections(
              parent.path, *parent_tensor->second, child.path, tensor, options.max_float_bytes);
          // No expected digest is passed: the fingerprint describes the child's own bytes, while
          // this object holds the XOR stream.
          const std::string correction = store.add(*corrections, tensor.length);
          add_predictor_fields(component, parent_label, parent_tensor->second->name,
                               parent_component->second.at("object"), correction);
        } else {
          auto range = detail::iter_source_range(child.path, tensor.offset, tensor.length,
                                                 options.io_chunk_size);
          add_object_fields(component, store.add(*range, tensor.length, tensor_digest), "fallback");
        }
      }
      counts.count(component);
      components.push_back(std::move(component));
    }
    serialized_members.push_back(
        detail::member_entry(label, child, fingerprint.file_digest, std::move(components)));
  }

  // Done before the manifest is written, so a source whose size or time moved stops the pack while
  // the output name is untouched.
  for (const auto& [label, path] : declared) {
    const gguf::GGUFIndex& index = indexes.at(label);
    if (stat_source(index.path) != source_stats.at(label)) {
      throw IntegrityError("GGUF source changed while packing: " + index.path.string());
    }
  }

  // raw_family adds up the input files, while object_raw counts each distinct object once and
  // includes corrections. If two 1000-byte members share one 600-byte tensor and nothing else, the
  // sums are 2000 and 1400.
  std::uint64_t raw_family = 0;
  for (const Json& member : serialized_members) raw_family += *member.at("size").to_uint64();
  std::uint64_t object_raw = 0;
  std::uint64_t stored_payload = 0;
  for (const base::JsonMember& object : store.objects()) {
    object_raw += *object.value.at("raw_size").to_uint64();
    stored_payload += *object.value.at("stored_size").to_uint64();
  }
  base::JsonObject totals;
  totals.insert_or_assign("members", u64(serialized_members.size()));
  totals.insert_or_assign("raw_family_bytes", u64(raw_family));
  totals.insert_or_assign("unique_objects", u64(store.objects().size()));
  totals.insert_or_assign("object_raw_bytes", u64(object_raw));
  totals.insert_or_assign("stored_payload_bytes", u64(stored_payload));
  totals.insert_or_assign("referenced_objects", u64(counts.referenced.size()));
  totals.insert_or_assign("exact_reuse_tensors", u64(counts.exact_reuse));
  totals.insert_or_assign("predicted_tensors", u64(counts.predicted));
  totals.insert_or_assign("fallback_tensors", u64(counts.fallback));
  Json manifest = base_manifest(FORMAT_VERSION, parent_label);
  manifest["members"] = Json(std::move(serialized_members));
  manifest["objects"] = Json(store.objects());
  // Copied here because the same totals are moved into the summary at the end.
  manifest["totals"] = Json(totals);
  write_manifest(archive, manifest);

  // Verification works on the finished file under its temporary name, so an archive that fails by
  // throwing never takes over the output path.
  verify_gguf_family(publication.path());
  publication.publish();
  return summary(target, Json(std::move(totals)), start);
}

// Follows the same phases as pack_gguf_family, for members made of several GGUF files plus
// auxiliaries. Parent tensors are matched by name across the parent's files, so a child may split
// its tensors over shards differently and still be predicted.
Json pack_gguf_bundle_family(const std::vector<BundleMember>& members,
                             const std::filesystem::path& output, const std::string& parent_label,
                             const std::vector<BundleMember>& auxiliaries, PackOptions options) {
  const Clock::time_point start = Clock::now();
  struct Declared {
    std::string label;
    // The two vectors run in parallel: linked[i] belongs to paths[i], so they must be filled and
    // ordered together.
    std::vector<std::filesystem::path> paths;  // resolved, by file name
    std::vector<bool> linked;                  // given as a symbolic link
  };
  const auto declare = [](const BundleMember& member) {
    Declared out{member.label, {}, {}};
    std::vector<std::pair<std::filesystem::path, bool>> paths;
    for (const std::filesystem::path& path : member.paths) {
      const std::filesystem::path expanded = expand(path);
      // The link status is taken from the path as given. real_path follows links, so afterwards
      // there would be no trace of one.
      const std::optional<base::FileStatus> status = base::lstat_path(expanded);
      paths.emplace_back(base::real_path(expanded), status && status->is_symlink());
    }
    // Sorting by file name makes the packing order independent of the order given; equal names
    // keep theirs until the duplicate check rejects them.
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
      return a.first.filename().string() < b.first.filename().string();
    });
    for (auto& [path, linked] : paths) {
      out.paths.push_back(path);
      out.linked.push_back(linked);
    }
    return out;
  };
  std::vector<Declared> declared;
  for (const BundleMember& member : members) declared.push_back(declare(member));
  std::map<std::string, Declared> auxiliary;
  for (const BundleMember& group : auxiliaries) auxiliary[group.label] = declare(group);

  if (declared.empty() || declared.size() > MAX_MEMBERS) {
    throw VelloxError("GGUF bundle family requires between 1 and 10000 members");
  }
  std::unordered_set<std::string> labels;
  for (const Declared& member : declared) {
    if (!is_label(member.label) || !labels.insert(member.label).second) {
      throw VelloxError("GGUF bundle labels must be unique and filesystem-safe");
    }
  }
  // An auxiliary group must belong to a declared member. Without this check its files would be
  // left out of the archive without notice, since they are reached through the member's label.
  for (const auto& [label, group] : auxiliary) {
    if (labels.count(label) == 0) {
      throw VelloxError("GGUF bundle labels must be unique and filesystem-safe");
    }
  }
  if (labels.count(parent_label) == 0) {
    throw VelloxError("unknown GGUF bundle family parent: " + parent_label);
  }
  std::uint64_t file_count = 0;
  for (const Declared& member : declared) {
    if (member.paths.empty()) {
      throw VelloxError("every GGUF bundle member requires at least one GGUF file");
    }
    file_count += member.paths.size();
    if (const auto found = auxiliary.find(member.label); found != auxiliary.end()) {
      file_count += found->second.paths.size();
    }
  }
  if (file_count > MAX_BUNDLE_FILES)
    throw VelloxError("GGUF bundle family contains too many files");
  for (const Declared& member : declared) {
    const Declared* aux = auxiliary.count(member.label) ? &auxiliary.at(member.label) : nullptr;
    // One set of names serves both groups, so an auxiliary file cannot share its name with a GGUF
    // file of the same member. Different members may repeat names.
    std::set<std::string> names;
    bool bad = false;
    const auto check = [&](const Declared& group, bool gguf_files) {
      for (std::size_t i = 0; i < group.paths.size(); ++i) {
        const std::filesystem::path& path = group.paths[i];
        const std::optional<base::FileStatus> status = base::lstat_path(path);
        // The tests short-circuit, so status is read only when it exists. The extension is
        // compared in lower case, so "model.GGUF" passes; auxiliary files may have any extension.
        if (!names.insert(path.filename().string()).second || group.linked[i] || !status ||
            !status->is_regular() ||
            (gguf_files && base::ascii_lower(path.extension().string()) != ".gguf")) {
          bad = true;
        }
      }
    };
    check(member, true);
    if (aux != nullptr) check(*aux, false);
    if (bad) {
      throw VelloxError("GGUF bundle member '" + member.label +
                        "' has unsafe, repeated or invalid files");
    }
  }
  check_pack_options(options);
  const std::filesystem::path target = detail::resolve_path(output);
  base::make_directories(target.parent_path());
  if (!options.overwrite && base::lstat_path(target)) {
    throw VelloxError("output already exists: " + target.string());
  }

  // Keyed by label and path together, so two members may list the same file and each finds its own
  // entry.
  std::map<std::pair<std::string, std::string>, gguf::GGUFIndex> indexes;
  for (const Declared& member : declared) {
    for (const std::filesystem::path& path : member.paths) {
      indexes.emplace(std::make_pair(member.label, path.string()), gguf::parse_gguf(path));
    }
  }
  // Tensor names must be unique within a member because the parent tables below are keyed by name
  // alone. A repeat would overwrite the first entry and prediction would use the wrong base.
  for (const Declared& member : declared) {
    std::unordered_set<std::string> names;
    for (const std::filesystem::path& path : member.paths) {
      for (const gguf::GGUFTensor& tensor : indexes.at({member.label, path.string()}).tensors) {
        if (!names.insert(tensor.name).second) {
          throw VelloxError("GGUF bundle member '" + member.label +
                            "' repeats tensor names across shards");
        }
      }
    }
  }
  std::map<std::pair<std::string, std::string>, Fingerprint> fingerprints;
  for (const Declared& member : declared) {
    for (const std::filesystem::path& path : member.paths) {
      const auto key = std::make_pair(member.label, path.string());
      fingerprints.emplace(key, detail::layout_digests(indexes.at(key), options.io_chunk_size));
    }
  }
  // Keyed by path alone: a file listed by two members is recorded once, and emplace keeps the
  // first reading.
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> source_stats;
  for (const Declared& member : declared) {
    for (const std::filesystem::path& path : member.paths) {
      source_stats.emplace(path.string(), stat_source(path));
    }
    if (auxiliary.count(member.label)) {
      for (const std::filesystem::path& path : auxiliary.at(member.label).paths) {
        source_stats.emplace(path.string(), stat_source(path));
      }
    }
  }

  Publication publication(target);
  base::ZipWriter archive(publication.path());
  ObjectStore store(archive, target.parent_path(), options.compression_level);
  // Holds the file as well as the tensor, since the parent's tensors are spread over several
  // files, each with its own byte order. The pointer leads into indexes, which is complete by now
  // and no longer changes.
  struct ParentTensor {
    std::filesystem::path path;
    const gguf::GGUFTensor* tensor;
    bool little_endian;
  };
  std::unordered_map<std::string, ParentTensor> parent_tensors;
  std::unordered_map<std::string, Json> parent_components_by_tensor;
  ComponentCounts counts;

  // One GGUF file of a member, stored component by component.
  const auto serialize_gguf = [&](const std::string& label, const gguf::GGUFIndex& index,
                                  bool is_parent) {
    // The key uses index.path, so the lookup depends on the parsed index keeping the path it was
    // opened with; at() throws if they differ.
    const Fingerprint& fingerprint = fingerprints.at({label, index.path.string()});
    base::JsonArray components;
    for (const LayoutEntry& entry : detail::physical_layout(index)) {
      Json component = detail::component_entry(entry.offset, entry.length, entry.tensor);
      if (entry.tensor == nullptr) {
        auto range = detail::iter_source_range(index.path, entry.offset, entry.length,
                                               options.io_chunk_size);
        add_object_fields(component, store.add(*range, entry.length),
                          is_parent ? "parent" : "framing");
      } else if (is_parent) {
        const gguf::GGUFTensor& tensor = *entry.tensor;
        auto range = detail::iter_source_range(index.path, tensor.offset, tensor.length,
                                               options.io_chunk_size);
        add_object_fields(component,
                          store.add(*range, tensor.length, fingerprint.tensors.at(tensor.name)),
                          "parent");
        parent_tensors[tensor.name] = {index.path, &tensor, index.endian == "little"};
        parent_components_by_tensor[tensor.name] = component;
      } else {
        const gguf::GGUFTensor& tensor = *entry.tensor;
        const std::string& tensor_digest = fingerprint.tensors.at(tensor.name);
        const auto parent_tensor = parent_tensors.find(tensor.name);
        const auto parent_component = parent_components_by_tensor.find(tensor.name);
        // Same order of choices as in pack_gguf_family: reuse by content, then prediction, then
        // full storage. Objects from any file stored so far are candidates.
        if (store.objects().contains(tensor_digest)) {
          add_object_fields(component, tensor_digest, "exact-reuse");
        } else if (index.endian == "little" && parent_tensor != parent_tensors.end() &&
                   parent_component != parent_components_by_tensor.end() &&
                   predictable(*parent_tensor->second.tensor, tensor) &&
                   parent_tensor->second.little_endian) {
          auto corrections = detail::iter_predictor_corrections(
              parent_tensor->second.path, *parent_tensor->second.tensor, index.path, tensor,
              options.max_float_bytes);
          const std::string correction = store.add(*corrections, tensor.length);
          add_predictor_fields(component, parent_label, parent_tensor->second.tensor->name,
                               parent_component->second.at("object"), correction);
        } else {
          auto range = detail::iter_source_range(index.path, tensor.offset, tensor.length,
                                                 options.io_chunk_size);
          add_object_fields(component, store.add(*range, tensor.length, tensor_digest), "fallback");
        }
      }
      components.push_back(std::move(component));
    }
    return detail::gguf_file_entry(index, fingerprint.file_digest, std::move(components));
  };

  // Puts the parent first and keeps the others in declared order. The manifest lists members in
  // this order too, so the parent leads wherever it was declared.
  std::vector<const Declared*> order;
  for (const Declared& member : declared) {
    if (member.label == parent_label) order.push_back(&member);
  }
  for (const Declared& member : declared) {
    if (member.label != parent_label) order.push_back(&member);
  }
  base::JsonArray serialized_members;
  for (const Declared* member : order) {
    base::JsonArray files;
    for (const std::filesystem::path& path : member->paths) {
      files.push_back(serialize_gguf(member->label, indexes.at({member->label, path.string()}),
                                     member->label == parent_label));
    }
    if (auxiliary.count(member->label)) {
      for (const std::filesystem::path& path : auxiliary.at(member->label).paths) {
        const std::string file_digest = detail::source_sha256(path, options.io_chunk_size);
        // Must be asked before store.add, because afterwards the digest is always present and each
        // auxiliary file would look reused.
        const bool exact_reuse = store.objects().contains(file_digest);
        const std::optional<base::FileStatus> status = base::lstat_path(path);
        const std::uint64_t size = status ? status->size : 0;
        auto range = detail::iter_source_range(path, 0, size, options.io_chunk_size);
        // Called even for a reused file: the store reads it again, confirms size and digest, and
        // returns the existing object without adding a member.
        const std::string object = store.add(*range, size, file_digest);
        files.push_back(detail::auxiliary_file_entry(path, file_digest, object, exact_reuse));
      }
    }
    // Merges GGUF and auxiliary files into one order by name, so the bundle digest does not depend
    // on which kind was processed first.
    std::sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
      return a.at("filename").as_string() < b.at("filename").as_string();
    });
    // Counting runs over the finished entries, which brings in auxiliary files as well as tensors
    // and framing.
    for (const Json& file : files) {
      for (const Json& component : file.at("components").as_array()) counts.count(component);
    }
    base::JsonObject entry;
    entry.insert_or_assign("label", Json(member->label));
    // The digest is computed from files before the next statement moves them away, so these two
    // lines cannot be swapped.
    entry.insert_or_assign("bundle_sha256", Json(detail::compute_bundle_sha256(files)));
    entry.insert_or_assign("files", Json(std::move(files)));
    serialized_members.emplace_back(std::move(entry));
  }

  // Covers auxiliary files as well as GGUF files, since both were recorded above.
  for (const auto& [path, stats] : source_stats) {
    if (stat_source(path) != stats) {
      throw IntegrityError("GGUF bundle source changed while packing: " + path);
    }
  }

  std::uint64_t files = 0;
  std::uint64_t gguf_files = 0;
  std::uint64_t raw_family = 0;
  for (const Json& member : serialized_members) {
    for (const Json& file : member.at("files").as_array()) {
      ++files;
      if (file.at("kind").as_string_view() == "gguf") ++gguf_files;
      raw_family += *file.at("size").to_uint64();
    }
  }
  std::uint64_t object_raw = 0;
  std::uint64_t stored_payload = 0;
  for (const base::JsonMember& object : store.objects()) {
    object_raw += *object.value.at("raw_size").to_uint64();
    stored_payload += *object.value.at("stored_size").to_uint64();
  }
  base::JsonObject totals;
  totals.insert_or_assign("members", u64(serialized_members.size()));
  totals.insert_or_assign("files", u64(files));
  totals.insert_or_assign("gguf_files", u64(gguf_files));
  // Auxiliary files are those not marked "gguf": 5 files with 3 GGUF files leave 2.
  totals.insert_or_assign("auxiliary_files", u64(files - gguf_files));
  totals.insert_or_assign("raw_family_bytes", u64(raw_family));
  totals.insert_or_assign("unique_objects", u64(store.objects().size()));
  totals.insert_or_assign("object_raw_bytes", u64(object_raw));
  totals.insert_or_assign("stored_payload_bytes", u64(stored_payload));
  totals.insert_or_assign("referenced_objects", u64(counts.referenced.size()));
  totals.insert_or_assign("exact_reuse_tensors", u64(counts.exact_reuse));
  totals.insert_or_assign("exact_reuse_files", u64(counts.exact_reuse_files));
  totals.insert_or_assign("predicted_tensors", u64(counts.predicted));
  totals.insert_or_assign("fallback_tensors", u64(counts.fallback));
  Json manifest = base_manifest(BUNDLE_FORMAT_VERSION, parent_label);
  manifest["members"] = Json(std::move(serialized_members));
  manifest["objects"] = Json(store.objects());
  manifest["totals"] = Json(totals);
  write_manifest(archive, manifest);

  // write_manifest has finished the archive by now, so verification sees the complete file, and
  // the rename follows only once it has returned.
  verify_gguf_family(publication.path());
  publication.publish();
  return summary(target, Json(std::move(totals)), start);
}

}  // namespace vellox::gguf_family
