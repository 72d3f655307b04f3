// What only the cross-quant module's own files and tests share: file and document helpers, the
// tensor directory and reader, the codecs, the pairing, the payload writer and its streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/creation/mlx_accelerator/mlx_accelerator.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/creation/mlx_cross_quant/tensors.hpp"

namespace vellox::mlx_cross_quant::detail {

// ---- Files and documents ------------------------------------------------------------------------

std::string file_sha256(const std::filesystem::path& path, std::size_t chunk_size = 8388608);
// Canonical JSON to `path` through an exclusive 0600 temporary ".<name>.<random>.tmp" beside it,
// synced before the rename and the folder synced after it; missing folders are created.
void write_json_atomic(const std::filesystem::path& path, const base::Json& payload);
// `root` joined with a validated member path that does not lead out of `root` through links.
// Throws errors::UnsafePathError or errors::VelloxError "MLX cross-quant path escapes its root: ".
std::filesystem::path member_path(const std::filesystem::path& root, std::string_view value);
// Strict JSON of the module: repeated keys at any depth fail with errors::FormatError "MLX
// cross-quant JSON repeats key <quoted>"; other faults are base::JsonParseError.
base::Json parse_json_strict(std::string_view text);
std::string contract_sha256(const base::Json& manifest);
// Throws errors::FormatError when the manifest has no "parent" -> "archive" object.
std::string recipe_sha256(const base::Json& manifest);

// ---- Quantization, tensors and reads ------------------------------------------------------------

struct Quantization {
  unsigned bits = 0;
  std::uint64_t group_size = 0;
  bool mode_inferred = false;
  base::Json record() const;  // {"bits", "group_size", "mode": "affine", "mode_inferred"}
};
// The affine quantization of root/config.json (read under the 64 MiB JSON bound). Throws
// errors::VelloxError "cannot read MLX quantization config: <path>", "MLX model does not declare
// quantization", "MLX cross-quant requires affine quantization"; errors::FormatError for a
// repeated key.
Quantization read_quantization(const std::filesystem::path& root);

using mlx_cross_quant::Pieces;
using mlx_cross_quant::record_pieces;
using mlx_cross_quant::record_sha256;
using mlx_cross_quant::RecordReader;
using mlx_cross_quant::tensor_record;
using mlx_cross_quant::TensorDirectory;
using mlx_cross_quant::TensorRecord;

// ---- Codecs -------------------------------------------------------------------------------------

using mlx_cross_quant::decode_bfloat16;
using mlx_cross_quant::decode_float16;
using mlx_cross_quant::encode_bfloat16;
using mlx_cross_quant::encode_float16;
using mlx_cross_quant::pack_codes;
using mlx_cross_quant::unpack_codes;
base::Bytes encode_corrections(std::span<const std::int16_t> values);
std::vector<std::int16_t> decode_corrections(base::ByteView raw);
using mlx_cross_quant::float_to_half;
using mlx_cross_quant::half_to_float;

// ---- Pairing and streams ------------------------------------------------------------------------

struct AffineCandidate {
  std::string name;
  TensorRecord child;
  TensorRecord parent;
  TensorRecord child_scale;
  TensorRecord parent_scale;
  TensorRecord child_bias;
  TensorRecord parent_bias;
  std::uint64_t values_per_row = 0;
  std::uint64_t groups_per_row = 0;
};
// Throws errors::VelloxError "no corresponding affine MLX tensors were found" when none pair.
std::vector<AffineCandidate> affine_tensor_candidates(const TensorDirectory& child,
                                                      const TensorDirectory& parent,
                                                      unsigned child_bits, unsigned parent_bits,
                                                      std::uint64_t group_size);

std::uint64_t reconstruction_batch_rows(std::uint64_t row_bytes,
                                        std::uint64_t working_multiplier = 1);

// Rows per batch of an affine weight, packed or restored, by the engine that will serve it (the
// accelerator's choice, made on first use): the corrections alone bound a batch for the native
// helper, sixteen working bytes per code bound one computed in this process.
std::uint64_t weight_batch_rows(std::uint64_t values_per_row, const Cancel& cancel);
// The child's packed codes of one batch computed here: the reference prediction of `inputs` plus
// `correction` (one per code), each code checked, split by rows over the worker pool when the
// batch is large enough. Bytes and failures are those of the reference: IntegrityError "MLX
// reconstructed weight batch has the wrong size", "packed MLX row is shorter than declared", "MLX
// child correction reconstructs an invalid code"; VelloxError for an unsupported dtype.
base::Bytes corrected_codes(const PredictionInputs& inputs,
                            std::span<const std::int16_t> correction);
// The accelerator's request for one batch of `inputs` with these corrections (one per code).
mlx_accelerator::AffineCodesRequest affine_codes_request(const PredictionInputs& inputs,
                                                         std::span<const std::int16_t> correction,
                                                         const Cancel& cancel);

class PayloadWriter {
 public:
  // Creates root/payloads (missing parents too); an existing folder is std::system_error.
  PayloadWriter(const std::filesystem::path& root, Cancel cancel);
  // Stores the pieces as one zlib payload and returns its identifier (the SHA-256 of the stored
  // bytes). A payload already stored under another purpose keeps its first record.
  std::string write(const Pieces& pieces, const std::string& purpose);
  const std::filesystem::path& directory() const { return directory_; }
  const base::JsonObject& payloads() const { return payloads_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path directory_;
  Cancel cancel_;
  base::JsonObject payloads_;
};

Pieces file_pieces(const std::filesystem::path& path);
Pieces weight_correction_pieces(const AffineCandidate& candidate, RecordReader& reader,
                                unsigned child_bits, unsigned parent_bits, std::uint64_t group_size,
                                const Cancel& cancel);
Pieces scale_ratio_xor_pieces(const TensorRecord& child, const TensorRecord& parent,
                              RecordReader& reader, unsigned child_bits, unsigned parent_bits,
                              const Cancel& cancel);

// The base tensor contract: name, dtype, shape, size, sha256, rows, row_bytes.
base::Json raw_tensor_entry(const TensorRecord& record, RecordReader& reader);

// One tensor contract against the name set of its file and the payload table.
void validate_tensor_contract(const base::Json& tensor, const std::vector<std::string>& names,
                              const base::JsonObject& payloads, unsigned child_bits,
                              std::uint64_t group_size);

// ---- Restore: payload readers ------------------------------------------------------------------

// What a child restore needs of its source: the validated manifest and lazy payload streams. A
// stream reads nothing before its first piece, hands out pieces of at most STREAM_BLOCK_SIZE
// bytes without the first `skip` decoded bytes, and proves stored and decoded sizes and digests
// when it ends; one abandoned early verifies nothing. One thread at a time; several streams of
// one reader may be read alternately.
class PayloadReader {
 public:
  virtual ~PayloadReader() = default;
  virtual const base::Json& manifest() const = 0;
  virtual Pieces payload_pieces(const std::string& identifier, std::uint64_t skip = 0) const = 0;
};

// A cross-quant archive file. Throws errors::VelloxError "cannot open MLX cross-quant archive:
// <path>" (with the ZIP or file-system error nested) and the manifest reader's errors.
class ArchiveReader final : public PayloadReader {
 public:
  explicit ArchiveReader(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }
  const base::ZipReader& archive() const { return *archive_; }
  const base::Json& manifest() const override { return manifest_; }
  Pieces payload_pieces(const std::string& identifier, std::uint64_t skip = 0) const override;

  // The embedded parent archive proven against its contract (errors::IntegrityError "embedded
  // MLX parent archive metadata changed" / "... fails verification"), then restored in place
  // into `destination` (which must not exist) or verified by the archive runtime.
  base::Json restore_parent_subtree(const std::filesystem::path& destination,
                                    const Progress& progress, const Cancel& cancel) const;
  base::Json verify_parent_archive(const Progress& progress, const Cancel& cancel) const;

 private:
  // The member's data offset once proven; blocks go to `each` before they are hashed.
  std::uint64_t prove_parent(const std::function<void(std::uint64_t count)>& each) const;
  std::filesystem::path path_;
  std::shared_ptr<base::ZipReader> archive_;
  base::Json manifest_;
};

// The residual-directory form: the manifest file and exactly its payload files, checked once at
// construction (errors::VelloxError, errors::FormatError and the manifest's own errors).
class ResidualDirectoryReader final : public PayloadReader {
 public:
  explicit ResidualDirectoryReader(const std::filesystem::path& root);
  const std::filesystem::path& path() const { return path_; }
  const base::Json& manifest() const override { return manifest_; }
  Pieces payload_pieces(const std::string& identifier, std::uint64_t skip = 0) const override;

 private:
  std::filesystem::path path_;
  base::Json manifest_;
};

// Exact reads over a stream of pieces of any length.
class DecodedPieces {
 public:
  explicit DecodedPieces(Pieces pieces) : pieces_(std::move(pieces)) {}
  base::Bytes read_exact(std::uint64_t length);
  void skip(std::uint64_t length);
  // Drains the stream (which then proves itself) and refuses decoded bytes left over.
  void finish();

 private:
  Pieces pieces_;
  base::Bytes piece_;     // the last piece taken from the stream
  std::size_t head_ = 0;  // how much of it was handed out
  bool finished_ = false;
};

// ---- Restore: tensor batches --------------------------------------------------------------------

// The bytes of consecutive rows of a child tensor and the row after them (where a resume starts).
struct Batch {
  std::uint64_t row = 0;
  base::Bytes bytes;
};
using Batches = std::function<std::optional<Batch>()>;

const TensorRecord& parent_tensor_record(const TensorDirectory& parent, const base::Json& name);

// One pass over a "parent-tensor", "raw-zlib" or "affine-ratio-xor" tensor from `start_row`.
class TensorBatchReader {
 public:
  TensorBatchReader(const base::Json& contract, std::uint64_t start_row,
                    const PayloadReader& reader, const TensorDirectory& parent,
                    RecordReader& record_reader, unsigned child_bits, unsigned parent_bits);
  base::Bytes read(std::uint64_t count);
  void finish();
  std::uint64_t row() const { return row_; }
  std::uint64_t rows() const { return rows_; }

 private:
  const base::Json* contract_;
  RecordReader* record_reader_;
  unsigned child_bits_;
  unsigned parent_bits_;
  std::uint64_t rows_;
  std::uint64_t row_bytes_;
  std::uint64_t row_;
  std::string encoding_;
  const TensorRecord* parent_record_ = nullptr;
  std::optional<DecodedPieces> decoded_;
};

// Lazy: nothing is looked up or read before the first request. The objects referred to must
// outlive the sequence.
Batches metadata_batches(const base::Json& contract, std::uint64_t start_row,
                         const PayloadReader& reader, const TensorDirectory& parent,
                         RecordReader& record_reader, unsigned child_bits, unsigned parent_bits);
Batches weight_batches(const base::Json& contract,
                       const std::map<std::string, const base::Json*>& contracts,
                       std::uint64_t start_row, const PayloadReader& reader,
                       const TensorDirectory& parent, RecordReader& record_reader,
                       unsigned child_bits, unsigned parent_bits, std::uint64_t group_size,
                       const Cancel& cancel);

// ---- Restore: journal and space -----------------------------------------------------------------

// Whole numbers of the manifest and the journal that the manifest check leaves to the restore (the
// source listings): a number of another kind or sign is FormatError "MLX cross-quant restore field
// is not a whole number: '<key>'" rather than read.
std::uint64_t restore_u64(const base::Json& value, std::string_view key);
std::int64_t restore_i64(const base::Json& value, std::string_view key);

// Regular files below `root`, links not followed nor counted; 0 for a missing folder.
std::uint64_t tree_bytes(const std::filesystem::path& root);

struct JournalIdentity {
  std::string identity;
  std::string archive;
  std::string archive_sha256;
  std::string label;
  std::string contract_sha256;
  std::string destination;
};
std::string restore_journal_identity(const std::string& archive_sha256, const std::string& label,
                                     const std::string& contract_sha256,
                                     const std::string& destination);
base::Json new_restore_journal(const JournalIdentity& expected, std::uint64_t required_peak_bytes,
                               std::uint64_t free_bytes);
const base::Json& validate_restore_journal(const base::Json& journal,
                                           const JournalIdentity& expected);
base::Json load_restore_journal(const std::filesystem::path& path, const JournalIdentity& expected);
void write_restore_journal(const std::filesystem::path& workspace, base::Json& journal,
                           bool measure_high_water = false);

using AvailableBytes = std::function<std::uint64_t(const std::filesystem::path& folder)>;
// Throws errors::StorageSpaceError ("configured-budget" or "disk"); returns the free bytes.
std::uint64_t reserve_restore_space(const std::filesystem::path& workspace,
                                    std::uint64_t remaining_bytes,
                                    std::optional<std::uint64_t> budget_bytes,
                                    const AvailableBytes& available_bytes);
// A read-write handle on `target` cut back to `expected_bytes`; written at explicit offsets.
base::UniqueFd open_partial_target(const std::filesystem::path& target,
                                   std::uint64_t expected_bytes);
using Checkpoint = std::function<void(std::uint64_t file_bytes)>;
std::uint64_t copy_file_from(const std::filesystem::path& source, int output, std::uint64_t offset,
                             const Checkpoint& checkpoint, const Cancel& cancel);
std::uint64_t copy_payload_from(const PayloadReader& reader, const std::string& identifier,
                                int output, std::uint64_t offset, const Checkpoint& checkpoint,
                                const Cancel& cancel);

// ---- Restore: the child tree --------------------------------------------------------------------

struct TreeRestoreOptions {
  std::optional<std::uint64_t> budget_bytes;
  AvailableBytes available_bytes;
  Progress progress;
  Cancel cancel;
  std::optional<std::filesystem::path> parent_root_source;
  std::optional<std::string> verified_parent_tree_sha256;
  bool discard_verified_files = false;
};
// Rebuilds the child tree of `reader` at `destination` through a journalled work folder beside
// it (kept after a failure, so that the same call resumes), proves every file and the tree, and
// renames it into place durably; with `discard_verified_files` each file goes after its proof
// and nothing is placed. Returns the result record.
base::Json restore_cross_quant_tree(const std::filesystem::path& archive_path,
                                    const PayloadReader& reader,
                                    const std::filesystem::path& destination,
                                    const std::string& archive_sha256, TreeRestoreOptions options);

}  // namespace vellox::mlx_cross_quant::detail
