// The "activation_archive" manifest extension: its field validators and contract digest, the
// varint-coded block index with its encoder and bounded decoder, the list of stored blocks, the
// whole-extension validation and the functional evaluation evidence of lossy codecs.
//
// Every function is pure and may run on any thread. Refusals are FormatError with one fixed message
// (UnsafePathError for an unsafe member path); the first broken rule decides.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace vellox::activation_format {

inline constexpr std::string_view ACTIVATION_FORMAT = "vellox-activations";
inline constexpr std::int64_t ACTIVATION_VERSION = 1;
// Largest raw block index, for the writer and the reader.
inline constexpr std::uint64_t MAX_ACTIVATION_INDEX_SIZE = 67108864;
// Largest count the reader accepts for any table and for the dimensions of any shape tail.
inline constexpr std::uint64_t MAX_ACTIVATION_BLOCKS = 1000000;
// A block's full shape, token count included.
inline constexpr std::uint64_t MAX_SHAPE_DIMENSIONS = 16;
// Matched against the whole text.
inline constexpr std::string_view IDENTIFIER = "[A-Za-z0-9][A-Za-z0-9._/+:-]{0,255}";
inline constexpr std::string_view CODEC_ABI = "vellox.activation-codec";
inline constexpr std::int64_t CODEC_ABI_VERSION = 1;
inline constexpr std::string_view EVALUATION_FORMAT = "vellox-functional-evaluation";
inline constexpr std::int64_t EVALUATION_VERSION = 2;

// One activation block of the index. Every value lies below 2^63.
struct BlockRecord {
  std::uint64_t layer_index = 0;     // into BlockIndex::layers
  std::uint64_t sequence_index = 0;  // into BlockIndex::sequences
  std::uint64_t ordinal = 0;         // block number within its layer and sequence
  std::uint64_t length = 0;          // payload bytes
  std::uint64_t tokens = 0;          // also the first dimension of the block's shape
  std::uint64_t dtype_index = 0;     // into BlockIndex::dtypes
  std::uint64_t shape_index = 0;     // into BlockIndex::shape_tails
  friend bool operator==(const BlockRecord&, const BlockRecord&) = default;
};

// The seven tables of a block index, as decoded and as given to the encoder.
struct BlockIndex {
  std::vector<std::string> entries = {};                // shards holding the payloads
  std::vector<std::uint64_t> entry_record_counts = {};  // consecutive records per shard
  std::vector<std::uint64_t> layers = {};
  std::vector<std::string> sequences = {};
  std::vector<std::string> dtypes = {};
  std::vector<std::vector<std::uint64_t>> shape_tails = {};  // shapes without the token dimension
  std::vector<BlockRecord> records = {};                     // in stored order
  friend bool operator==(const BlockIndex&, const BlockIndex&) = default;
};

// The block index descriptor ("block_index" of the extension) for `index`: the raw index,
// zlib-compressed at level 9 and base64-wrapped, with its size and SHA-256. Throws FormatError
// "activation index integer is outside uint63" for a value of 2^63 or more and "activation block
// index exceeds the safety limit" when the raw index is longer than MAX_ACTIVATION_INDEX_SIZE. It
// applies none of the reader's bounds, so strings over 1024 bytes or tables over a million elements
// are written but will not read back.
base::Json encode_activation_block_index(const BlockIndex& index);

// Checks and decodes the descriptor under "block_index" of `extension` (an object). The work is
// bounded before anything is allocated: the text, the inflated size and every table count are
// capped. Throws FormatError; the decoding errors of base64 and zlib are nested as the cause.
BlockIndex decode_activation_block_index(const base::Json& extension);

// Where one stored block lies and what it is.
struct ActivationBlock {
  std::string model = {};  // the extension's model id
  std::uint64_t layer = 0;
  std::string sequence = {};
  std::uint64_t block = 0;  // the record's ordinal
  std::string entry = {};
  std::uint64_t offset = 0;  // inside `entry`
  std::uint64_t length = 0;
  std::uint64_t tokens = 0;
  std::string dtype = {};
  std::vector<std::uint64_t> shape = {};  // tokens, then the shape tail
  std::uint64_t payload_bits = 0;         // 8 * length
  friend bool operator==(const ActivationBlock&, const ActivationBlock&) = default;
};

// The blocks of an extension, entry by entry in index order, each with its running offset. It
// relies on validate_activation_archive for consistency: decoding failures are FormatError; a table
// row or count position outside its table, or a missing model id, ends the call with
// std::out_of_range (std::invalid_argument for a model that is not an object or an id that is not
// text), and an offset or bit count beyond 64 bits with std::out_of_range. Nothing is read outside
// a table and nothing is returned in part.
std::vector<ActivationBlock> activation_blocks(const base::Json& extension);

// The complete check of an "activation_archive" member against the manifest's entry list (as the
// manifest validator accepted it). Returns silently or throws FormatError / UnsafePathError at the
// first broken rule.
void validate_activation_archive(const base::Json& extension, const base::Json& manifest_entries);

// Validates evidence (any JSON value) and scores it against an extension that has passed the
// archive checks up to its contract digest. Returns {"status", "promotion_eligible", "checks",
// "metrics"}; a failing check is no error. Throws FormatError for a malformed document. A gate the
// extension does not declare (a lossless codec has none) counts as not met.
base::Json validate_functional_evaluation(const base::Json& extension, const base::Json& evidence);

// The part of the extension that evaluation evidence is bound to: "format", "version", "model",
// "codec" without its "status", "dictionary", "block_index", "payload_set_sha256", "totals" and
// "gates" (null when absent). Throws std::out_of_range when one of the required members is absent.
base::Json activation_contract_payload(const base::Json& extension);

// SHA-256 (lower-case hex) of the canonical JSON of activation_contract_payload.
std::string activation_contract_sha256(const base::Json& extension);

namespace detail {

// Field validators shared with the codec bundle contract. `value` is nullptr when the member is
// absent. Failures are FormatError "activation field '<name>' ..." with the rule's tail.
const base::Json& integer(const base::Json* value, std::string_view name, std::int64_t minimum = 0);
double finite_number(const base::Json* value, std::string_view name,
                     std::optional<double> minimum = std::nullopt);
const std::string& identifier(const base::Json* value, std::string_view name);
const std::string& digest(const base::Json* value, std::string_view name);

// Full match of IDENTIFIER.
bool is_identifier(std::string_view text) noexcept;

void validate_model_identity(const base::Json* model);

struct CodecTerms {
  std::string mode;    // "lossless" or "lossy"
  std::string status;  // "experimental", "promoted" or "stable"
};
CodecTerms validate_codec(const base::Json* codec);

// Manifest member path to its manifest entry.
using EntryMap = std::unordered_map<std::string_view, const base::Json*>;
void validate_dictionary(const base::Json* dictionary, const EntryMap& entries);
void validate_gates(const base::Json* gates, std::string_view mode);

// The raw block index: magic "VXI1" and seven varint-coded tables.
base::Bytes encode_raw_index(const BlockIndex& index);
BlockIndex decode_raw_index(base::ByteView raw);

}  // namespace detail

}  // namespace vellox::activation_format
