// The contextual MLX cross-quant family archive: a stored ZIP that rebuilds one child MLX
// quantization (a SafeTensors file) byte for byte from an embedded parent quantization (a private
// intramodel stream), a zstd child prefix, zstd fallback tensors and range-coded corrections whose
// models are chosen by contexts computed from the parent.
//
// The manifest reader checks the member table, the canonical manifest and every record against
// the read policy before any payload byte is decoded. The restore copies the parent stream out,
// restores it, then writes the child into a file of its final length: the prefix, the independent
// and exact-parent tensors, the context-coded scales and then the context-coded weights (which
// read the child's scales back), each record proven by its length and SHA-256, the correction
// streams proven used up, the whole file proven by SHA-256, before the working folder is
// published at the destination by one rename that never replaces anything.
//
// Research readers: both entry points refuse any policy that is not explicitly enabled. Errors:
// errors::FormatError for malformed or unsupported archives, errors::IntegrityError for data that
// fails a size, digest or decoding check, errors::VelloxError for refusals of the policy, the
// destination and the disk. Every message begins "private contextual MLX " (one "encrypted
// private contextual MLX "), but those of the policy and of the parent stream's reader. Runs on
// the caller's thread; holds at most the policy's max_memory_bytes of working buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/models/private_mlx_policy/private_mlx_policy.hpp"

namespace vellox::private_mlx_context_reader {

inline constexpr std::string_view FORMAT = "vellox-mlx-cross-quant-context-family-research";
inline constexpr std::int64_t CURRENT_VERSION = 3;
inline constexpr std::int64_t LEGACY_VERSIONS[] = {1, 2};
inline constexpr std::string_view MANIFEST = "MLX_CONTEXT_FAMILY_RESEARCH.json";
inline constexpr std::string_view PARENT_ARCHIVE = "parent/model.safetensors.vxintra";
inline constexpr std::string_view PREFIX_PAYLOAD = "payloads/child-prefix.zst";
inline constexpr std::string_view WEIGHT_PAYLOAD = "payloads/weight-corrections.range";
inline constexpr std::string_view WEIGHT_MODEL_PAYLOAD = "payloads/weight-model-u32.zst";
inline constexpr std::string_view SCALE_PAYLOAD = "payloads/scale-corrections.range";
inline constexpr std::string_view SCALE_MODEL_PAYLOAD = "payloads/scale-model-u32.zst";
inline constexpr std::int64_t FRACTION_BINS = 128;
inline constexpr std::int64_t PARENT_CODE_MODULUS = 16;
inline constexpr std::int64_t SCALE_CONTEXT_BITS = 10;
inline constexpr std::int64_t BLOCK_WEIGHTS = 524288;
inline constexpr std::int64_t BLOCK_SCALE_VALUES = 65536;
inline constexpr std::int64_t MAX_RECORDS = 2000000;
inline constexpr std::int64_t MAX_TEXT_LENGTH = 4096;
inline constexpr std::int64_t MAX_HEADER_BYTES = 67108864;
inline constexpr std::uint64_t MAX_ZSTD_WINDOW_BYTES = 67108864;
inline constexpr std::uint64_t IO_CHUNK = 8388608;
// How far a fallback member may exceed the length it decodes to.
inline constexpr std::uint64_t FALLBACK_SLACK_BYTES = 1048576;

// The summary of a valid archive, from its manifest and member table alone: "child", "format",
// "parent", "private", "quantization", "reader_only", "version". Decodes no payload, loads no
// codec and touches no destination.
base::Json inspect_private_mlx_context(const std::filesystem::path& archive_path,
                                       const private_mlx_policy::PrivateMlxReadPolicy& policy =
                                           private_mlx_policy::disabled_private_mlx_policy());

// Rebuilds the archive's folder at `destination` (which must not exist, inside a write root):
// "q<parent bits>.safetensors" and "q<child bits>.safetensors", both proven against the manifest.
// Returns "archive_bytes", "child_bytes", "exact", "parent_bytes", "private", "verified_bytes",
// "version". Works in an owner-only folder beside the destination that every failure removes;
// nothing appears at the destination unless both files are proven.
base::Json restore_private_mlx_context(const std::filesystem::path& archive_path,
                                       const std::filesystem::path& destination,
                                       const private_mlx_policy::PrivateMlxReadPolicy& policy =
                                           private_mlx_policy::disabled_private_mlx_policy());

// ---- The layers the entry points are made of, each with its own messages ---------------------

// The archive file opened below a read root, and the ZIP reader over it.
struct Archive {
  base::ReadableFile file;
  std::unique_ptr<base::ZipReader> zip;
};
Archive open_archive(const std::filesystem::path& archive_path,
                     const private_mlx_policy::PrivateMlxReadPolicy& policy);

// The validated manifest with "_private_quantization" added ("child_bits", "group_size",
// "parent_bits"). Reads the manifest member alone; ZIP-level failures pass unchanged.
base::Json read_context_manifest(const Archive& archive,
                                 const private_mlx_policy::PrivateMlxReadPolicy& policy);

namespace detail {

// Member name (as the ZIP entry decodes it) to its central-directory entry.
using MemberTable = std::unordered_map<std::string, const base::ZipEntry*>;

struct Contract {
  int child_bits = 0;
  int parent_bits = 0;
  int group_size = 0;
};

struct RecordCheck {
  const base::Json* record = nullptr;
  std::int64_t next_cursor = 0;
  std::optional<std::string> fallback;
};

enum class Pattern { None, Sha256, Fallback };

std::int64_t checked_integer(const base::Json* value, std::string_view label, std::int64_t minimum,
                             std::int64_t maximum);
std::string_view checked_text(const base::Json* value, std::string_view label,
                              Pattern pattern = Pattern::None);
const base::Json& exact_keys(const base::Json* value, std::initializer_list<std::string_view> keys,
                             std::string_view label);
std::int64_t model_counts_total(const base::Json* value, std::int64_t rows, std::int64_t columns,
                                std::string_view label);
Contract quantization_contract(const base::Json& manifest, std::int64_t version);
RecordCheck validate_record(const base::Json& value, std::int64_t cursor, std::int64_t child_bytes);

// The ZIP rules: one end record that ends the file, unique names, at most MAX_RECORDS + 8 members,
// all stored, none encrypted, none above max_archive_bytes.
void check_zip_end_record(int fd);
// What the last end-record signature in the final 65557 bytes says: none (or cut short), a record
// whose comment ends the file, or one followed by other bytes. Throws only when `fd` is no
// regular file ("private contextual MLX ZIP must be seekable").
enum class EndRecord { Missing, Sound, Trailing };
EndRecord end_record_state(int fd);
MemberTable member_table(const Archive& archive,
                         const private_mlx_policy::PrivateMlxReadPolicy& policy);
std::string declared_member(const MemberTable& members, const base::Json* name,
                            const base::Json* declared_bytes, std::string_view label,
                            std::int64_t maximum);
// A whole member, checked by the ZIP reader, then by size and, when given, SHA-256.
base::Bytes read_member_exact(const Archive& archive, const MemberTable& members,
                              std::string_view name, std::uint64_t expected_bytes,
                              const std::optional<std::string>& expected_sha256 = std::nullopt);
// The parent stream copied to `destination` (created exclusively) in IO_CHUNK blocks, synced,
// then proven by "archive_bytes" and "archive_sha256".
void extract_parent_archive(const Archive& archive, const MemberTable& members,
                            const std::filesystem::path& destination, const base::Json& contract);

// Counts as binary32 weights, a row of zeros becoming a row of ones.
std::vector<float> counts_to_probabilities(const std::vector<std::uint32_t>& counts);

// The child scale words predicted from parent values: p * (2^parent_bits - 1) / (2^child_bits - 1)
// in binary32, encoded in the child's dtype.
std::vector<std::uint16_t> predict_scale_words(base::ByteView parent, std::string_view parent_dtype,
                                               std::string_view child_dtype, int parent_bits,
                                               int child_bits);

struct WeightInputs {
  base::ByteView parent_weight;
  base::ByteView parent_scale;
  base::ByteView parent_bias;
  base::ByteView child_scale;
  base::ByteView child_bias;
  std::uint64_t values = 0;  // codes per row
  std::uint64_t groups = 0;  // groups per row (values / 64)
  std::uint64_t rows = 0;
  std::string_view parent_scale_dtype;
  std::string_view parent_bias_dtype;
  std::string_view child_scale_dtype;
  std::string_view child_bias_dtype;
  int parent_bits = 0;
  int child_bits = 0;
  int parent_code_modulus = 1;
};
struct WeightContexts {
  std::vector<std::int16_t> prediction;  // one per value, in value order
  std::vector<std::int32_t> contexts;
};
WeightContexts predict_weight_contexts(const WeightInputs& inputs);

}  // namespace detail
}  // namespace vellox::private_mlx_context_reader
